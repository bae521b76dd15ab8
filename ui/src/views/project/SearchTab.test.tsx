// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { SearchTab } from './SearchTab';
import { useFakeIpc } from '../../test-socket';
import { useTestRoot } from '../../test-root';
import { useFileSearchStore } from '../../store/fileSearch';
import { useFilesStore } from '../../store/files';
import type { SearchResult } from '../../model/files';

const initial = useFileSearchStore.getState();
const initialFiles = useFilesStore.getState();
const t = useTestRoot();

const show = (result: SearchResult) => {
  act(() => useFileSearchStore.setState({ root: '/p', query: 'e', shownQuery: 'e', searching: false, result, error: null }));
  t.render(<SearchTab projectPath="/p" sessionId={null} />);
};
const hit = (line: number, startColumn: number, preview: string, previewStartColumn = 1) => ({
  line,
  startColumn,
  endColumn: startColumn + 1,
  preview,
  previewStartColumn,
});

describe('the project search tab', () => {
  const ipc = useFakeIpc(() => {
    useFileSearchStore.setState(initial, true);
    useFilesStore.setState(initialFiles, true);
  });

  it('marks an occurrence inside a window of a long line, and whole lines from their start', () => {
    show({
      filenameMatches: [],
      filenameMatchCount: 0,
      contentGroups: [
        { path: 'a.min.js', name: 'a.min.js', language: 'javascript', matches: [hit(1, 5001, 'abcdeX', 4998)] },
        { path: 'b.txt', name: 'b.txt', language: 'text', matches: [hit(2, 3, 'xye')] },
      ],
      contentMatchCount: 2,
      truncated: false,
    });
    const previews = [...t.host.querySelectorAll('.search-preview')];
    expect(previews.map((p) => p.textContent)).toEqual(['…abcdeX', 'xye']);
    expect(previews.map((p) => p.querySelector('mark')?.textContent)).toEqual(['d', 'e']);
    expect(t.host.querySelector('[data-testid="search-truncated"]')).toBeNull();
  });

  it('says how many matches it shows when the reply was cut', () => {
    show({
      filenameMatches: [],
      filenameMatchCount: 0,
      contentGroups: [
        { path: 'a.txt', name: 'a.txt', language: 'text', matches: [hit(1, 1, 'e'), hit(2, 1, 'e')] },
        { path: 'b.txt', name: 'b.txt', language: 'text', matches: [hit(1, 1, 'e')] },
      ],
      contentMatchCount: 9000,
      truncated: true,
    });
    expect(t.host.querySelector('[data-testid="search-status"]')?.textContent).toBe('9000 个结果');
    expect(t.host.querySelector('[data-testid="search-truncated"]')?.textContent).toBe('结果过多，仅显示前 3 条');
  });

  it('opens a hit whose name is not UTF-8 by its rawPath, and others by their path', () => {
    // The files tab already holds the project, so opening reads at once.
    act(() => useFilesStore.setState({ root: '/p' }));
    show({
      filenameMatches: [{ path: 'n\uFFFD.txt', rawPath: 'bv8udHh0', name: 'n\uFFFD.txt' }],
      filenameMatchCount: 1,
      contentGroups: [
        { path: 'c\uFFFD.txt', rawPath: 'Y/4udHh0', name: 'c\uFFFD.txt', language: 'text', matches: [hit(7, 1, 'e')] },
        { path: 'plain.txt', name: 'plain.txt', language: 'text', matches: [hit(2, 1, 'e')] },
      ],
      contentMatchCount: 2,
      truncated: false,
    });
    const reads = () => ipc.socket().frames().filter((f) => f.cmd === 'project_file_read').map((f) => f.args);
    const click = (el: Element | null | undefined) => act(() => (el as HTMLElement).click());
    click(t.host.querySelector('[data-testid="search-name-hit"]'));
    const groups = t.host.querySelectorAll('[data-testid="search-content-group"]');
    click(groups[0].querySelector('.search-preview')?.closest('button'));
    click(groups[1].querySelector('.search-file-head'));
    expect(reads()).toEqual([
      { project_root: '/p', path: 'n\uFFFD.txt', raw_path: 'bv8udHh0' },
      { project_root: '/p', path: 'c\uFFFD.txt', raw_path: 'Y/4udHh0' },
      { project_root: '/p', path: 'plain.txt' },
    ]);
    expect(useFilesStore.getState().tabs.find((f) => f.path === 'c\uFFFD.txt')?.line).toBe(7);
  });
});
