// The sessions of each project, the archived list and the search, with the session menu's
// actions. Every change is read back from the native side rather than patched locally.
import { create } from 'zustand';
import type { Session, SessionPage } from '../chat/types';
import { invoke } from '../ipc';
import { shownError } from '../chat/errors';
import { shownTitle } from '../chat/titles';
import { browserDownload, downloadedInstead } from './browserDownload';
import { fileDialog } from './fileDialog';
import { useChatStore } from './chat';
import { navigate, parseRoute } from '../router';

export const PAGE_SIZE = 50;
export const SEARCH_DEBOUNCE_MS = 200;

export interface ProjectSessions {
  sessions: Session[];
  total: number;
  loading: boolean;
}

export interface SessionsState {
  byProject: Record<string, ProjectSessions>;
  archived: Session[] | null;
  keyword: string;
  results: Session[] | null;
  error: string | null;
  /** What the last action did that the user would not otherwise see (an export that became a download). */
  notice: string | null;
  /** A session just made or changed, so views can follow it without a list read. */
  known: Record<string, Session>;
  loadProject: (projectPath: string, more?: boolean) => Promise<void>;
  refresh: () => Promise<void>;
  setKeyword: (keyword: string) => void;
  loadArchived: () => Promise<void>;
  get: (id: string) => Promise<Session | null>;
  create: (projectPath: string, title?: string, from?: Session) => Promise<Session | null>;
  rename: (id: string, title: string) => Promise<boolean>;
  togglePin: (id: string) => Promise<void>;
  archive: (id: string) => Promise<boolean>;
  restore: (id: string) => Promise<void>;
  remove: (id: string) => Promise<boolean>;
  /**
   * A session that no longer exists, deleted here or from a paired device: it leaves every list
   * and the chat store, and the view goes home when it showed it.
   */
  deleted: (id: string) => Promise<void>;
  exportMarkdown: (session: Session) => Promise<void>;
  forgetSessions: (ids: readonly string[]) => void;
  clearError: () => void;
}

let searchTimer: ReturnType<typeof setTimeout> | null = null;
let searchTicket = 0;

export const useSessionsStore = create<SessionsState>()((set, get) => {
  const fail = (e: unknown) => set({ error: shownError(e) });
  const remember = (s: Session) => set((st) => ({ known: { ...st.known, [s.id]: s } }));
  const reloadAll = async () => {
    await get().refresh();
    if (get().archived !== null) await get().loadArchived();
    if (get().keyword.trim() !== '') get().setKeyword(get().keyword);
  };
  return {
    byProject: {},
    archived: null,
    keyword: '',
    results: null,
    error: null,
    notice: null,
    known: {},
    loadProject: async (projectPath, more = false) => {
      const held = get().byProject[projectPath];
      const offset = more && held ? held.sessions.length : 0;
      const limit = more ? PAGE_SIZE : Math.max(PAGE_SIZE, held?.sessions.length ?? 0);
      set((st) => ({
        byProject: { ...st.byProject, [projectPath]: { sessions: held?.sessions ?? [], total: held?.total ?? 0, loading: true } },
      }));
      try {
        const page = await invoke<SessionPage>('session_list_paginated', { project_path: projectPath, limit, offset });
        set((st) => {
          const before = more ? (st.byProject[projectPath]?.sessions ?? []) : [];
          const seen = new Set(before.map((s) => s.id));
          const sessions = [...before, ...page.sessions.filter((s) => !seen.has(s.id))];
          return { byProject: { ...st.byProject, [projectPath]: { sessions, total: page.total, loading: false } } };
        });
      } catch (e) {
        set((st) => ({ byProject: { ...st.byProject, [projectPath]: { sessions: held?.sessions ?? [], total: held?.total ?? 0, loading: false } } }));
        fail(e);
      }
    },
    refresh: async () => {
      await Promise.all(Object.keys(get().byProject).map((p) => get().loadProject(p)));
    },
    setKeyword: (keyword) => {
      set({ keyword });
      if (searchTimer !== null) clearTimeout(searchTimer);
      const ticket = ++searchTicket;
      if (keyword.trim() === '') {
        set({ results: null });
        return;
      }
      searchTimer = setTimeout(() => {
        searchTimer = null;
        invoke<Session[]>('session_search', { keyword: keyword.trim() }).then(
          (results) => {
            // An older search that answers late never replaces a newer one.
            if (ticket === searchTicket) set({ results });
          },
          fail,
        );
      }, SEARCH_DEBOUNCE_MS);
    },
    loadArchived: async () => {
      try {
        const page = await invoke<SessionPage>('session_list_archived', { limit: 200, offset: 0 });
        set({ archived: page.sessions });
      } catch (e) {
        fail(e);
      }
    },
    get: async (id) => {
      try {
        const s = await invoke<Session | null>('session_get', { id });
        if (s) remember(s);
        return s;
      } catch (e) {
        fail(e);
        return null;
      }
    },
    create: async (projectPath, title, from) => {
      try {
        const args: Record<string, unknown> = { project_path: projectPath };
        if (title !== undefined) args.title = title;
        if (from?.model) args.model = from.model;
        const s = await invoke<Session>('session_create', args);
        remember(s);
        await get().loadProject(projectPath);
        return s;
      } catch (e) {
        fail(e);
        return null;
      }
    },
    rename: async (id, title) => {
      const t = title.trim();
      if (t === '') return false;
      try {
        await invoke('session_update_title', { id, title: t });
        const known = get().known[id];
        if (known) remember({ ...known, title: t });
        await reloadAll();
        return true;
      } catch (e) {
        fail(e);
        return false;
      }
    },
    togglePin: async (id) => {
      try {
        remember(await invoke<Session>('session_toggle_pin', { id }));
        await reloadAll();
      } catch (e) {
        fail(e);
      }
    },
    archive: async (id) => {
      try {
        remember(await invoke<Session>('session_archive', { id, require_empty_queue: true }));
        await reloadAll();
        return true;
      } catch (e) {
        fail(e);
        return false;
      }
    },
    restore: async (id) => {
      try {
        remember(await invoke<Session>('session_restore', { id }));
        await get().loadArchived();
        await get().refresh();
      } catch (e) {
        fail(e);
      }
    },
    remove: async (id) => {
      try {
        await invoke('session_delete', { id });
        await get().deleted(id);
        return true;
      } catch (e) {
        fail(e);
        return false;
      }
    },
    deleted: async (id) => {
      get().forgetSessions([id]);
      useChatStore.getState().forget([id]);
      const route = parseRoute(location.hash);
      if (route.name === 'session' && route.id === id) navigate({ name: 'home' });
      await reloadAll();
    },
    exportMarkdown: async (session) => {
      try {
        const name = `${shownTitle(session.title).replace(/[/\\]/g, '_')}.md`;
        set({ notice: null });
        const chosen = await fileDialog('save', { defaultPath: name, filters: [{ name: 'Markdown', extensions: ['md'] }] });
        if (chosen.kind === 'unavailable') {
          // A browser page has no save dialog of ours, but it can download.
          const doc = await invoke<string>('session_export_markdown', { id: session.id });
          browserDownload(name, new Blob([doc], { type: 'text/markdown;charset=utf-8' }));
          set({ notice: downloadedInstead(name) });
          return;
        }
        if (chosen.kind !== 'chosen') return;
        await invoke('session_export_to_file', { id: session.id, file_path: chosen.paths[0] });
      } catch (e) {
        fail(e);
      }
    },
    forgetSessions: (ids) => {
      const drop = new Set(ids);
      set((st) => {
        const known = { ...st.known };
        for (const id of drop) delete known[id];
        const byProject: Record<string, ProjectSessions> = {};
        for (const [p, v] of Object.entries(st.byProject)) byProject[p] = { ...v, sessions: v.sessions.filter((s) => !drop.has(s.id)) };
        return { known, byProject };
      });
    },
    clearError: () => set({ error: null, notice: null }),
  };
});
