// Agent Markdown in the page. A text is cut into blocks; closed blocks render once (memoised,
// their HTML cached by source), only the open tail of a streaming answer renders per frame.
// Diagrams render after mount, in place of their source, once mermaid has loaded.
import { memo, useEffect, useReducer, useRef } from 'react';
import { cachedHtml, extendBlocks, isSafeHref, regrowBlocks, renderCached, renderMarkdown, sanitizeSvg, splitBlocks, type Block } from '../render/markdown';
import { lazyVersion, loadMermaid, onLazyLoaded } from '../render/lazy';
import { colourPending } from '../render/highlight';
import { PIECE_CLASS, PIECE_LINES } from '../render/codePieces';
import { openUrl } from '../store/desktop';
import { onChatLinkClick, onChatLinkMenu } from './files/chatLinks';
import { StreamText, type AnswerText } from '../chat/streamText';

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
// not fit in one task's share show their source text and are rendered in the next frames. The
// share is counted in characters, since putting HTML into the page costs by its length whether
// it was rendered now or taken from the cache; within it, rendering stops once the time is up.
const SLICE_MS = 6;
const SLICE_FREE_CHARS = 12_000;
const SLICE_MAX_CHARS = 24_000;
const WAKE_PER_FRAME = 24;
let sliceEnd = 0;
let sliceChars = 0;
const sleeping: (() => void)[] = [];
let wakeScheduled = false;

function mayShow(chars: number): boolean {
  const now = performance.now();
  if (sliceEnd === 0) {
    sliceEnd = now + SLICE_MS;
    sliceChars = 0;
    setTimeout(() => {
      sliceEnd = 0;
    }, 0);
  }
  // The first block of a task is always shown, however long: a block longer than a task's
  // share would otherwise wait for ever.
  const first = sliceChars === 0;
  sliceChars += chars;
  // A short answer is always shown whole; only a long one is spread over frames.
  return first || sliceChars <= SLICE_FREE_CHARS || (sliceChars <= SLICE_MAX_CHARS && now < sliceEnd);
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

// `now`: the block was on screen already as the open block of the answer; it takes its HTML at
// once. Its source as text would cost more to lay out than its HTML (a long fence is one long
// text then, laid out line by line, instead of pieces the browser skips while off screen).
const MarkdownBlock = memo(function MarkdownBlock({ src, now = false }: { src: string; version: number; now?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const [woken, wake] = useReducer((x: number) => x + 1, 0);
  const shown = useRef<string | null>(null);
  const cached = cachedHtml(src);
  let html: string | null;
  if (cached !== undefined && cached === shown.current) html = cached;
  else html = now || mayShow(cached?.length ?? src.length) ? (cached ?? renderCached(src)) : null;
  shown.current = html;
  useEffect(() => {
    if (html === null) return sleepUntilNextFrame(wake);
    if (ref.current) {
      colourPending(ref.current);
      void renderDiagrams(ref.current);
    }
    return undefined;
  }, [html, woken]);
  if (html === null) return <div className="md-block md-block--raw">{src}</div>;
  return <div ref={ref} className="md-block" dangerouslySetInnerHTML={{ __html: html }} />;
});

// The open fence of a streaming answer grows by lines: its closed lines are kept as text pieces
// that never change, so a long code block costs per frame what its newest lines cost. What it
// shows is what the Markdown renderer makes of an open fence (plain text; colours come when the
// fence is closed). Its pieces are cut as a closed fence's are (`codePieces`), a block of
// `PIECE_LINES` lines each.
const OPEN_FENCE = /^(`{3,}|~{3,})[ \t]*([A-Za-z0-9_+.#-]*)[ \t]*$/;

/** The tag and the content of a text that is one unclosed fence, or null when it is something else. */
export function openFence(src: string): { lang: string; content: string } | null {
  const nl = src.indexOf('\n');
  const m = OPEN_FENCE.exec(nl < 0 ? src : src.slice(0, nl));
  // The renderer turns these characters into others; such a text takes the renderer's way.
  if (!m || src.includes('\r') || src.includes('\0')) return null;
  return { lang: m[2].toLowerCase(), content: nl < 0 ? '' : src.slice(nl + 1) };
}

// Each piece is a block: the growing last piece is then all the browser lays out again.
const FencePiece = memo(function FencePiece({ text }: { text: string }) {
  return <span className={PIECE_CLASS}>{text}</span>;
});

function OpenFence({ lang, content }: { lang: string; content: string }) {
  const cuts = useRef<number[]>([]);
  let list = cuts.current;
  if (list.length > 0 && list[list.length - 1] > content.length) list = [];
  let from = list.length > 0 ? list[list.length - 1] : 0;
  for (;;) {
    // The end of the piece that starts at `from`, once its lines are all there and more follows.
    let at = from - 1;
    let lines = 0;
    while (lines < PIECE_LINES && (at = content.indexOf('\n', at + 1)) >= 0) lines++;
    if (lines < PIECE_LINES || at + 1 >= content.length) break;
    from = at + 1;
    list = [...list, from];
  }
  cuts.current = list;
  const pieces = [0, ...list].map((at, i) => <FencePiece key={at} text={content.slice(at, list[i] ?? content.length)} />);
  if (lang === 'mermaid')
    return (
      <div className="md-block">
        <div className="mermaid-block">
          <pre className="code">
            <code>{pieces}</code>
          </pre>
        </div>
      </div>
    );
  return (
    <div className="md-block">
      <div className="code-block">
        {lang !== '' && <span className="code-lang">{lang}</span>}
        <pre className="code">
          <code className={`hljs${lang ? ` language-${lang}` : ''}`}>{pieces}</code>
        </pre>
      </div>
    </div>
  );
}

/** The block a streaming answer is still writing: rendered anew as it grows, without heavy work. */
function OpenBlock({ src }: { src: string }) {
  const fence = openFence(src);
  if (fence) return <OpenFence lang={fence.lang} content={fence.content} />;
  return <div className="md-block" dangerouslySetInnerHTML={{ __html: renderMarkdown(src, { heavy: false }) }} />;
}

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
  if (href && isSafeHref(href)) openUrl(href);
}

// A long answer's closed blocks are grouped in chunks that the browser lays out on their own
// and skips while off screen. A chunk holds the blocks that follow one another until it is full,
// so a block never moves to another chunk: a growing answer adds to its last chunk only.
const CHUNK_BLOCKS = 40;
const CHUNK_CHARS = 6000;

interface Held {
  source: AnswerText;
  blocks: Block[];
  /** Index of the first block of each chunk, over the closed blocks. */
  chunks: number[];
  /** Where the block still being written starts (-1: none). */
  open: number;
}

/** The chunk starts over `closed` blocks, reusing those of `prev` while its blocks are the same. */
export function chunkStarts(blocks: readonly Block[], closed: number, prev: Held | null): number[] {
  let starts: number[] = [];
  let i = 0;
  if (prev && prev.chunks.length > 0) {
    // Blocks kept from the earlier text keep their objects: the chunks before the last stand.
    const last = prev.chunks[prev.chunks.length - 1];
    if (last < closed && blocks[last] === prev.blocks[last]) {
      starts = prev.chunks.slice(0, -1);
      i = last;
    }
  }
  while (i < closed) {
    starts.push(i);
    const first = i;
    let chars = 0;
    while (i < closed && i - first < CHUNK_BLOCKS && (i === first || chars + blocks[i].text.length <= CHUNK_CHARS)) {
      chars += blocks[i].text.length;
      i++;
    }
  }
  return starts;
}

const MarkdownChunk = memo(
  function MarkdownChunk({ blocks, version, wasOpen }: { blocks: readonly Block[]; version: number; wasOpen: number }) {
    return (
      <div className="md-chunk">
        {blocks.map((b) => (
          <MarkdownBlock key={b.start} src={b.text} version={version} now={b.start === wasOpen} />
        ))}
      </div>
    );
  },
  (a, b) =>
    a.version === b.version &&
    a.wasOpen === b.wasOpen &&
    a.blocks.length === b.blocks.length &&
    a.blocks[0] === b.blocks[0] &&
    a.blocks[a.blocks.length - 1] === b.blocks[b.blocks.length - 1],
);

/**
 * The blocks of `text`, cutting again only what is new since `prev`: a live answer in pieces
 * costs per frame what its open block costs, and the saved answer that replaces it (the same
 * text joined) keeps the blocks it had.
 */
export function nextBlocks(prev: Pick<Held, 'source' | 'blocks'> | null, text: AnswerText): Block[] {
  if (prev && prev.source === text) return prev.blocks;
  const before = prev?.source;
  if (typeof text !== 'string') {
    if (prev && before instanceof StreamText && text.extends(before) && prev.blocks.length > 0) {
      return regrowBlocks(prev.blocks, before.length, (at) => text.from(at));
    }
    return splitBlocks(text.toString());
  }
  if (before instanceof StreamText) return before.joinedText() === text ? prev!.blocks : splitBlocks(text);
  return extendBlocks(prev && typeof before === 'string' ? { text: before, blocks: prev.blocks } : null, text);
}

export function Markdown({ text, streaming = false }: { text: AnswerText; streaming?: boolean }) {
  const version = useLazyVersion();
  const held = useRef<Held | null>(null);
  const prev = held.current;
  const blocks = nextBlocks(prev, text);
  // While the answer streams its last block is still being written; everything else is closed.
  const closed = streaming ? Math.max(0, blocks.length - 1) : blocks.length;
  const chunks = chunkStarts(blocks, closed, prev);
  const open = closed < blocks.length ? blocks[closed] : null;
  held.current = { source: text, blocks, chunks, open: open?.start ?? -1 };
  // The block that was open until now, if it is closed in this text.
  const wasOpen = prev && prev.open >= 0 && prev.open !== held.current.open ? prev.open : -1;
  return (
    <div className="markdown" onClick={onMarkdownClick} onContextMenu={(e) => void onChatLinkMenu(e)}>
      {chunks.map((from, i) => (
        <MarkdownChunk key={`c${blocks[from].start}`} blocks={blocks.slice(from, chunks[i + 1] ?? closed)} version={version} wasOpen={wasOpen} />
      ))}
      {open && <OpenBlock key={`o${open.start}`} src={open.text} />}
    </div>
  );
}
