// Agent Markdown in the page. A text is cut into blocks; closed blocks render once (memoised,
// their HTML cached by source), only the open tail of a streaming answer renders per frame.
// Diagrams render after mount, in place of their source, once mermaid has loaded.
import { memo, useEffect, useReducer, useRef } from 'react';
import { cachedHtml, extendBlocks, renderCached, renderMarkdown, sanitizeSvg, type Block } from '../render/markdown';
import { lazyVersion, loadMermaid, onLazyLoaded } from '../render/lazy';
import { invoke } from '../ipc';
import { onChatLinkClick, onChatLinkMenu } from './files/chatLinks';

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

// A long answer opened cold (hundreds of blocks) is rendered a slice at a time: blocks that do
// not fit in one task's budget show their source text and are rendered in the next frames.
// New blocks count too, rendered or cached: putting their HTML into the page is work as well.
const SLICE_MS = 8;
const SLICE_BLOCKS = 120;
const SLICE_FREE_BLOCKS = 24;
const WAKE_PER_FRAME = 60;
let sliceEnd = 0;
let sliceBlocks = 0;
const sleeping: (() => void)[] = [];
let wakeScheduled = false;

function mayShow(cached: boolean): boolean {
  const now = performance.now();
  if (sliceEnd === 0) {
    sliceEnd = now + SLICE_MS;
    sliceBlocks = 0;
    setTimeout(() => {
      sliceEnd = 0;
    }, 0);
  }
  sliceBlocks += 1;
  // A short answer is always shown whole; only a long one is spread over frames.
  return sliceBlocks <= SLICE_FREE_BLOCKS || (sliceBlocks <= SLICE_BLOCKS && (cached || now < sliceEnd));
}

function sleepUntilNextFrame(wake: () => void): () => void {
  sleeping.push(wake);
  if (!wakeScheduled) {
    wakeScheduled = true;
    requestAnimationFrame(function frame() {
      for (const w of sleeping.splice(0, WAKE_PER_FRAME)) w();
      if (sleeping.length > 0) requestAnimationFrame(frame);
      else wakeScheduled = false;
    });
  }
  return () => {
    const i = sleeping.indexOf(wake);
    if (i >= 0) sleeping.splice(i, 1);
  };
}

const MarkdownBlock = memo(function MarkdownBlock({ src, open }: { src: string; open: boolean; version: number }) {
  const ref = useRef<HTMLDivElement>(null);
  const [woken, wake] = useReducer((x: number) => x + 1, 0);
  const shown = useRef<string | null>(null);
  let html: string | null;
  if (open) html = renderMarkdown(src, { heavy: false });
  else {
    const cached = cachedHtml(src);
    if (cached !== undefined && cached === shown.current) html = cached;
    else html = mayShow(cached !== undefined) ? (cached ?? renderCached(src)) : null;
  }
  shown.current = html;
  useEffect(() => {
    if (html === null) return sleepUntilNextFrame(wake);
    if (!open && ref.current) void renderDiagrams(ref.current);
    return undefined;
  }, [html, open, woken]);
  if (html === null) return <div className="md-block md-block--raw">{src}</div>;
  return <div ref={ref} className="md-block" dangerouslySetInnerHTML={{ __html: html }} />;
});

function useLazyVersion(): number {
  const [, bump] = useReducer((x: number) => x + 1, 0);
  useEffect(() => onLazyLoaded(bump), []);
  return lazyVersion();
}

/** Links open in the user's browser through the native side; the page never navigates. */
export function onMarkdownClick(e: React.MouseEvent): void {
  if (onChatLinkClick(e)) return;
  const a = (e.target as HTMLElement).closest('a');
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute('href');
  if (href && /^(https?:|mailto:)/i.test(href)) invoke('plugin:opener|open_url', { url: href }).catch(() => undefined);
}

// A long answer's closed blocks are grouped in chunks that the browser lays out on their own
// and skips while off screen, so a growing answer costs the same per frame at any length.
const CHUNK = 40;

const MarkdownChunk = memo(
  function MarkdownChunk({ blocks, version }: { blocks: readonly Block[]; version: number }) {
    return (
      <div className="md-chunk">
        {blocks.map((b) => (
          <MarkdownBlock key={b.start} src={b.text} open={false} version={version} />
        ))}
      </div>
    );
  },
  (a, b) =>
    a.version === b.version &&
    a.blocks.length === b.blocks.length &&
    a.blocks[0] === b.blocks[0] &&
    a.blocks[a.blocks.length - 1] === b.blocks[b.blocks.length - 1],
);

export function Markdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const version = useLazyVersion();
  const held = useRef<{ text: string; blocks: Block[] } | null>(null);
  const blocks = held.current?.text === text ? held.current.blocks : extendBlocks(held.current, text);
  held.current = { text, blocks };
  // Whole chunks of closed blocks; the open tail and the blocks after the last chunk stay single.
  const chunked = Math.max(0, Math.floor((blocks.length - 1) / CHUNK)) * CHUNK;
  const chunks: Block[][] = [];
  for (let i = 0; i < chunked; i += CHUNK) chunks.push(blocks.slice(i, i + CHUNK));
  return (
    <div className="markdown" onClick={onMarkdownClick} onContextMenu={(e) => void onChatLinkMenu(e)}>
      {chunks.map((c) => (
        <MarkdownChunk key={`c${c[0].start}`} blocks={c} version={version} />
      ))}
      {blocks.slice(chunked).map((b, i) => (
        <MarkdownBlock key={b.start} src={b.text} open={streaming && chunked + i === blocks.length - 1} version={version} />
      ))}
    </div>
  );
}
