import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { SettingsPanel, type SettingsPanelProps } from './Settings';

const base: SettingsPanelProps = {
  loaded: true,
  theme: 'dark',
  fontSize: 14,
  saving: null,
  saved: null,
  error: null,
  save: async () => undefined,
};

function render(state: Partial<SettingsPanelProps>): string {
  return renderToStaticMarkup(<SettingsPanel {...base} {...state} />);
}

function selected(html: string, testId: string): string {
  const select = new RegExp(`<select[^>]*data-testid="${testId}"[^>]*>(.*?)</select>`).exec(html);
  if (!select) throw new Error(`no ${testId} in ${html}`);
  const option = /<option value="([^"]*)" selected="">/.exec(select[1]);
  return option ? option[1] : '';
}

describe('SettingsPanel', () => {
  it('shows the stored theme and font size with Chinese labels', () => {
    const html = render({ theme: 'light', fontSize: 18 });
    expect(selected(html, 'settings-theme')).toBe('light');
    expect(selected(html, 'settings-font-size')).toBe('18');
    expect(html).toContain('主题');
    expect(html).toContain('字号');
    expect(html).toContain('>浅色<');
    expect(html).not.toContain('data-testid="settings-error"');
  });

  it('is disabled until the settings are read, and while one is saved', () => {
    expect(render({ loaded: false })).toMatch(/data-testid="settings-theme" disabled=""/);
    expect(render({ loaded: false })).toContain('正在读取设置…');
    expect(render({ saving: 'theme' })).toContain('正在保存…');
    expect(render({ saved: 'fontSize' })).toContain('已保存');
    expect(render({})).not.toMatch(/disabled=""/);
  });

  it('shows an error text as received', () => {
    const html = render({ error: 'SETTING_NOT_WRITABLE: 窗口不能修改这个设置项' });
    expect(html).toMatch(/data-testid="settings-error"[^>]*>SETTING_NOT_WRITABLE: 窗口不能修改这个设置项</);
  });
});
