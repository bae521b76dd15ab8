import { useEffect } from 'react';
import { SettingsRow } from './views/SettingsRow';
import { FONT_SIZES, useSettingsStore, type SettingsState, type Theme } from './store/settings';

export type SettingsPanelProps = Pick<
  SettingsState,
  'loaded' | 'theme' | 'fontSize' | 'saving' | 'saved' | 'error' | 'save'
>;

const THEME_LABELS: Record<Theme, string> = { dark: '深色', light: '浅色' };

function statusText({ loaded, saving, saved }: SettingsPanelProps): string {
  if (!loaded) return '正在读取设置…';
  if (saving !== null) return '正在保存…';
  if (saved !== null) return '已保存';
  return '';
}

export function SettingsView() {
  const state = useSettingsStore();
  const { load } = state;
  useEffect(() => {
    void load();
  }, [load]);
  return (
    <>
      <SettingsPanel {...state} />
    </>
  );
}

export function SettingsPanel(props: SettingsPanelProps) {
  const { loaded, theme, fontSize, saving, error, save } = props;
  const busy = !loaded || saving !== null;
  return (
    <section className="settings" data-testid="settings-view" data-loaded={loaded}>
      <h2>外观设置</h2>
      <SettingsRow label="主题">
        {(id) => (
          <select
            id={id}
            data-testid="settings-theme"
            value={theme}
            disabled={busy}
            onChange={(e) => void save('theme', e.target.value)}
          >
            {(Object.keys(THEME_LABELS) as Theme[]).map((t) => (
              <option key={t} value={t}>
                {THEME_LABELS[t]}
              </option>
            ))}
          </select>
        )}
      </SettingsRow>
      <SettingsRow label="字号">
        {(id) => (
          <select
            id={id}
            data-testid="settings-font-size"
            value={String(fontSize)}
            disabled={busy}
            onChange={(e) => void save('fontSize', e.target.value)}
          >
            {FONT_SIZES.map((n) => (
              <option key={n} value={String(n)}>
                {n} 像素
              </option>
            ))}
          </select>
        )}
      </SettingsRow>
      <p className="settings-status" data-testid="settings-status" data-saved={props.saved ?? ''}>
        {statusText(props)}
      </p>
      {error !== null && (
        <p className="app-error" data-testid="settings-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
