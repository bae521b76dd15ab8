// The TFS connection form and the work item page. The token never comes back in clear: the
// form holds its mask, and a value holding "•" sent back means "the saved token". Editing the
// address or the token makes the connection unverified again until the next test. Every work
// item call sends the saved collection and project as its context, so the user's choice is the
// one queried. Errors are shown as the native side sent them.
import { create } from 'zustand';
import { invoke, renderError } from '../../ipc';
import { copyText } from '../../store/desktop';
import { draftKey, useDraftsStore } from '../../store/drafts';
import type { Session } from '../../chat/types';
import { navigate } from '../../router';

export interface TfsCollection {
  name: string;
  accessible: boolean;
}

export interface TfsConfig {
  serverUrl: string;
  patToken: string;
  status: string;
  latency: number | null;
  collections: TfsCollection[];
  defaultProject: string | null;
  selectedCollection: string | null;
}

export interface TfsProject {
  id: string;
  name: string;
}

export interface TfsWorkItem {
  id: number;
  title: string;
  workItemType: string;
  state: string;
  assignedTo: string | null;
  project: string | null;
  collection: string | null;
  url: string | null;
  descriptionSummary: string | null;
  updatedAt: string | null;
}

export interface TfsReference {
  type: 'tfsWorkItem';
  id: number;
  title: string;
  workItemType: string;
  state: string;
  url: string | null;
}

export interface TfsShortcut {
  id: string;
  name: string;
  collection: string | null;
  project: string | null;
  wiql: string;
  sortOrder: number;
}

export const BULLET = '\u2022';
export const EMPTY_CONFIG: TfsConfig = {
  serverUrl: '',
  patToken: '',
  status: 'unverified',
  latency: null,
  collections: [],
  defaultProject: null,
  selectedCollection: null,
};

const STATUS_LABELS: Record<string, string> = { unverified: '未验证', connected: '已连接', error: '连接失败' };

/** The status as the form shows it; an unknown stored status reads as unverified. */
export function statusLabel(status: string): string {
  return STATUS_LABELS[status] ?? STATUS_LABELS.unverified;
}

/** True when the address is plain http to a host other than this machine. */
export function isUnencryptedRemote(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return false;
  }
  if (parsed.protocol !== 'http:') return false;
  const host = parsed.hostname.replace(/^\[|\]$/g, '');
  return !(host === 'localhost' || host === '::1' || /^127\./.test(host));
}

/** Readable collections first, each group in the server's order. */
export function orderCollections(list: TfsCollection[]): TfsCollection[] {
  return [...list.filter((c) => c.accessible), ...list.filter((c) => !c.accessible)];
}

/** The collection queries use: the chosen one while it is still listed, else the first readable one, else the first. */
export function pickCollection(list: TfsCollection[], chosen: string | null): string | null {
  if (chosen !== null && list.some((c) => c.name === chosen)) return chosen;
  return orderCollections(list)[0]?.name ?? null;
}

/** "[TFS #id] title（type · state）" and, when there is one, the address on the next line. */
export function referenceText(ref: TfsReference): string {
  const head = `[TFS #${ref.id}] ${ref.title}（${ref.workItemType} · ${ref.state}）`;
  return ref.url ? `${head}\n${ref.url}` : head;
}

/** A shortcut's id from its name, so that saving under a name again replaces it. */
export function shortcutId(name: string): string {
  return `name:${name.trim()}`;
}

/** Ids typed with any separators; null when anything but positive whole numbers is typed. */
export function parseIds(text: string): number[] | null {
  const parts = text.split(/[\s,，;；]+/).filter((p) => p !== '');
  if (parts.length === 0) return null;
  const ids: number[] = [];
  for (const p of parts) {
    const stripped = p.replace(/^#/, '');
    if (!/^\d+$/.test(stripped)) return null;
    const n = Number(stripped);
    if (!Number.isSafeInteger(n) || n < 1) return null;
    ids.push(n);
  }
  return ids;
}

export type TestOutcome = { success: boolean; latency: number } | null;

export interface TfsFormState {
  loaded: boolean;
  config: TfsConfig;
  /** The mask of the saved token, kept while the field is cleared for typing. */
  savedMask: string;
  projects: TfsProject[];
  busy: 'load' | 'save' | 'test' | 'collections' | 'projects' | null;
  test: TestOutcome;
  error: string | null;
  notice: string | null;
  load: () => Promise<void>;
  setServerUrl: (url: string) => void;
  setPat: (pat: string) => void;
  focusPat: () => void;
  blurPat: () => void;
  testConnection: () => Promise<void>;
  fetchCollections: () => Promise<void>;
  selectCollection: (name: string | null) => Promise<void>;
  fetchProjects: () => Promise<void>;
  setDefaultProject: (name: string | null) => void;
  save: () => Promise<boolean>;
}

const unverified = (c: TfsConfig): TfsConfig => ({ ...c, status: 'unverified', latency: null });

export const useTfsForm = create<TfsFormState>()((set, get) => {
  const saveConfig = async (config: TfsConfig): Promise<boolean> => {
    try {
      const view = await invoke<TfsConfig>('tfs_save', { config });
      set({ config: view, savedMask: view.patToken });
      return true;
    } catch (e) {
      set({ error: renderError(e) });
      return false;
    }
  };
  const patToSend = () => get().config.patToken;
  return {
    loaded: false,
    config: EMPTY_CONFIG,
    savedMask: '',
    projects: [],
    busy: null,
    test: null,
    error: null,
    notice: null,
    load: async () => {
      set({ busy: 'load', error: null });
      try {
        const config = await invoke<TfsConfig>('tfs_load');
        set({ config, savedMask: config.patToken, loaded: true });
      } catch (e) {
        set({ error: renderError(e), loaded: true });
      } finally {
        set({ busy: null });
      }
    },
    setServerUrl: (serverUrl) => set((s) => ({ config: unverified({ ...s.config, serverUrl }), test: null, notice: null })),
    setPat: (patToken) => set((s) => ({ config: unverified({ ...s.config, patToken }), test: null, notice: null })),
    focusPat: () =>
      set((s) => (s.config.patToken.includes(BULLET) ? { config: { ...s.config, patToken: '' } } : {})),
    // Left empty without typing: the saved token stays, the status with it.
    blurPat: () =>
      set((s) =>
        s.config.patToken === '' && s.savedMask.includes(BULLET) ? { config: { ...s.config, patToken: s.savedMask } } : {},
      ),
    testConnection: async () => {
      const { config } = get();
      set({ busy: 'test', error: null, notice: null });
      try {
        const result = await invoke<{ success: boolean; latency: number }>('tfs_test', {
          server_url: config.serverUrl,
          pat_token: patToSend(),
        });
        set({ test: result });
        const saved = await saveConfig({ ...get().config, status: result.success ? 'connected' : 'error', latency: result.latency });
        if (saved && result.success) {
          set({ busy: null });
          await get().fetchCollections();
        }
      } catch (e) {
        set({ error: renderError(e) });
      } finally {
        set({ busy: null });
      }
    },
    fetchCollections: async () => {
      const { config } = get();
      set({ busy: 'collections', error: null });
      try {
        const found = await invoke<{ collections: TfsCollection[] }>('tfs_fetch_collections', {
          server_url: config.serverUrl,
          pat_token: patToSend(),
        });
        const collections = orderCollections(found.collections);
        const selectedCollection = pickCollection(collections, get().config.selectedCollection);
        if (await saveConfig({ ...get().config, collections, selectedCollection })) {
          set({ busy: null });
          await get().fetchProjects();
        }
      } catch (e) {
        set({ error: renderError(e) });
      } finally {
        set({ busy: null });
      }
    },
    selectCollection: async (name) => {
      set((s) => ({ config: { ...s.config, selectedCollection: name, defaultProject: null }, projects: [] }));
      await get().fetchProjects();
    },
    fetchProjects: async () => {
      const { config } = get();
      if (config.selectedCollection === null) return;
      set({ busy: 'projects', error: null });
      try {
        const projects = await invoke<TfsProject[]>('tfs_fetch_projects', {
          server_url: config.serverUrl,
          pat_token: patToSend(),
          collection: config.selectedCollection,
        });
        set({ projects });
      } catch (e) {
        set({ error: renderError(e), projects: [] });
      } finally {
        set({ busy: null });
      }
    },
    setDefaultProject: (defaultProject) => set((s) => ({ config: { ...s.config, defaultProject } })),
    save: async () => {
      set({ busy: 'save', error: null, notice: null });
      const ok = await saveConfig(get().config);
      set({ busy: null, notice: ok ? '已保存' : null });
      return ok;
    },
  };
});

export type TfsTab = 'mine' | 'bugs' | 'wiql' | 'ids';

export interface TfsPageState {
  tab: TfsTab;
  context: { collection: string | null; project: string | null };
  items: TfsWorkItem[] | null;
  busy: boolean;
  error: string | null;
  notice: string | null;
  wiql: string;
  idsText: string;
  shortcuts: TfsShortcut[];
  shortcutName: string;
  open: () => Promise<void>;
  setTab: (tab: TfsTab) => void;
  setWiql: (text: string) => void;
  setIdsText: (text: string) => void;
  setShortcutName: (name: string) => void;
  runMine: () => Promise<void>;
  runBugs: () => Promise<void>;
  runWiql: (wiql?: string) => Promise<void>;
  runIds: () => Promise<void>;
  loadShortcuts: () => Promise<void>;
  saveShortcut: () => Promise<void>;
  sendToChat: (id: number) => Promise<void>;
  openInBrowser: (id: number) => Promise<void>;
}

/** The chat the reference goes to: the session changed last. */
export function lastSession(list: readonly Session[]): Session | null {
  return [...list].sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0))[0] ?? null;
}

export const useTfsPage = create<TfsPageState>()((set, get) => {
  const run = async (work: () => Promise<TfsWorkItem[]>) => {
    set({ busy: true, error: null, notice: null });
    try {
      set({ items: await work() });
    } catch (e) {
      set({ error: renderError(e), items: null });
    } finally {
      set({ busy: false });
    }
  };
  const context = () => get().context;
  return {
    tab: 'mine',
    context: { collection: null, project: null },
    items: null,
    busy: false,
    error: null,
    notice: null,
    wiql: '',
    idsText: '',
    shortcuts: [],
    shortcutName: '',
    open: async () => {
      try {
        const config = await invoke<TfsConfig>('tfs_load');
        set({ context: { collection: config.selectedCollection, project: config.defaultProject } });
      } catch (e) {
        set({ error: renderError(e) });
      }
      await get().loadShortcuts();
    },
    setTab: (tab) => set({ tab, items: null, error: null, notice: null }),
    setWiql: (wiql) => set({ wiql }),
    setIdsText: (idsText) => set({ idsText }),
    setShortcutName: (shortcutName) => set({ shortcutName }),
    runMine: () => run(() => invoke<TfsWorkItem[]>('tfs_my_tasks', { context: context() })),
    runBugs: () => run(() => invoke<TfsWorkItem[]>('tfs_open_bugs', { context: context() })),
    runWiql: (wiql) =>
      run(() => invoke<TfsWorkItem[]>('tfs_run_wiql', { request: { ...context(), wiql: wiql ?? get().wiql } })),
    runIds: async () => {
      const ids = parseIds(get().idsText);
      if (ids === null) {
        set({ error: '请输入以逗号或空格分隔的工作项 ID（正整数）', items: null });
        return;
      }
      await run(() => invoke<TfsWorkItem[]>('tfs_work_item_batch', { ids, context: context() }));
    },
    loadShortcuts: async () => {
      try {
        set({ shortcuts: await invoke<TfsShortcut[]>('tfs_query_shortcut_list', { context: context() }) });
      } catch (e) {
        set({ error: renderError(e) });
      }
    },
    saveShortcut: async () => {
      const { shortcutName, wiql, shortcuts } = get();
      const name = shortcutName.trim();
      if (name === '') {
        set({ error: '请输入快捷查询名称' });
        return;
      }
      try {
        await invoke<TfsShortcut>('tfs_query_shortcut_save', {
          shortcut: {
            id: shortcutId(name),
            name,
            ...context(),
            wiql,
            sortOrder: shortcuts.length + 1,
          },
        });
        set({ shortcutName: '', notice: '已保存快捷查询' });
        await get().loadShortcuts();
      } catch (e) {
        set({ error: renderError(e) });
      }
    },
    sendToChat: async (id) => {
      set({ error: null, notice: null });
      try {
        const ref = await invoke<TfsReference>('tfs_build_work_item_reference', { id });
        const text = referenceText(ref);
        await copyText(text).catch(() => undefined);
        const session = lastSession(await invoke<Session[]>('session_list'));
        if (session === null) {
          set({ notice: '已复制引用；还没有可发送的会话' });
          return;
        }
        const key = draftKey(session.id, session.projectPath ?? '');
        const drafts = useDraftsStore.getState();
        const held = drafts.drafts[key]?.text ?? '';
        drafts.setText(key, held === '' ? text : `${held}\n${text}`);
        navigate({ name: 'session', id: session.id });
      } catch (e) {
        set({ error: renderError(e) });
      }
    },
    openInBrowser: async (id) => {
      set({ error: null, notice: null });
      try {
        await invoke('tfs_open_work_item_external', { id });
      } catch (e) {
        set({ error: renderError(e) });
      }
    },
  };
});
