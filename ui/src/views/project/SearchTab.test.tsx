// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { SearchTab } from './SearchTab';
import { useFakeIpc } from '../../test-socket';
import { useTestRoot } from '../../test-root';
import { useFileSearchStore } from '../../store/fileSearch';
import type { SearchResult } from '../files/types';

const initial = useFileSearchStore.getState();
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
  useFakeIpc(() => useFileSearchStore.setState(initial, true));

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
});
