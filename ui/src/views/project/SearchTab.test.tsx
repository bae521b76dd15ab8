// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { SearchTab } from './SearchTab';
import { useFakeIpc } from '../../test-socket';
import { useFileSearchStore } from '../../store/fileSearch';
import type { SearchResult } from '../files/types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const initial = useFileSearchStore.getState();
let host: HTMLDivElement;
let root: Root;

const show = (result: SearchResult) => {
  act(() => useFileSearchStore.setState({ root: '/p', query: 'e', shownQuery: 'e', searching: false, result, error: null }));
  act(() => root.render(<SearchTab projectPath="/p" sessionId={null} />));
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
  beforeEach(() => {
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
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
    const previews = [...host.querySelectorAll('.search-preview')];
    expect(previews.map((p) => p.textContent)).toEqual(['…abcdeX', 'xye']);
    expect(previews.map((p) => p.querySelector('mark')?.textContent)).toEqual(['d', 'e']);
    expect(host.querySelector('[data-testid="search-truncated"]')).toBeNull();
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
    expect(host.querySelector('[data-testid="search-status"]')?.textContent).toBe('9000 个结果');
    expect(host.querySelector('[data-testid="search-truncated"]')?.textContent).toBe('结果过多，仅显示前 3 条');
  });
});
