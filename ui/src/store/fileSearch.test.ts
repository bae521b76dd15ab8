import { describe, expect, it, vi } from 'vitest';
import { useFakeIpc } from '../test-socket';
import { SEARCH_DELAY_MS, SEARCH_LIMIT, sortedResult, useFileSearchStore } from './fileSearch';
import type { SearchResult } from '../model/files';

const initial = useFileSearchStore.getState();
const result = (paths: string[], names: string[] = []): SearchResult => ({
  filenameMatches: names.map((p) => ({ path: p, name: p })),
  filenameMatchCount: names.length,
  contentGroups: paths.map((p) => ({ path: p, name: p, language: null, matches: [{ line: 1, startColumn: 1, endColumn: 2, preview: 'x', previewStartColumn: 1 }] })),
  contentMatchCount: paths.length,
  truncated: false,
});

describe('file search store', () => {
  const ipc = useFakeIpc(() => useFileSearchStore.setState(initial, true));
  const sent = () => ipc.socket().frames().filter((f) => f.cmd === 'project_file_search');

  it('asks once typing pauses, with the trimmed query and both limits', async () => {
    vi.useFakeTimers();
    try {
      const st = useFileSearchStore.getState();
      st.setQuery('/p', 'ma');
      st.setQuery('/p', ' main ');
      vi.advanceTimersByTime(SEARCH_DELAY_MS - 1);
      expect(sent()).toHaveLength(0);
      vi.advanceTimersByTime(1);
      expect(sent().map((f) => f.args)).toEqual([
        { request: { projectRoot: '/p', query: 'main', filenameLimit: SEARCH_LIMIT, contentLimit: SEARCH_LIMIT } },
      ]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['an older reply that comes last is dropped', { ok: true, result: result(['old.ts']) }],
    ['the refusal of a replaced search is dropped', { ok: false, error: 'SEARCH_SUPERSEDED: 搜索已被新的搜索取代' }],
  ])('%s', async (_name, olderReply) => {
    vi.useFakeTimers();
    try {
      const st = useFileSearchStore.getState();
      st.setQuery('/p', 'a');
      vi.advanceTimersByTime(SEARCH_DELAY_MS);
      st.setQuery('/p', 'ab');
      vi.advanceTimersByTime(SEARCH_DELAY_MS);
      const [older, newer] = sent();
      ipc.socket().receive({ id: newer.id, ok: true, result: result(['new.ts']) });
      ipc.socket().receive({ id: older.id, ...olderReply });
      await vi.runAllTimersAsync();
      const s = useFileSearchStore.getState();
      expect(s.result?.contentGroups.map((g) => g.path)).toEqual(['new.ts']);
      expect(s.shownQuery).toBe('ab');
      expect(s.error).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('an empty query clears the result and a pending search never goes out', async () => {
    vi.useFakeTimers();
    try {
      const st = useFileSearchStore.getState();
      st.setQuery('/p', 'x');
      st.setQuery('/p', '   ');
      vi.advanceTimersByTime(SEARCH_DELAY_MS * 2);
      expect(sent()).toHaveLength(0);
      expect(useFileSearchStore.getState().result).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows a real failure without its code', async () => {
    vi.useFakeTimers();
    try {
      useFileSearchStore.getState().setQuery('/p', 'x');
      vi.advanceTimersByTime(SEARCH_DELAY_MS);
      ipc.answerLast({ ok: false, error: 'Project root is not a directory' });
      await vi.runAllTimersAsync();
      expect(useFileSearchStore.getState().error).toBe('Project root is not a directory');
    } finally {
      vi.useRealTimers();
    }
  });

  it('sorts content groups by path', () => {
    expect(sortedResult(result(['src/b.ts', 'README.md', 'src/a.ts'])).contentGroups.map((g) => g.path)).toEqual([
      'README.md',
      'src/a.ts',
      'src/b.ts',
    ]);
  });
});
