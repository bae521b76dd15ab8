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
