// The application's own updates, driven by the three update commands; every answer is the
// stored status view, errors included (state "error" with a message). The live download
// progress comes as update://progress events only.
import { create } from 'zustand';
import { invoke, renderError } from '../../ipc';
import { subscribe } from '../../events/hub';

export interface UpdateProgress {
  downloadedBytes: number;
  totalBytes: number | null;
  bytesPerSecond: number | null;
}

export interface UpdaterStatusView {
  state: string;
  available: boolean;
  unavailableReason: string | null;
  currentVersion: string;
  update: { version: string; notes: string | null; sizeBytes: number | null; releaseDate: string | null } | null;
  progress: UpdateProgress | null;
  error: { code: string; message: string } | null;
}

export const PROGRESS_EVENT = 'update://progress';
export const RESTART_CONFIRM_TEXT = '安装更新需要重启 Corvane，正在进行的会话会中断。现在重启吗？';
export const UP_TO_DATE_TEXT = '已是最新版本';

export function formatBytes(n: number | null): string {
  if (n === null) return '未知大小';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

export interface UpdaterState {
  view: UpdaterStatusView | null;
  /** The last progress event of the running download. */
  live: UpdateProgress | null;
  busy: boolean;
  error: string | null;
  load: () => Promise<void>;
  check: () => Promise<void>;
  download: () => Promise<void>;
  install: (confirmRestart: boolean) => Promise<void>;
}

let listening = false;

export const useUpdaterStore = create<UpdaterState>()((set) => {
  const run = async (cmd: string, args: object = {}) => {
    set({ busy: true, error: null });
    try {
      set({ view: await invoke<UpdaterStatusView>(cmd, args), busy: false });
    } catch (e) {
      set({ error: renderError(e), busy: false });
    }
  };
  return {
    view: null,
    live: null,
    busy: false,
    error: null,
    load: async () => {
      if (!listening) {
        listening = true;
        await subscribe<UpdateProgress>(PROGRESS_EVENT, (p) => set({ live: p }));
      }
      await run('update_status');
    },
    check: () => run('update_check'),
    download: async () => {
      set({ live: null });
      await run('update_download');
    },
    // Confirmed, the native side restarts on the new version and never answers.
    install: (confirmRestart) => run('update_install', { request: { confirmRestart } }),
  };
});
