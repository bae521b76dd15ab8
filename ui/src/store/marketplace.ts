// The marketplace tab: the Pellora collection's skills and MCP packages merged with what is
// installed, an update check per kind, and the description of a skill whose repository gives
// none. Failures are the native answer's text, shown with a Chinese sentence where one is known.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { failureSentence as tfsFailureSentence } from './tfsMcp';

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
];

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
}

export const useMarketplaceStore = create<MarketplaceState>((set, get) => ({
  items: [],
  loaded: false,
  loading: false,
  checking: null,
  error: null,
  descriptions: {},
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
