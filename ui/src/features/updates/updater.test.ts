import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../../test-socket';
import { formatBytes, useUpdaterStore, type UpdaterStatusView } from './updater';

const initial = useUpdaterStore.getState();

function view(state: string, over: Partial<UpdaterStatusView> = {}): UpdaterStatusView {
  return { state, available: false, unavailableReason: null, currentVersion: '3.3.4', update: null, progress: null, error: null, ...over };
}

describe('updater store', () => {
  const ipc = useFakeIpc(() => useUpdaterStore.setState(initial, true));

  it('keeps the view each command answers, errors included', async () => {
    void useUpdaterStore.getState().check();
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'update_check', args: {} });
    ipc.answerLast({ ok: true, result: view('error', { error: { code: 'update_check_failed', message: '失败' } }) });
    await flush();
    expect(useUpdaterStore.getState().view?.error?.message).toBe('失败');
    expect(useUpdaterStore.getState().busy).toBe(false);
  });

  it('installs only with the confirmation it was given', async () => {
    void useUpdaterStore.getState().install(true);
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'update_install', args: { request: { confirmRestart: true } } });
  });

  it('writes sizes for people', () => {
    expect(formatBytes(null)).toBe('未知大小');
    expect(formatBytes(512)).toBe('512 B');
    expect(formatBytes(2048)).toBe('2.0 KB');
    expect(formatBytes(5 * 1024 * 1024)).toBe('5.0 MB');
  });
});
