import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { readDefaults, readFontSize, readTheme, useSettingsStore } from './settings';

const initial = useSettingsStore.getState();

describe('settings store', () => {
  const ipc = useFakeIpc(() => useSettingsStore.setState(initial, true));
  const answerLast = ipc.answerLast;

  it('reads every setting once and keeps the ones it shows', async () => {
    const loading = useSettingsStore.getState().load();
    // A second view asking while the read is under way shares it.
    const second = useSettingsStore.getState().load();
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'settings_get_all', args: {} });
    answerLast({ ok: true, result: { theme: 'light', fontSize: '18', defaultEndpointId: 'e1', defaultModel: ' ' } });
    await Promise.all([loading, second]);
    expect(useSettingsStore.getState()).toMatchObject({
      loaded: true,
      theme: 'light',
      fontSize: 18,
      defaults: { endpointId: 'e1', model: '' },
      error: null,
    });
    expect(ipc.socket().frames()).toHaveLength(1);
    expect(readDefaults({ defaultModel: 'm1' })).toEqual({ endpointId: '', model: 'm1' });
    expect(readDefaults({})).toEqual({ endpointId: '', model: '' });
  });

  it('shows a failed read as received and stays unloaded', async () => {
    const loading = useSettingsStore.getState().load();
    await flush();
    answerLast({ ok: false, error: 'database is locked' });
    await loading;
    expect(useSettingsStore.getState()).toMatchObject({ loaded: false, error: 'database is locked' });
  });

  it('writes one key and shows the new value once the native side took it', async () => {
    const saving = useSettingsStore.getState().save('fontSize', '16');
    await flush();
    expect(useSettingsStore.getState().saving).toBe('fontSize');
    expect(ipc.socket().lastFrame()).toMatchObject({
      cmd: 'settings_set',
      args: { key: 'fontSize', value: '16' },
    });
    answerLast({ ok: true, result: null });
    await saving;
    expect(useSettingsStore.getState()).toMatchObject({ fontSize: 16, saving: null, saved: 'fontSize' });
  });

  it('keeps the old value and shows the refusal text as received', async () => {
    const saving = useSettingsStore.getState().save('theme', 'light');
    await flush();
    answerLast({ ok: false, error: 'SETTING_VALUE_INVALID: 设置值无效' });
    await saving;
    expect(useSettingsStore.getState()).toMatchObject({
      theme: initial.theme,
      saving: null,
      saved: null,
      error: 'SETTING_VALUE_INVALID: 设置值无效',
    });
  });

  it('falls back for values it cannot use', () => {
    expect(readFontSize(undefined)).toBe(14);
    expect(readFontSize('')).toBe(14);
    expect(readFontSize('11')).toBe(14);
    expect(readFontSize('21')).toBe(14);
    expect(readFontSize('16.5')).toBe(14);
    expect(readFontSize('20')).toBe(20);
    expect(readTheme('light')).toBe('light');
    expect(readTheme('dark')).toBe('dark');
    expect(readTheme('blue')).toBe('dark');
    expect(readTheme(undefined)).toBe('dark');
  });
});
