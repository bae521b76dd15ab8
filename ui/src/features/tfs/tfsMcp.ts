// The TFS MCP package panel: the installed and newest commits, install or update with the
// native side's progress steps, and removal. Failures are the native answer's text, shown with
// a Chinese sentence where one is known.
import { create } from 'zustand';
import { invoke, listen } from '../../ipc';

export interface TfsMcpStatus {
  installed: boolean;
  commitSha: string | null;
  remoteSha: string | null;
  updateAvailable: boolean;
  lastUpdatedAt: string | null;
  updating: boolean;
}

export interface TfsMcpUpdateResult {
  success: boolean;
  changed: boolean;
  commitSha: string | null;
  message: string;
}

export interface TfsMcpProgress {
  step: string;
  message: string;
}

export const TFS_MCP_SERVER_ID = 'quenmark-tfs-2018';

// The fixed failure texts of the native side, each with the sentence the user reads.
const FAILURES: [prefix: string, text: string][] = [
  ['Update already in progress', '已有更新正在进行'],
  ['TFS PAT not configured', '尚未保存 TFS PAT，请在 设置 > TFS 中填写'],
  ['Failed to download repo zip: status ', '下载仓库失败'],
  ['Authentication failed: PAT lacks Code (read) permission', '认证失败：PAT 缺少代码（读取）权限'],
  ['npm not found and node_modules missing. Please install Node.js', '找不到 npm，且缺少 node_modules，请安装 Node.js'],
  ['npm install failed, installation rolled back', 'npm 依赖安装失败，已回滚安装'],
  ['Pellora collection URL is not configured', '未配置扩展市场集合地址，请在 设置 > TFS 中填写'],
  ['The Pellora collection must be on the saved TFS server', 'Pellora 集合必须位于已保存的 TFS 服务器上'],
  ['Repository archive too large', '仓库压缩包过大'],
];

/** The sentence for a native failure text; null when none is known (the text is shown as it came). */
export function failureSentence(text: string): string | null {
  for (const [prefix, sentence] of FAILURES) if (text.startsWith(prefix)) return sentence;
  return null;
}

export function shortSha(sha: string | null): string {
  return sha === null ? '—' : sha.slice(0, 8);
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

export interface TfsMcpState {
  status: TfsMcpStatus | null;
  progress: TfsMcpProgress | null;
  running: boolean;
  error: string | null;
  load: () => Promise<void>;
  update: () => Promise<TfsMcpUpdateResult | null>;
  remove: () => Promise<boolean>;
  watch: () => () => void;
}

export const useTfsMcpStore = create<TfsMcpState>((set, get) => ({
  status: null,
  progress: null,
  running: false,
  error: null,
  load: async () => {
    try {
      set({ status: await invoke<TfsMcpStatus>('tfs_mcp_status') });
    } catch (e) {
      set({ error: errorText(e) });
    }
  },
  update: async () => {
    set({ running: true, error: null, progress: null });
    try {
      const result = await invoke<TfsMcpUpdateResult>('tfs_mcp_update');
      return result;
    } catch (e) {
      set({ error: errorText(e) });
      return null;
    } finally {
      set({ running: false });
      await get().load();
    }
  },
  remove: async () => {
    set({ error: null });
    try {
      await invoke('tfs_mcp_delete');
      set({ progress: null });
      return true;
    } catch (e) {
      set({ error: errorText(e) });
      return false;
    } finally {
      await get().load();
    }
  },
  watch: () => {
    let stop: (() => void) | null = null;
    let cancelled = false;
    void listen<TfsMcpProgress>('tfs_mcp_progress', (p) => set({ progress: p })).then((u) => {
      if (cancelled) u();
      else stop = u;
    });
    return () => {
      cancelled = true;
      stop?.();
    };
  },
}));
