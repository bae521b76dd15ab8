// The marketplace tab: the Pellora collection's skills and MCP packages merged with what is
// installed, an update check per kind, and the description of a skill whose repository gives
// none. Failures are the native answer's text, shown with a Chinese sentence where one is known.
import { create } from 'zustand';
import { invoke } from '../../ipc';
import { failureSentence as tfsFailureSentence } from '../tfs/tfsMcp';

export type MarketplaceKind = 'skill' | 'mcp';

export interface MarketplaceItem {
  id: string;
  kind: MarketplaceKind;
  provider: string;
  sourceName: string;
  repositoryId: string;
  repositoryName: string;
  defaultBranch: string | null;
  remoteUrl: string | null;
  installed: boolean;
  updateChecked: boolean;
  updateAvailable: boolean;
  localCommit: string | null;
  remoteCommit: string | null;
  manifestVersion: string | null;
  description: string | null;
  installPath: string | null;
  lastError: string | null;
  installedAt: string | null;
  updatedAt: string | null;
}

const FAILURES: [prefix: string, text: string][] = [
  ['TFS project not found: ', '扩展市场集合中找不到项目'],
  ['Failed to fetch repositories: status ', '读取扩展市场仓库列表失败'],
  ['Unsupported Pellora marketplace kind: ', '不支持的扩展市场类型'],
  ['Invalid Pellora repository id', '无效的扩展市场仓库 ID'],
  ['Repository not found: ', '找不到仓库'],
  ['No commits found in repository', '仓库中没有提交'],
  ['Failed to fetch commits: status ', '读取最新提交失败'],
  ['Pellora marketplace install already in progress: ', '该项目正在安装，请稍候'],
  ['npm command not found.', '找不到 npm，请先安装 Node.js 后再安装这个 MCP'],
  ['Failed to start npm install --production', '无法启动 npm 依赖安装'],
  ['npm install --production failed', 'npm 依赖安装失败，已恢复原来的版本'],
  ['mcp spec missing mcpServers', 'MCP 配置缺少 mcpServers'],
  ['MCP repository', '仓库中找不到唯一的 MCP 配置'],
  ['Multiple MCP configuration candidates found', '仓库中有多个可用的 MCP 配置文件，请提供 mcp.json'],
  ['Skill repository must contain', 'Skill 仓库缺少 skill.json 或 SKILL.md'],
  ['MCP server id ', 'MCP 服务器 ID 与已有的服务器冲突'],
  ['Built-in ', '不能覆盖内置资源'],
  ['Skill not found: ', '找不到已安装的 Skill'],
  ['Invalid package install folder name: ', '仓库名称不能用作安装目录名'],
];

export type MarketplaceAction = 'install' | 'update' | 'reinstall';

export interface MarketplaceActionResult {
  item: MarketplaceItem;
  changed: boolean;
  message: string;
}

const ACTION_MESSAGES: Record<string, string> = {
  'Already up to date': '已是最新版本',
  'Installed successfully': '安装成功',
};

/** The Chinese line for an action's answer. */
export function actionMessageText(message: string): string {
  return ACTION_MESSAGES[message] ?? message;
}

/** The sentence for a native failure text; null when none is known (the text is shown as it came). */
export function marketplaceFailureSentence(text: string): string | null {
  for (const [prefix, sentence] of FAILURES) if (text.startsWith(prefix)) return sentence;
  return tfsFailureSentence(text);
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

export interface MarketplaceState {
  items: MarketplaceItem[];
  loaded: boolean;
  loading: boolean;
  checking: MarketplaceKind | null;
  error: string | null;
  /** Descriptions fetched for skills whose repository has none, by item id (null: none found). */
  descriptions: Record<string, string | null>;
  load: () => Promise<void>;
  checkUpdates: (kind: MarketplaceKind) => Promise<void>;
  describe: (item: MarketplaceItem) => Promise<void>;
  /** The item an install, update or reinstall runs for, by id. */
  acting: Record<string, MarketplaceAction>;
  /** The last successful action's answer per item ("Already up to date", "Installed successfully"). */
  outcomes: Record<string, string>;
  act: (item: MarketplaceItem, action: MarketplaceAction) => Promise<MarketplaceActionResult | null>;
}

export const useMarketplaceStore = create<MarketplaceState>((set, get) => ({
  items: [],
  loaded: false,
  loading: false,
  checking: null,
  error: null,
  descriptions: {},
  acting: {},
  outcomes: {},
  load: async () => {
    set({ loading: true, error: null });
    try {
      const items = await invoke<MarketplaceItem[]>('pellora_marketplace_list', { kind: null });
      set({ items, loaded: true });
      for (const item of items) if (item.kind === 'skill' && item.description === null) void get().describe(item);
    } catch (e) {
      set({ error: errorText(e), loaded: true });
    } finally {
      set({ loading: false });
    }
  },
  checkUpdates: async (kind) => {
    set({ checking: kind, error: null });
    try {
      const checked = await invoke<MarketplaceItem[]>('pellora_marketplace_check_updates', { kind });
      // The other kind's items stay as they were listed.
      set((s) => ({ items: [...s.items.filter((i) => i.kind !== kind), ...checked].sort(byKind) }));
    } catch (e) {
      set({ error: errorText(e) });
    } finally {
      set({ checking: null });
    }
  },
  act: async (item, action) => {
    if (item.id in get().acting) return null;
    set((s) => ({ acting: { ...s.acting, [item.id]: action } }));
    try {
      const result = await invoke<MarketplaceActionResult>(`pellora_marketplace_${action}`, {
        kind: item.kind,
        repository_id: item.repositoryId,
      });
      // The answer's item keeps the listed description when it comes without one.
      const next = { ...result.item, description: result.item.description ?? item.description };
      set((s) => ({
        items: s.items.map((i) => (i.id === item.id ? next : i)),
        outcomes: { ...s.outcomes, [item.id]: result.message },
      }));
      return result;
    } catch (e) {
      // The failure is recorded on the item natively too: it shows as its last error.
      const text = errorText(e);
      set((s) => {
        const outcomes = { ...s.outcomes };
        delete outcomes[item.id];
        return { items: s.items.map((i) => (i.id === item.id ? { ...i, lastError: text } : i)), outcomes };
      });
      return null;
    } finally {
      set((s) => {
        const acting = { ...s.acting };
        delete acting[item.id];
        return { acting };
      });
    }
  },
  describe: async (item) => {
    if (item.id in get().descriptions) return;
    set((s) => ({ descriptions: { ...s.descriptions, [item.id]: null } }));
    try {
      const text = await invoke<string | null>('pellora_marketplace_skill_description', {
        repository_id: item.repositoryId,
        default_branch: item.defaultBranch,
      });
      set((s) => ({ descriptions: { ...s.descriptions, [item.id]: text } }));
    } catch {
      // A description is a nicety: the item shows without one.
    }
  },
}));

// Skills first, then MCP packages; within a kind the server's order (the sort is stable).
function byKind(a: MarketplaceItem, b: MarketplaceItem): number {
  return (a.kind === 'skill' ? 0 : 1) - (b.kind === 'skill' ? 0 : 1);
}
