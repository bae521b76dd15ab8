// The project search panel: names and contents, asked 180 ms after the user stops typing.
// Only the reply to the latest query is shown; replies to older ones (and the native side's
// refusal of a search that a newer one replaced) are dropped.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { errorCode, shownError } from '../chat/errors';
import type { SearchResult } from '../model/files';

export const SEARCH_DELAY_MS = 180;
export const SEARCH_LIMIT = 200;

export interface FileSearchState {
  root: string | null;
  query: string;
  /** The trimmed query the shown result answers. */
  shownQuery: string;
  searching: boolean;
  result: SearchResult | null;
  error: string | null;
  setQuery: (root: string, query: string) => void;
  /** Runs the pending query now (Enter). */
  flush: () => Promise<void>;
}

/** Content groups in path order, so a result reads the same on every search. */
export function sortedResult(r: SearchResult): SearchResult {
  const groups = [...r.contentGroups].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  return { ...r, contentGroups: groups };
}

export interface SearchLimits {
  filenameLimit: number;
  contentLimit: number;
  includeHidden?: boolean;
}

/** One `project_file_search` call, as the search panel and the composer's file picker make it. */
export function searchProject(root: string, query: string, limits: SearchLimits): Promise<SearchResult> {
  return invoke<SearchResult>('project_file_search', { request: { projectRoot: root, query, ...limits } });
}

/** The native side's answer to a search that a newer one of the same kind replaced. */
export function isSupersededSearch(error: unknown): boolean {
  return errorCode(String(error)) === 'SEARCH_SUPERSEDED';
}

let timer: ReturnType<typeof setTimeout> | null = null;
let seq = 0;

export const useFileSearchStore = create<FileSearchState>((set, get) => {
  const run = async (): Promise<void> => {
    timer = null;
    const { root, query } = get();
    const q = query.trim();
    const n = ++seq;
    if (root === null || q === '') {
      set({ searching: false, result: null, error: null, shownQuery: '' });
      return;
    }
    set({ searching: true });
    try {
      const reply = await searchProject(root, q, { filenameLimit: SEARCH_LIMIT, contentLimit: SEARCH_LIMIT });
      if (n !== seq) return;
      set({ searching: false, result: sortedResult(reply), error: null, shownQuery: q });
    } catch (e) {
      if (n !== seq || isSupersededSearch(e)) return;
      set({ searching: false, result: null, error: shownError(e), shownQuery: q });
    }
  };
  return {
    root: null,
    query: '',
    shownQuery: '',
    searching: false,
    result: null,
    error: null,
    setQuery: (root, query) => {
      if (timer !== null) clearTimeout(timer);
      if (root !== get().root) set({ result: null, error: null, shownQuery: '' });
      set({ root, query });
      if (query.trim() === '') {
        seq += 1;
        timer = null;
        set({ searching: false, result: null, error: null, shownQuery: '' });
        return;
      }
      timer = setTimeout(() => void run(), SEARCH_DELAY_MS);
    },
    flush: async () => {
      if (timer !== null) clearTimeout(timer);
      await run();
    },
  };
});
