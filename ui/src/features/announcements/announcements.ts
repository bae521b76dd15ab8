// Cloud announcements of the source that announcements.json names. The native watch sends
// complete snapshots and a status per query, each tagged with a generation; the page keeps only
// the events of the generation its last start returned, and holds those of newer generations
// until a start answers (they may arrive first). Read marks are kept in the page's storage per
// source scope; new announcements go to the notification centre.
import { create } from 'zustand';
import { invoke, renderError } from '../../ipc';
import { subscribe } from '../../events/hub';
import { useNotificationsStore } from '../../store/notifications';

export interface Announcement {
  id: string;
  title: string;
  body: string;
  publishedAt: string;
  expiresAt: string | null;
  visibility: string;
}

interface Tagged<T> {
  generation: number;
  payload: T;
}

export const ANNOUNCEMENT_EVENTS = {
  source: 'cloud://announcement-source',
  snapshot: 'cloud://announcement-snapshot',
  status: 'cloud://announcement-status',
} as const;

export const READ_STORAGE_KEY = 'corvane.announcementsRead';

/** The window's own text for each status; none for "ready". */
export const STATUS_TEXTS: Record<string, string> = {
  unconfigured: '未配置公告源',
  config_failed: '公告配置无效',
  query_timeout: '公告获取超时',
  unsupported: '公告源不支持',
  auth_failed: '公告源拒绝访问',
  query_failed: '公告获取失败',
  invalid_response: '公告数据无效',
  page_limit: '公告数量超出上限',
  source_changed: '公告源已变更',
};
export const LOADING_TEXT = '正在加载公告…';

export function statusText(status: string | null): string | null {
  if (status === null) return LOADING_TEXT;
  if (status === 'ready') return null;
  return STATUS_TEXTS[status] ?? STATUS_TEXTS.query_failed;
}

/** Expired ones are hidden; the rest keep the source's order. */
export function visibleAnnouncements(items: Announcement[], now: number): Announcement[] {
  return items.filter((a) => {
    if (a.expiresAt === null) return true;
    const t = Date.parse(a.expiresAt);
    return Number.isNaN(t) || t > now;
  });
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function readMarks(): Record<string, string[]> {
  try {
    const v = JSON.parse(storage()?.getItem(READ_STORAGE_KEY) ?? '{}') as unknown;
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    const out: Record<string, string[]> = {};
    for (const [k, ids] of Object.entries(v as Record<string, unknown>))
      if (Array.isArray(ids)) out[k] = ids.filter((x): x is string => typeof x === 'string');
    return out;
  } catch {
    return {};
  }
}

export interface AnnouncementsState {
  /** The generation the last start returned; null before the first answer. */
  generation: number | null;
  scope: string | null;
  items: Announcement[];
  /** The last status; null while loading. */
  status: string | null;
  error: string | null;
  /** Read ids by scope. */
  read: Record<string, string[]>;
  start: (reattach: boolean) => Promise<void>;
  stop: () => Promise<void>;
  markRead: (id: string) => void;
  /** One pushed event (the hub hands each one here). */
  receive: (event: string, tagged: Tagged<unknown>) => void;
}

// Events of generations newer than the one known, until a start says which is current.
let held: Array<{ event: string; tagged: Tagged<unknown> }> = [];
let starting = 0;

export const useAnnouncementsStore = create<AnnouncementsState>()((set, get) => {
  const apply = (event: string, { payload }: Tagged<unknown>) => {
    if (event === ANNOUNCEMENT_EVENTS.source) {
      set({ scope: typeof payload === 'string' ? payload : null, ...(payload === null ? { items: [] } : {}) });
    } else if (event === ANNOUNCEMENT_EVENTS.snapshot) {
      const snap = payload as { scope: string; items: Announcement[] };
      const before = new Set(get().items.map((a) => a.id));
      const read = new Set(get().read[snap.scope] ?? []);
      set({ scope: snap.scope, items: snap.items });
      const fresh = visibleAnnouncements(snap.items, Date.now()).filter((a) => !before.has(a.id) && !read.has(a.id));
      useNotificationsStore.getState().add(
        fresh.map((a) => ({ id: `announcement:${snap.scope}:${a.id}`, source: '公告', title: a.title, at: Date.parse(a.publishedAt) || Date.now() })),
      );
    } else if (event === ANNOUNCEMENT_EVENTS.status && typeof payload === 'string') {
      set({ status: payload });
      // The file now names another source: follow it.
      if (payload === 'source_changed') void get().start(false);
    }
  };
  return {
    generation: null,
    scope: null,
    items: [],
    status: null,
    error: null,
    read: readMarks(),
    start: async (reattach) => {
      const seq = ++starting;
      try {
        const generation = await invoke<number>('cloud_announcement_start', { reattach });
        if (seq !== starting) return;
        const changed = generation !== get().generation;
        set({ generation, error: null, ...(changed ? { status: null } : {}) });
        const waiting = held;
        held = [];
        for (const e of waiting) if (e.tagged.generation === generation) apply(e.event, e.tagged);
      } catch (e) {
        if (seq === starting) set({ error: renderError(e) });
      }
    },
    stop: async () => {
      held = [];
      set({ generation: null });
      try {
        await invoke('cloud_announcement_stop', {});
      } catch {
        // Nothing to undo: the page no longer follows any generation.
      }
    },
    markRead: (id) => {
      const scope = get().scope;
      if (scope === null) return;
      const ids = new Set(get().read[scope] ?? []);
      if (ids.has(id)) return;
      ids.add(id);
      // Only the ids still listed are kept, so the marks never outgrow the list.
      const listed = new Set(get().items.map((a) => a.id));
      const read = { ...get().read, [scope]: [...ids].filter((x) => listed.has(x)) };
      set({ read });
      try {
        storage()?.setItem(READ_STORAGE_KEY, JSON.stringify(read));
      } catch {
        // Kept in the page.
      }
    },
    receive: (event, tagged) => {
      if (!tagged || typeof tagged.generation !== 'number') return;
      const current = get().generation;
      if (tagged.generation === current) apply(event, tagged);
      else if (current === null || tagged.generation > current) held.push({ event, tagged });
    },
  };
});

let started = false;

/** Subscribes once and starts the watch; focus asks again (reusing the running watch). */
export function startAnnouncements(): void {
  if (started) return;
  started = true;
  const s = useAnnouncementsStore.getState();
  const ready = Object.values(ANNOUNCEMENT_EVENTS).map((name) =>
    subscribe<Tagged<unknown>>(name, (payload) => useAnnouncementsStore.getState().receive(name, payload)),
  );
  void Promise.all(ready).then(() => s.start(useAnnouncementsStore.getState().generation === null));
  window.addEventListener('focus', () => void useAnnouncementsStore.getState().start(false));
}
