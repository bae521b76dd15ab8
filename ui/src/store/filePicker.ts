// The composer's file picker: project files by name, for the word after "@". With nothing typed
// it offers the files of the project's first two levels; with a query it searches names only,
// 12 at first and 12 more each time the user asks. Only the reply to the latest request counts:
// older replies, and the native side's refusal of a search that a newer one replaced, are dropped.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { shownError } from '../chat/errors';
import { isSupersededSearch, searchProject } from './fileSearch';
import type { FilenameMatch, TreeNode } from '../model/files';

export const PICKER_PAGE = 12;
/** Typing pauses this long before a search goes out: short, since only names are searched. */
export const PICKER_DELAY_MS = 120;

export interface FilePickerState {
  root: string | null;
  /** The trimmed query the list answers (or will, once the pending request is back). */
  query: string;
  limit: number;
  files: FilenameMatch[];
  /** `filenameMatchCount` of the search; null for the plain listing of an empty query. */
  matchCount: number | null;
  loading: boolean;
  error: string | null;
  /** Shows the files for `query` under `root`, after the typing pause. */
  search: (root: string, query: string) => void;
  /** The next page of names. */
  more: () => void;
  close: () => void;
}

/** The files of a listing, folders left out, in the listing's order. */
export function filesOf(nodes: readonly TreeNode[]): FilenameMatch[] {
  const out: FilenameMatch[] = [];
  const walk = (list: readonly TreeNode[]) => {
    for (const n of list) {
      if (n.kind === 'directory') walk(n.children ?? []);
      else out.push(n.rawPath === undefined ? { path: n.path, name: n.name } : { path: n.path, rawPath: n.rawPath, name: n.name });
    }
  };
  walk(nodes);
  return out;
}

/** Whether the search found more names than the list holds. */
export function hasMore(s: Pick<FilePickerState, 'files' | 'matchCount'>): boolean {
  return s.matchCount !== null && s.files.length < s.matchCount;
}

let timer: ReturnType<typeof setTimeout> | null = null;
let seq = 0;
/** The project and query the list is for, while the picker is open. */
let asked: string | null = null;

const closed = { root: null, query: '', limit: PICKER_PAGE, files: [], matchCount: null, loading: false, error: null };

export const useFilePickerStore = create<FilePickerState>((set, get) => {
  const run = async (): Promise<void> => {
    timer = null;
    const { root, query, limit } = get();
    if (root === null) return;
    const n = ++seq;
    set({ loading: true });
    try {
      if (query === '') {
        const nodes = await invoke<TreeNode[]>('project_file_list', {
          request: { projectRoot: root, includeHidden: false, excludeCommonDirectories: true, depth: 2 },
        });
        if (n !== seq) return;
        set({ files: filesOf(nodes), matchCount: null, loading: false, error: null });
      } else {
        const reply = await searchProject(root, query, { filenameLimit: limit, contentLimit: 0, includeHidden: false });
        if (n !== seq) return;
        set({ files: reply.filenameMatches, matchCount: reply.filenameMatchCount, loading: false, error: null });
      }
    } catch (e) {
      if (n !== seq || isSupersededSearch(e)) return;
      set({ files: [], matchCount: null, loading: false, error: shownError(e) });
    }
  };
  const schedule = (delay: number) => {
    if (timer !== null) clearTimeout(timer);
    // A reply to what was asked before this is no longer wanted, even if it comes back first.
    seq += 1;
    set({ loading: true });
    timer = setTimeout(() => void run(), delay);
  };
  return {
    ...closed,
    search: (root, query) => {
      const q = query.trim();
      const key = JSON.stringify([root, q]);
      if (asked === key) return;
      asked = key;
      // Another project's files never show under this one's query.
      if (get().root !== root) set({ files: [], matchCount: null, error: null });
      set({ root, query: q, limit: PICKER_PAGE });
      schedule(PICKER_DELAY_MS);
    },
    more: () => {
      const s = get();
      if (s.root === null || !hasMore(s)) return;
      set({ limit: s.limit + PICKER_PAGE });
      schedule(0);
    },
    close: () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      seq += 1;
      asked = null;
      set(closed);
    },
  };
});
