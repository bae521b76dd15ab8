// KaTeX and mermaid are large and most answers need neither: each loads on first use, and the
// views that showed a placeholder render again once it has arrived.
type Katex = typeof import('katex').default;
type Mermaid = typeof import('mermaid').default;

let katex: Katex | null = null;
let katexLoading: Promise<void> | null = null;
let mermaid: Mermaid | null = null;
let mermaidLoading: Promise<Mermaid> | null = null;
let version = 0;
const listeners = new Set<() => void>();

function changed(): void {
  version += 1;
  for (const cb of [...listeners]) cb();
}

/** Bumped whenever a lazy library arrives: every render cache is renewed when it changes. */
export function lazyVersion(): number {
  return version;
}

export function onLazyLoaded(cb: () => void): () => void {
  listeners.add(cb);
  return () => listeners.delete(cb);
}

export function katexNow(): Katex | null {
  return katex;
}

export function loadKatex(): Promise<void> {
  katexLoading ??= Promise.all([import('katex'), import('katex/dist/katex.min.css')]).then(
    ([m]) => {
      katex = m.default;
      changed();
    },
    () => {
      katexLoading = null;
    },
  );
  return katexLoading;
}

export function loadMermaid(): Promise<Mermaid> {
  mermaidLoading ??= import('mermaid').then((m) => {
    mermaid = m.default;
    // Strict: no HTML labels, no click handlers, no scripts; the page's policy allows no iframe.
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: 'strict',
      htmlLabels: false,
      flowchart: { htmlLabels: false },
      theme: document.documentElement.dataset.theme === 'light' ? 'default' : 'dark',
    });
    return mermaid;
  });
  return mermaidLoading;
}
