// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { commandsOf, flush, useFakeIpc } from '../../test-socket';
import { useLumidexStore } from './lumidex';
import { DOWNLOAD_TOO_LARGE, DROP_NOT_ACCEPTED, handleDownload, handleNativeDrop, MAX_DOWNLOAD_BYTES } from './lumidexBridge';

const initial = useLumidexStore.getState();

function download(base64: string) {
  return { source: 'lumidex', version: 1, type: 'lumidex:file-download', payload: { id: 'd1', name: '报告.pdf', mimeType: 'application/pdf', base64 } };
}

describe('platform page downloads and drops', () => {
  const ipc = useFakeIpc(() => useLumidexStore.setState({ ...initial, base: { state: 'configured', origin: 'http://127.0.0.1:9000' } }, true));
  const { frames, answer } = commandsOf(ipc);

  it('saves a download where the save dialog pointed, in the base64 form', async () => {
    const saving = handleDownload(download('AAEC'));
    await answer('plugin:dialog|save', { ok: true, result: '/home/u/报告.pdf' });
    await answer('lumidex_save_download', { ok: true, result: '/home/u/报告.pdf' });
    await saving;
    expect(frames('plugin:dialog|save')[0].args).toMatchObject({ options: { defaultPath: '报告.pdf' } });
    expect(frames('lumidex_save_download')[0].args).toEqual({ filename: '/home/u/报告.pdf', data_base64: 'AAEC' });
    expect(useLumidexStore.getState().notice).toBe('已保存到 /home/u/报告.pdf');
  });

  it('writes nothing when the dialog is cancelled and shows the native refusal', async () => {
    const cancelled = handleDownload(download('AAEC'));
    await answer('plugin:dialog|save', { ok: true, result: null });
    await cancelled;
    expect(frames('lumidex_save_download')).toHaveLength(0);
    const refused = handleDownload(download('AAEC'));
    await answer('plugin:dialog|save', { ok: true, result: '/x' });
    await answer('lumidex_save_download', { ok: false, error: '下载保存路径无效' });
    await refused;
    expect(useLumidexStore.getState().notice).toBe('下载保存路径无效');
  });

  it('hands the bytes to the browser where no save dialog can open', async () => {
    const { vi } = await import('vitest');
    const made: Blob[] = [];
    const clicked: string[] = [];
    URL.createObjectURL = vi.fn((b: Blob) => (made.push(b), 'blob:made'));
    URL.revokeObjectURL = vi.fn();
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this.download);
    });
    try {
      const saving = handleDownload(download('AAEC'));
      await answer('plugin:dialog|save', { ok: false, error: 'DIALOG_UNAVAILABLE: 当前页面无法打开系统文件对话框' });
      await saving;
      expect(frames('lumidex_save_download')).toHaveLength(0);
      expect(clicked).toEqual(['报告.pdf']);
      expect(made[0].type).toBe('application/pdf');
      expect([...new Uint8Array(await made[0].arrayBuffer())]).toEqual([0, 1, 2]);
      expect(useLumidexStore.getState().notice).toBe('此页面无法打开系统的保存对话框，已改为下载“报告.pdf”');
    } finally {
      click.mockRestore();
    }
  });

  it('refuses a file above 20 MiB before any dialog', async () => {
    await handleDownload(download('A'.repeat(Math.ceil((MAX_DOWNLOAD_BYTES + 3) / 3) * 4)));
    await flush();
    expect(frames('plugin:dialog|save')).toHaveLength(0);
    expect(useLumidexStore.getState().notice).toBe(DOWNLOAD_TOO_LARGE);
  });

  it('tells the user when the frame under a drop does not answer', async () => {
    const frame = document.createElement('iframe');
    frame.className = 'lumidex-frame';
    document.body.appendChild(frame);
    const before = document.elementFromPoint;
    document.elementFromPoint = () => frame;
    const { vi } = await import('vitest');
    vi.useFakeTimers();
    try {
      const dropping = handleNativeDrop({ id: 'drop-1', position: { x: 20, y: 40 }, physical: true });
      await vi.advanceTimersByTimeAsync(3001);
      await dropping;
      expect(useLumidexStore.getState().notice).toBe(DROP_NOT_ACCEPTED);
      expect(frames('lumidex_read_dropped_files')).toHaveLength(0);
    } finally {
      vi.useRealTimers();
      document.elementFromPoint = before;
      frame.remove();
    }
  });
});
