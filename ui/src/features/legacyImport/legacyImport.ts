// The offer to bring over an older installation's data. The window asks for the status when it
// starts and after a reset, shows the dialog while the status offers an import (or a legacy
// command has just failed), and keeps the import's report on screen until it is closed.
import { create } from 'zustand';
import { invoke, renderError } from '../../ipc';

export interface LegacySummary {
  sessions: number;
  messages: number;
  projects: number;
  mcpServers: number;
  tfsConfigured: boolean;
  onlineDocuments: number;
}

export interface LegacyStatus {
  available: boolean;
  prompt: boolean;
  synced: boolean;
  sourceFingerprint: string;
  summary: LegacySummary;
  error: string | null;
}

export interface LegacyOutcome {
  imported: number;
  merged: number;
  skipped: number;
  failed: number;
}

export const REPORT_CATEGORIES = [
  ['sessions', '会话'],
  ['messages', '消息'],
  ['projects', '项目'],
  ['mcpServers', 'MCP 服务器'],
  ['tfs', 'TFS 设置'],
  ['onlineDocuments', '在线文档'],
] as const;

export type LegacyCategory = (typeof REPORT_CATEGORIES)[number][0];

export type LegacyReport = Record<LegacyCategory, LegacyOutcome> & {
  sourceFingerprint: string;
  errors: string[];
};

/** The six counts the dialog lists, in its order. */
export function summaryLines(s: LegacySummary): string[] {
  return [
    `会话 ${s.sessions}`,
    `消息 ${s.messages}`,
    `项目 ${s.projects}`,
    `MCP 服务器 ${s.mcpServers}`,
    `TFS 设置 ${s.tfsConfigured ? '已找到' : '无'}`,
    `在线文档 ${s.onlineDocuments}`,
  ];
}

type Action = 'status' | 'retry' | 'reset' | 'skip' | 'apply';

export interface LegacyImportState {
  status: LegacyStatus | null;
  report: LegacyReport | null;
  running: boolean;
  busy: boolean;
  error: string | null;
  failedAction: Action | null;
  replaceTfs: boolean;
  check(): Promise<void>;
  recheck(): Promise<void>;
  reset(): Promise<void>;
  skip(): Promise<void>;
  apply(): Promise<void>;
  retryFailed(): Promise<void>;
  setReplaceTfs(v: boolean): void;
  closeReport(): void;
}

/** Whether the dialog is on screen. */
export function dialogShown(s: Pick<LegacyImportState, 'status' | 'report' | 'running' | 'error'>): boolean {
  return s.running || s.report !== null || s.error !== null || s.status?.prompt === true;
}

export const useLegacyImportStore = create<LegacyImportState>()((set, get) => {
  const run = async (action: Action, work: () => Promise<void>) => {
    if (get().busy) return;
    set({ busy: true, running: action === 'apply', error: null, failedAction: null });
    try {
      await work();
      set({ busy: false, running: false });
    } catch (e) {
      set({ busy: false, running: false, error: renderError(e), failedAction: action });
    }
  };
  const askStatus = (action: Action, cmd: string) =>
    run(action, async () => {
      const status = await invoke<LegacyStatus>(cmd, {});
      set({ status });
    });
  return {
    status: null,
    report: null,
    running: false,
    busy: false,
    error: null,
    failedAction: null,
    replaceTfs: false,
    check: () => askStatus('status', 'legacy_sync_status'),
    recheck: () => askStatus('retry', 'legacy_sync_retry'),
    reset: () =>
      run('reset', async () => {
        const status = await invoke<LegacyStatus>('legacy_sync_reset', {});
        set({ status, report: null });
      }),
    skip: () =>
      run('skip', async () => {
        const fingerprint = get().status?.sourceFingerprint ?? '';
        await invoke('legacy_sync_skip', { source_fingerprint: fingerprint });
        const status = get().status;
        set({ status: status ? { ...status, prompt: false } : status });
      }),
    apply: () =>
      run('apply', async () => {
        const report = await invoke<LegacyReport>('legacy_sync_apply', { options: { replaceTfs: get().replaceTfs } });
        const status = get().status;
        set({ report, status: status ? { ...status, prompt: false, synced: true } : status });
      }),
    retryFailed: async () => {
      const action = get().failedAction;
      const s = get();
      if (action === 'apply') return s.apply();
      if (action === 'skip') return s.skip();
      if (action === 'reset') return s.reset();
      return s.recheck();
    },
    setReplaceTfs: (replaceTfs) => set({ replaceTfs }),
    closeReport: () => set({ report: null }),
  };
});
