// @vitest-environment jsdom
// Every control of the settings forms has a name a screen reader reads and a test finds it by:
// a label tied to it (for= or around it) or an aria-label.
import { describe, expect, it } from 'vitest';
import { EndpointsPanel } from './Endpoints';
import { base, endpoint, model } from './endpointsFixture';
import { SettingsPanel } from './Settings';
import { useTestRoot } from './test-root';
import { PermissionRulesView } from './views/PermissionRules';

const endpoints = { ...base, endpoints: [endpoint('e1', [model('a')], 'a')], defaults: { endpointId: 'e1', model: 'a' } };

/** The name a control is read out with: its aria-label, else the text of its labels. */
function accessibleName(el: HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement): string {
  const aria = el.getAttribute('aria-label');
  if (aria) return aria.trim();
  return [...(el.labels ?? [])].map((l) => l.textContent ?? '').join(' ').trim();
}

describe('settings form labels', () => {
  const t = useTestRoot();

  it.each([
    ['appearance', () => <SettingsPanel loaded theme="dark" fontSize={14} saving={null} saved={null} error={null} save={async () => undefined} />, ['主题', '字号']],
    ['endpoints', () => <EndpointsPanel {...endpoints} />, ['名称', '地址', 'API Key', '协议', '默认模型', '模型 ID', '上下文窗口（词元）', '1M 上下文']],
    ['permission rules', () => <PermissionRulesView />, ['允许所有工具请求', '工具名', '路径模式（可选）']],
  ])('%s: every control has a name', (_view, view, expected) => {
    t.render(view());
    const controls = [...t.host.querySelectorAll<HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>('input, select, textarea')];
    expect(controls.length).toBeGreaterThan(0);
    const names = controls.map((c) => [c.dataset.testid, accessibleName(c)]);
    expect(names.filter(([, name]) => name === '')).toEqual([]);
    const found = names.map(([, name]) => name);
    for (const name of expected) expect(found).toContain(name);
  });
});
