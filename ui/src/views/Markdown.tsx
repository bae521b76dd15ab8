// Agent Markdown in the page. A text is cut into blocks; closed blocks render once (memoised,
// their HTML cached by source), only the open tail of a streaming answer renders per frame.
// Diagrams render after mount, in place of their source, once mermaid has loaded.
import { memo, useEffect, useReducer, useRef } from 'react';
import { extendBlocks, renderCached, renderMarkdown, sanitizeSvg, type Block } from '../render/markdown';
import { lazyVersion, loadMermaid, onLazyLoaded } from '../render/lazy';
import { invoke } from '../ipc';

let diagramCount = 0;

async function renderDiagrams(root: HTMLElement): Promise<void> {
  const pending = [...root.querySelectorAll<HTMLElement>('.mermaid-pending')];
  if (pending.length === 0) return;
  for (const el of pending) el.classList.remove('mermaid-pending');
  let mermaid;
  try {
    mermaid = await loadMermaid();
  } catch {
    return;
  }
  for (const el of pending) {
    const src = el.textContent ?? '';
    try {
      const { svg } = await mermaid.render(`mermaid-${++diagramCount}`, src);
      el.innerHTML = sanitizeSvg(svg);
      el.classList.add('mermaid-done');
    } catch {
      el.classList.add('mermaid-failed');
      el.setAttribute('data-note', '图表无法渲染');
    }
  }
}

const MarkdownBlock = memo(function MarkdownBlock({ src, open }: { src: string; open: boolean; version: number }) {
  const ref = useRef<HTMLDivElement>(null);
  const html = open ? renderMarkdown(src, { heavy: false }) : renderCached(src);
  useEffect(() => {
    if (!open && ref.current) void renderDiagrams(ref.current);
  }, [html, open]);
  return <div ref={ref} className="md-block" dangerouslySetInnerHTML={{ __html: html }} />;
});

function useLazyVersion(): number {
  const [, bump] = useReducer((x: number) => x + 1, 0);
  useEffect(() => onLazyLoaded(bump), []);
  return lazyVersion();
}

/** Links open in the user's browser through the native side; the page never navigates. */
export function onMarkdownClick(e: React.MouseEvent): void {
  const a = (e.target as HTMLElement).closest('a');
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute('href');
  if (href && /^(https?:|mailto:)/i.test(href)) invoke('plugin:opener|open_url', { url: href }).catch(() => undefined);
}

export function Markdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const version = useLazyVersion();
  const held = useRef<{ text: string; blocks: Block[] } | null>(null);
  const blocks = held.current?.text === text ? held.current.blocks : extendBlocks(held.current, text);
  held.current = { text, blocks };
  return (
    <div className="markdown" onClick={onMarkdownClick}>
      {blocks.map((b, i) => (
        <MarkdownBlock key={b.start} src={b.text} open={streaming && i === blocks.length - 1} version={version} />
      ))}
    </div>
  );
}
