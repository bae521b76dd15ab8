import { describe, expect, it, vi } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { PICKER_DELAY_MS, PICKER_PAGE, filesOf, hasMore, useFilePickerStore } from './filePicker';
import type { TreeNode } from '../model/files';

const initial = useFilePickerStore.getState();
const node = (path: string, kind: TreeNode['kind'], children: TreeNode[] | null = null): TreeNode => ({
  path,
  name: path.slice(path.lastIndexOf('/') + 1),
  kind,
  sizeBytes: null,
  modifiedAt: null,
  language: null,
  writable: true,
  children,
  hasMoreChildren: null,
});
const names = (n: number, from = 0) => Array.from({ length: n }, (_, i) => ({ path: `src/f${from + i}.ts`, name: `f${from + i}.ts` }));
const found = (files: { path: string; name: string }[], count = files.length) => ({
  filenameMatches: files,
  filenameMatchCount: count,
  contentGroups: [],
  contentMatchCount: 0,
  truncated: false,
});

describe('file picker store', () => {
  const ipc = useFakeIpc(() => {
    useFilePickerStore.getState().close();
    useFilePickerStore.setState(initial, true);
  });
  const sent = (cmd?: string) =>
    ipc
      .socket()
      .frames()
      .filter((f) => f.cmd !== 'diagnostics_report_error' && (cmd === undefined || f.cmd === cmd));
  const answer = (id: number, reply: object) => ipc.socket().receive({ id, ...reply });

  it('lists the files of the first two levels, folders left out', () => {
    expect(filesOf([node('src', 'directory', [node('src/a.ts', 'text'), node('src/lib', 'directory', [])]), node('README.md', 'text'), node('logo.png', 'binary')])).toEqual([
      { path: 'src/a.ts', name: 'a.ts' },
      { path: 'README.md', name: 'README.md' },
      { path: 'logo.png', name: 'logo.png' },
    ]);
  });

  it('with nothing typed asks for the listing, with a query for names only, 12 more on each request for more', async () => {
    vi.useFakeTimers();
    try {
      const st = useFilePickerStore.getState();
      st.search('/p', '');
      vi.advanceTimersByTime(PICKER_DELAY_MS);
      expect(sent()[0]).toMatchObject({
        cmd: 'project_file_list',
        args: { request: { projectRoot: '/p', includeHidden: false, excludeCommonDirectories: true, depth: 2 } },
      });
      answer(sent()[0].id, { ok: true, result: [node('README.md', 'text')] });
      await vi.runAllTimersAsync();
      expect(useFilePickerStore.getState().files).toEqual([{ path: 'README.md', name: 'README.md' }]);
      expect(hasMore(useFilePickerStore.getState())).toBe(false);

      st.search('/p', ' ma ');
      st.search('/p', ' ma ');
      vi.advanceTimersByTime(PICKER_DELAY_MS);
      const [first] = sent('project_file_search');
      expect(sent('project_file_search')).toHaveLength(1);
      expect(first.args).toEqual({ request: { projectRoot: '/p', query: 'ma', filenameLimit: PICKER_PAGE, contentLimit: 0, includeHidden: false } });
      answer(first.id, { ok: true, result: found(names(12), 13) });
      await vi.runAllTimersAsync();
      expect(useFilePickerStore.getState().files).toHaveLength(12);
      expect(hasMore(useFilePickerStore.getState())).toBe(true);

      useFilePickerStore.getState().more();
      vi.advanceTimersByTime(0);
      const second = sent('project_file_search')[1];
      expect((second.args.request as { filenameLimit: number }).filenameLimit).toBe(2 * PICKER_PAGE);
      answer(second.id, { ok: true, result: found(names(20), 20) });
      await vi.runAllTimersAsync();
      const s = useFilePickerStore.getState();
      expect(s.files).toHaveLength(20);
      expect(hasMore(s)).toBe(false);
      useFilePickerStore.getState().more();
      vi.advanceTimersByTime(PICKER_DELAY_MS);
      expect(sent('project_file_search')).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['an older reply that comes last is dropped', { ok: true, result: found(names(1, 100)) }],
    ['the refusal of a replaced search is dropped', { ok: false, error: 'SEARCH_SUPERSEDED: 搜索已被新的搜索取代' }],
  ])('%s', async (_name, olderReply) => {
    vi.useFakeTimers();
    try {
      const st = useFilePickerStore.getState();
      st.search('/p', 'a');
      vi.advanceTimersByTime(PICKER_DELAY_MS);
      st.search('/p', 'ab');
      vi.advanceTimersByTime(PICKER_DELAY_MS);
      const [older, newer] = sent('project_file_search');
      answer(newer.id, { ok: true, result: found(names(1)) });
      await vi.runAllTimersAsync();
      answer(older.id, olderReply);
      await vi.runAllTimersAsync();
      const s = useFilePickerStore.getState();
      expect(s.query).toBe('ab');
      expect(s.files).toEqual(names(1));
      expect(s.error).toBeNull();
      expect(s.loading).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a reply that comes after the picker closed is dropped', async () => {
    useFilePickerStore.getState().search('/p', 'x');
    await new Promise((r) => setTimeout(r, PICKER_DELAY_MS + 10));
    const [f] = sent('project_file_search');
    useFilePickerStore.getState().close();
    answer(f.id, { ok: true, result: found(names(3)) });
    await flush();
    expect(useFilePickerStore.getState()).toMatchObject({ root: null, files: [], loading: false });
  });

  it('shows a refusal as its text', async () => {
    useFilePickerStore.getState().search('/gone', 'x');
    await new Promise((r) => setTimeout(r, PICKER_DELAY_MS + 10));
    answer(sent('project_file_search')[0].id, { ok: false, error: 'No such file or directory' });
    await flush();
    expect(useFilePickerStore.getState()).toMatchObject({ error: 'No such file or directory', files: [], loading: false });
  });
});
