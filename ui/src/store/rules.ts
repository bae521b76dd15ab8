// The user's rules: Markdown files in the global rules folder (~/.claude/rules) and in each
// project's .claude/rules, listed per scope with their enabled state, created from the native
// template, deleted, switched on and off. Every change the native side accepts already asks
// the sessions it touches to reload; only the rule editor, which writes the file itself, asks
// for that reload when it is closed after a save: with the project's root for a project rule,
// without a project for a global one (a global rule reaches every session). Errors are shown
// as the native side sent them.
//
// A project rule is memory the agent loads into a conversation's first message: switched off,
// it stops reaching new conversations, but a conversation that already holds it sends it again
// with every request. The store counts the chosen project's sessions that hold a conversation,
// so the window can say so beside a switched-off rule.
import { create } from 'zustand';
import { invoke, renderError } from '../ipc';
import type { Message, SessionPage } from '../chat/types';

export type RuleScope = 'global' | 'project';

export interface RuleEntry {
  name: string;
  path: string;
  scope: RuleScope;
  enabled: boolean;
  exists: boolean;
  modifiedAt: string | null;
}

export interface RuleEditor {
  entry: RuleEntry;
  /** The project the rule belongs to; null for a global rule. */
  projectPath: string | null;
  text: string;
  /** The text as last read or written. */
  stored: string;
  loading: boolean;
  saving: boolean;
  /** A save succeeded since the editor was opened. */
  savedOnce: boolean;
  error: string | null;
}

export interface RulesState {
  /** The project whose rules the project list shows. */
  projectPath: string | null;
  lists: Record<RuleScope, RuleEntry[]>;
  loaded: Record<RuleScope, boolean>;
  /** The scope a change is under way in. */
  busy: RuleScope | null;
  errors: Record<RuleScope, string | null>;
  editor: RuleEditor | null;
  /** The chosen project's sessions that hold a conversation; null while unknown. */
  historySessions: number | null;
  load: (scope: RuleScope) => Promise<void>;
  selectProject: (path: string | null) => Promise<void>;
  create: (scope: RuleScope, name: string) => Promise<RuleEntry | null>;
  remove: (scope: RuleScope, name: string) => Promise<void>;
  setEnabled: (scope: RuleScope, name: string, enabled: boolean) => Promise<void>;
  openEditor: (entry: RuleEntry) => Promise<void>;
  editText: (text: string) => void;
  saveEditor: () => Promise<void>;
  closeEditor: () => Promise<void>;
}

/**
 * The scope's arguments: a global rule never carries a project path (it would narrow the
 * reload to that project), a project rule always does.
 */
export function scopeArgs(scope: RuleScope, projectPath: string | null): { scope: RuleScope; project_path?: string } {
  return scope === 'project' && projectPath !== null ? { scope, project_path: projectPath } : { scope };
}

/** The reload request of a closed editor: the project's root for a project rule, none for a global one. */
export function editorReloadArgs(editor: Pick<RuleEditor, 'entry' | 'projectPath'>): { project_path?: string } {
  return editor.entry.scope === 'project' && editor.projectPath !== null ? { project_path: editor.projectPath } : {};
}

/** "2026-03-01 08:15" in the viewer's time zone; "" for none or an unreadable text. */
export function modifiedText(at: string | null): string {
  if (at === null) return '';
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return '';
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

const NONE: Record<RuleScope, null> = { global: null, project: null };

/** How many sessions of a project a list reads when it counts those with a conversation. */
export const HISTORY_SESSION_LIMIT = 200;

/** The project's sessions (up to the limit) with at least one saved message. */
export async function countSessionsWithHistory(projectPath: string): Promise<number> {
  const page = await invoke<SessionPage>('session_list_paginated', { project_path: projectPath, limit: HISTORY_SESSION_LIMIT, offset: 0 });
  const held = await Promise.all(page.sessions.map(async (s) => (await invoke<Message[]>('chat_history', { session_id: s.id })).length > 0));
  return held.filter(Boolean).length;
}

export const useRulesStore = create<RulesState>()((set, get) => {
  const setError = (scope: RuleScope, error: string | null) => set({ errors: { ...get().errors, [scope]: error } });
  const setEditor = (patch: Partial<RuleEditor>) => {
    const editor = get().editor;
    if (editor) set({ editor: { ...editor, ...patch } });
  };
  // One change of a scope's rules, then its list again (also after a refusal: the folder may
  // have changed meanwhile).
  const change = async <T>(scope: RuleScope, work: () => Promise<T>): Promise<T | null> => {
    set({ busy: scope });
    setError(scope, null);
    let out: T | null = null;
    try {
      out = await work();
    } catch (e) {
      setError(scope, renderError(e));
    }
    const error = get().errors[scope];
    await get().load(scope);
    // A refusal stays shown over the listing that followed it.
    if (error !== null) setError(scope, error);
    set({ busy: null });
    return out;
  };
  // A count that fails leaves the notice out: nothing can be said for sure.
  const countHistory = async () => {
    const projectPath = get().projectPath;
    if (projectPath === null) return;
    let count: number | null = null;
    try {
      count = await countSessionsWithHistory(projectPath);
    } catch {
      count = null;
    }
    if (get().projectPath === projectPath) set({ historySessions: count });
  };
  return {
    projectPath: null,
    lists: { global: [], project: [] },
    loaded: { global: false, project: false },
    busy: null,
    errors: NONE,
    editor: null,
    historySessions: null,
    load: async (scope) => {
      const projectPath = get().projectPath;
      if (scope === 'project' && projectPath === null) {
        set({ lists: { ...get().lists, project: [] }, loaded: { ...get().loaded, project: false } });
        return;
      }
      try {
        const list = await invoke<RuleEntry[]>('rules_list', { scope, project_path: scope === 'project' ? projectPath : null });
        // The project may have been switched while its list was read.
        if (scope === 'project' && get().projectPath !== projectPath) return;
        set({ lists: { ...get().lists, [scope]: list }, loaded: { ...get().loaded, [scope]: true } });
        setError(scope, null);
        // Counted afresh for every listing with a switched-off rule: conversations begin meanwhile.
        if (scope === 'project' && list.some((r) => r.exists && !r.enabled)) void countHistory();
      } catch (e) {
        setError(scope, renderError(e));
      }
    },
    selectProject: async (path) => {
      set({ projectPath: path, lists: { ...get().lists, project: [] }, loaded: { ...get().loaded, project: false }, historySessions: null });
      setError('project', null);
      await get().load('project');
    },
    create: (scope, name) =>
      change(scope, () => invoke<RuleEntry>('rules_create', { ...scopeArgs(scope, get().projectPath), name })),
    remove: async (scope, name) => {
      await change(scope, () => invoke('rules_delete', { ...scopeArgs(scope, get().projectPath), name }));
    },
    setEnabled: async (scope, name, enabled) => {
      await change(scope, () => invoke('rules_set_enabled', { ...scopeArgs(scope, get().projectPath), name, enabled }));
    },
    openEditor: async (entry) => {
      const projectPath = entry.scope === 'project' ? get().projectPath : null;
      set({
        editor: { entry, projectPath, text: '', stored: '', loading: true, saving: false, savedOnce: false, error: null },
      });
      try {
        const text = await invoke<string>('file_read', { path: entry.path });
        if (get().editor?.entry.path === entry.path) setEditor({ text, stored: text, loading: false });
      } catch (e) {
        if (get().editor?.entry.path === entry.path) setEditor({ loading: false, error: renderError(e) });
      }
    },
    editText: (text) => setEditor({ text }),
    saveEditor: async () => {
      const editor = get().editor;
      if (!editor || editor.loading || editor.saving) return;
      const text = editor.text;
      setEditor({ saving: true, error: null });
      try {
        await invoke('file_write', { path: editor.entry.path, content: text });
        setEditor({ saving: false, stored: text, savedOnce: true });
      } catch (e) {
        setEditor({ saving: false, error: renderError(e) });
      }
    },
    closeEditor: async () => {
      const editor = get().editor;
      if (!editor) return;
      set({ editor: null });
      const scope = editor.entry.scope;
      if (!editor.savedOnce) return;
      try {
        await invoke('rules_reload_notify', editorReloadArgs(editor));
      } catch (e) {
        setError(scope, renderError(e));
      }
      // The modification time changed.
      await get().load(scope);
    },
  };
});
