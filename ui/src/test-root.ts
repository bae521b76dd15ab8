// A React root on a fresh element of a jsdom page for each test, for tests of views.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach } from 'vitest';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface TestRoot {
  host: HTMLDivElement;
  root: Root;
  render: (node: ReactNode) => void;
}

/** Sets up (and tears down) a root per test of the calling file; read its fields inside a test. */
export function useTestRoot(): TestRoot {
  const t = {
    render: (node: ReactNode) => act(() => t.root.render(node)),
  } as TestRoot;
  beforeEach(() => {
    t.host = document.createElement('div');
    document.body.appendChild(t.host);
    t.root = createRoot(t.host);
  });
  afterEach(() => {
    act(() => t.root.unmount());
    t.host.remove();
  });
  return t;
}

/** A copy of `el` with every fence piece (a block of its lines) replaced by what it holds. */
export function withoutPieces(el: Element): Element {
  const copy = el.cloneNode(true) as Element;
  for (const piece of [...copy.querySelectorAll('.code-piece')]) piece.replaceWith(...piece.childNodes);
  copy.normalize();
  return copy;
}

/**
 * What `el` shows, as runs of text with the classes around them (fence pieces left out): two
 * elements that colour the same text alike have the same runs, however their spans are cut.
 */
export function colourRuns(el: Element): [string, string][] {
  const runs: [string, string][] = [];
  const walk = (node: Node, classes: string) => {
    if (node.nodeType === 3) {
      const text = node.textContent ?? '';
      const last = runs[runs.length - 1];
      if (last && last[0] === classes) last[1] += text;
      else if (text !== '') runs.push([classes, text]);
      return;
    }
    const e = node as Element;
    const own = e.classList?.contains('code-piece') ? '' : (e.getAttribute?.('class') ?? '');
    for (const child of node.childNodes) walk(child, own ? `${classes}/${own}` : classes);
  };
  for (const child of el.childNodes) walk(child, '');
  return runs;
}
