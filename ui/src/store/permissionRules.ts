// The user's permission rules. The window owns them: kept in the page's local storage (the
// page's profile outlives a restart) and pushed whole with `chat_sync_permission_rules` one
// second after start and after every change. The native side keeps only the last set, in
// memory; until the first push every request is shown to the user. Pushes go one after
// another, so the last change is always the one in force.
import { create } from 'zustand';
import { shownError } from '../chat/errors';
import { invoke } from '../ipc';

export interface PermissionRule {
  id: string;
  toolName: string;
  pattern: string | null;
  createdAt: string;
}

/** Switches that allow a group of tools at once; each becomes one rule per tool ("cat-<category>-<tool>"). */
export const CATEGORIES = [
  { id: 'read', label: '读取与搜索', tools: ['read', 'grep', 'glob'] },
  { id: 'edit', label: '编辑文件', tools: ['edit', 'multiedit', 'write', 'notebookedit'] },
  { id: 'execute', label: '运行命令', tools: ['bash'] },
  { id: 'fetch', label: '访问网络', tools: ['webfetch', 'websearch'] },
  { id: 'mcp', label: 'MCP 工具', tools: ['mcp__'] },
] as const;

export type CategoryId = (typeof CATEGORIES)[number]['id'];

export interface StoredRules {
  globalAllow: boolean;
  categories: CategoryId[];
  rules: PermissionRule[];
}

export const STORAGE_KEY = 'corvane.permissionRules';
export const SYNC_DELAY_MS = 1000;

const EMPTY: StoredRules = { globalAllow: false, categories: [], rules: [] };

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/** Reads what local storage holds; anything unreadable counts as no rules. */
export function readStored(text: string | null): StoredRules {
  if (text === null) return EMPTY;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return EMPTY;
  }
  if (!isRecord(v)) return EMPTY;
  const known = new Set<string>(CATEGORIES.map((c) => c.id));
  const categories = Array.isArray(v.categories) ? (v.categories.filter((c) => typeof c === 'string' && known.has(c)) as CategoryId[]) : [];
  const rules: PermissionRule[] = [];
  if (Array.isArray(v.rules))
    for (const r of v.rules) {
      if (!isRecord(r) || typeof r.id !== 'string' || typeof r.toolName !== 'string' || r.toolName === '') continue;
      rules.push({
        id: r.id,
        toolName: r.toolName,
        pattern: typeof r.pattern === 'string' && r.pattern !== '' ? r.pattern : null,
        createdAt: typeof r.createdAt === 'string' ? r.createdAt : '',
      });
    }
  return { globalAllow: v.globalAllow === true, categories: [...new Set(categories)], rules };
}

/** The rule set the native side gets: the user's rules, then one rule per tool of each switched-on category. */
export function syncArgs(stored: StoredRules): { global_allow: boolean; rules: PermissionRule[] } {
  const rules = [...stored.rules];
  for (const c of CATEGORIES)
    if (stored.categories.includes(c.id))
      for (const tool of c.tools) rules.push({ id: `cat-${c.id}-${tool}`, toolName: tool, pattern: null, createdAt: '' });
  return { global_allow: stored.globalAllow, rules };
}

export type RuleInput = { toolName: string; pattern: string };

/**
 * Checks a rule typed in the editor; the text of the problem, or null. Tool names are compared
 * with the agent's tool name in lower case, so the name is stored lower-cased.
 */
export function checkRule(input: RuleInput): string | null {
  const tool = input.toolName.trim();
  if (tool === '') return '请填写工具名';
  if (/\s/.test(tool)) return '工具名不能包含空白';
  const pattern = input.pattern.trim();
  if (pattern !== '' && !pattern.startsWith('/') && !pattern.startsWith('*'))
    return '路径模式要匹配完整的绝对路径：以 / 或 * 开头';
  return null;
}

export function makeRule(input: RuleInput, id: string, now: Date): PermissionRule {
  const pattern = input.pattern.trim();
  return { id, toolName: input.toolName.trim().toLowerCase(), pattern: pattern === '' ? null : pattern, createdAt: now.toISOString() };
}

export interface PermissionRulesState extends StoredRules {
  /** The last push failed with this text; null after a push that went through. */
  syncError: string | null;
  /** When the native side last took the set (ms since the epoch), null before the first push. */
  syncedAt: number | null;
  start: () => void;
  setGlobalAllow: (on: boolean) => void;
  setCategory: (id: CategoryId, on: boolean) => void;
  addRule: (input: RuleInput) => string | null;
  removeRule: (id: string) => void;
}

function load(): StoredRules {
  try {
    return readStored(globalThis.localStorage?.getItem(STORAGE_KEY) ?? null);
  } catch {
    return EMPTY;
  }
}

function keep(stored: StoredRules): void {
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, JSON.stringify(stored));
  } catch {
    // No storage: the rules hold for this page's life only.
  }
}

let started = false;
let chain: Promise<void> = Promise.resolve();

export const usePermissionRulesStore = create<PermissionRulesState>()((set, get) => {
  const stored = (): StoredRules => {
    const { globalAllow, categories, rules } = get();
    return { globalAllow, categories, rules };
  };
  const push = () => {
    const args = syncArgs(stored());
    chain = chain.then(async () => {
      try {
        await invoke('chat_sync_permission_rules', args);
        set({ syncError: null, syncedAt: Date.now() });
      } catch (e) {
        set({ syncError: shownError(e) });
      }
    });
  };
  const change = (next: Partial<StoredRules>) => {
    set(next);
    keep(stored());
    if (started) push();
  };
  return {
    ...load(),
    syncError: null,
    syncedAt: null,
    start: () => {
      if (started) return;
      started = true;
      setTimeout(push, SYNC_DELAY_MS);
    },
    setGlobalAllow: (on) => change({ globalAllow: on }),
    setCategory: (id, on) => {
      const cur = get().categories.filter((c) => c !== id);
      change({ categories: on ? [...cur, id] : cur });
    },
    addRule: (input) => {
      const problem = checkRule(input);
      if (problem) return problem;
      change({ rules: [...get().rules, makeRule(input, globalThis.crypto.randomUUID(), new Date())] });
      return null;
    },
    removeRule: (id) => change({ rules: get().rules.filter((r) => r.id !== id) }),
  };
});
