// Agent Markdown to safe HTML: markdown-it (raw HTML off) with task lists and TeX, code colours
// from the fence tag, then DOMPurify on everything that reaches the DOM. Links keep only
// http, https and mailto; images only inline data pictures (nothing leaves the machine).
import markdownIt, { type MarkdownIt, type StateBlock, type StateCore, type StateInline } from 'markdown-it';
import DOMPurify from 'dompurify';
import { escapeHtml, highlightFence, PENDING_CLASS } from './highlight';
import { katexNow, lazyVersion, loadKatex } from './lazy';
import { markLocalPath } from '../model/localPaths';

type Purifier = ReturnType<typeof DOMPurify>;

export interface RenderOptions {
  /** Heavy work (colours, TeX, diagrams) only for closed blocks; the open one shows sources. */
  heavy: boolean;
}

const SAFE_HREF = /^(https?:|mailto:)/i;

/** Whether a link address may stay in rendered Markdown (web and mail addresses only). */
export function isSafeHref(href: string): boolean {
  return SAFE_HREF.test(href.trim());
}
const DATA_IMAGE = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=\s]+$/i;

function renderMath(src: string, display: boolean, heavy: boolean): string {
  const k = heavy ? katexNow() : null;
  if (!k) {
    if (heavy) void loadKatex();
    return `<code class="math-src${display ? ' math-src--block' : ''}">${escapeHtml(display ? `$$${src}$$` : `$${src}$`)}</code>`;
  }
  return k.renderToString(src, {
    displayMode: display,
    throwOnError: false,
    output: 'htmlAndMathml',
    trust: false,
    strict: 'ignore',
    maxSize: 10,
    maxExpand: 1000,
  });
}

/** `$…$` and `\(…\)`: an opening `$` before a non-space, a closing one after a non-space and not before a digit. */
function mathInline(state: StateInline, silent: boolean): boolean {
  const src = state.src;
  const start = state.pos;
  let open: string;
  let close: string;
  if (src.startsWith('\\(', start)) {
    open = '\\(';
    close = '\\)';
  } else if (src[start] === '$' && src[start + 1] !== '$') {
    open = '$';
    close = '$';
  } else return false;
  const from = start + open.length;
  if (open === '$' && (from >= src.length || /\s/.test(src[from]))) return false;
  let end = from;
  for (;;) {
    end = src.indexOf(close, end);
    if (end < 0) return false;
    if (src[end - 1] === '\\') {
      end += 1;
      continue;
    }
    if (open === '$') {
      if (/\s/.test(src[end - 1]) || /\d/.test(src[end + 1] ?? '')) {
        end += 1;
        continue;
      }
    }
    break;
  }
  if (end === from) return false;
  if (!silent) {
    const token = state.push('math_inline', 'math', 0);
    token.content = src.slice(from, end);
  }
  state.pos = end + close.length;
  return true;
}

/** `$$…$$` and `\[…\]` blocks, on lines of their own (or all on one line). */
function mathBlock(state: StateBlock, startLine: number, endLine: number, silent: boolean): boolean {
  const lineText = (n: number) => state.src.slice(state.bMarks[n] + state.tShift[n], state.eMarks[n]);
  const first = lineText(startLine);
  let open: string;
  let close: string;
  if (first.startsWith('$$')) {
    open = '$$';
    close = '$$';
  } else if (first.startsWith('\\[')) {
    open = '\\[';
    close = '\\]';
  } else return false;
  if (state.sCount[startLine] - state.blkIndent >= 4) return false;
  let content: string;
  let last = startLine;
  const rest = first.slice(open.length);
  if (rest.trimEnd().endsWith(close) && rest.trim().length >= close.length && rest.trim() !== '') {
    content = rest.trimEnd().slice(0, -close.length);
  } else {
    const lines = [rest];
    let found = false;
    for (let n = startLine + 1; n < endLine; n++) {
      const t = lineText(n);
      if (t.trimEnd().endsWith(close)) {
        lines.push(t.trimEnd().slice(0, -close.length));
        last = n;
        found = true;
        break;
      }
      lines.push(t);
    }
    if (!found) return false;
    content = lines.join('\n');
  }
  if (silent) return true;
  const token = state.push('math_block', 'math', 0);
  token.block = true;
  token.content = content.trim();
  token.map = [startLine, last + 1];
  state.line = last + 1;
  return true;
}

/** "[ ] " and "[x] " at the start of a list item become disabled check boxes. */
function taskLists(state: StateCore): void {
  const tokens = state.tokens;
  for (let i = 2; i < tokens.length; i++) {
    const inline = tokens[i];
    if (inline.type !== 'inline' || tokens[i - 1].type !== 'paragraph_open' || tokens[i - 2].type !== 'list_item_open') continue;
    const m = /^\[([ xX])\][ \u00a0]/.exec(inline.content);
    if (!m || !inline.children || inline.children[0]?.type !== 'text') continue;
    const first = inline.children[0];
    first.content = first.content.slice(m[0].length);
    const box = new state.Token('html_inline', '', 0);
    box.content = `<input type="checkbox" disabled${m[1] === ' ' ? '' : ' checked'}> `;
    inline.children.unshift(box);
    tokens[i - 2].attrJoin('class', 'task-item');
  }
}

function makeParser(heavy: boolean): MarkdownIt {
  const md = markdownIt({ html: false, linkify: true, typographer: false, breaks: false });
  md.inline.ruler.before('escape', 'math_inline', mathInline);
  md.block.ruler.after('blockquote', 'math_block', mathBlock, { alt: ['paragraph', 'reference', 'blockquote', 'list'] });
  md.core.ruler.after('inline', 'task_lists', taskLists);
  md.renderer.rules.math_inline = (tokens, idx) => renderMath(tokens[idx].content, false, heavy);
  md.renderer.rules.math_block = (tokens, idx) => `<div class="math-block">${renderMath(tokens[idx].content, true, heavy)}</div>\n`;
  md.renderer.rules.fence = (tokens, idx) => {
    const token = tokens[idx];
    const lang = token.info.trim().split(/\s+/)[0]?.toLowerCase() ?? '';
    const code = token.content;
    if (lang === 'mermaid') {
      const cls = heavy ? 'mermaid-block mermaid-pending' : 'mermaid-block';
      return `<div class="${cls}"><pre class="code"><code>${escapeHtml(code)}</code></pre></div>\n`;
    }
    const { html: body, pending } = heavy ? highlightFence(code, lang) : { html: escapeHtml(code), pending: false };
    const label = lang !== '' ? `<span class="code-lang">${escapeHtml(lang)}</span>` : '';
    const cls = `hljs${lang ? ` language-${escapeHtml(lang)}` : ''}${pending ? ` ${PENDING_CLASS}` : ''}`;
    return `<div class="code-block">${label}<pre class="code"><code class="${cls}">${body}</code></pre></div>\n`;
  };
  md.renderer.rules.image = (tokens, idx) => {
    const token = tokens[idx];
    const src = String(token.attrGet('src') ?? '');
    const alt = token.children?.map((c) => c.content).join('') ?? token.content;
    if (DATA_IMAGE.test(src)) return `<img src="${escapeHtml(src)}" alt="${escapeHtml(alt)}">`;
    // A remote picture is not fetched: its address is shown as a link.
    return `<a href="${escapeHtml(src)}">${escapeHtml(alt || src)}</a>`;
  };
  return md;
}

const parsers = { heavy: makeParser(true), light: makeParser(false) };

function configure(p: Purifier, config: Record<string, unknown>): Purifier {
  p.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element;
    if (el.tagName === 'A') {
      const href = el.getAttribute('href') ?? '';
      if (!isSafeHref(href)) {
        el.removeAttribute('href');
        markLocalPath(el, href);
      }
      el.removeAttribute('target');
      el.setAttribute('rel', 'noopener noreferrer');
    }
    if (el.tagName === 'IMG') {
      const src = el.getAttribute('src') ?? '';
      if (!DATA_IMAGE.test(src)) el.removeAttribute('src');
    }
    if (el.tagName === 'CODE') markLocalPath(el, null);
    if (el.tagName === 'INPUT') {
      if (el.getAttribute('type') !== 'checkbox') el.remove();
      else el.setAttribute('disabled', '');
    }
  });
  // A configuration handed to each call is parsed again by every call (its allow lists are
  // built anew, hundreds of entries): a streamed answer sanitises dozens of blocks a frame.
  p.setConfig(config);
  return p;
}

export const SANITIZE_CONFIG = {
  USE_PROFILES: { html: true, svg: true, svgFilters: false, mathMl: true },
  SANITIZE_NAMED_PROPS: true,
  ALLOW_DATA_ATTR: false,
  FORBID_TAGS: ['style', 'form', 'iframe', 'object', 'embed', 'button', 'textarea', 'select'],
  FORBID_ATTR: ['style'],
  ADD_ATTR: ['disabled', 'checked'],
};

// A rendered diagram: SVG only, with its own style sheet (mermaid draws with one), nothing that
// can run or load. The diagram's style sheet addresses its own element ids; they must stay as drawn.
const SVG_CONFIG = {
  USE_PROFILES: { svg: true, svgFilters: true },
  ADD_TAGS: ['style'],
  FORBID_TAGS: ['foreignObject', 'script', 'a'],
};

/** One sanitiser per configuration, each set up once. */
interface Purifiers {
  plain: Purifier;
  /** KaTeX's own layout needs its style attributes. */
  styled: Purifier;
  svg: Purifier;
}

let purifiers: Purifiers | null = null;

function makePurifiers(win: Window & typeof globalThis): Purifiers {
  return {
    plain: configure(DOMPurify(win), SANITIZE_CONFIG),
    styled: configure(DOMPurify(win), { ...SANITIZE_CONFIG, FORBID_ATTR: [] }),
    svg: configure(DOMPurify(win), SVG_CONFIG),
  };
}

/** Sets the sanitiser's window (tests run in jsdom); the page uses its own. */
export function setPurifierWindow(win: Window & typeof globalThis): void {
  purifiers = makePurifiers(win);
}

function purify(): Purifiers {
  purifiers ??= makePurifiers(window);
  return purifiers;
}

/** Sanitised HTML for any markup that is about to reach the DOM. */
export function sanitize(html: string, allowStyle = false): string {
  const p = purify();
  return (allowStyle ? p.styled : p.plain).sanitize(html) as unknown as string;
}

/** A rendered diagram, sanitised (see `SVG_CONFIG`). */
export function sanitizeSvg(svg: string): string {
  return purify().svg.sanitize(svg) as unknown as string;
}

/** Markdown to sanitised HTML. KaTeX's own layout needs its style attributes. */
export function renderMarkdown(src: string, opts: RenderOptions = { heavy: true }): string {
  const html = (opts.heavy ? parsers.heavy : parsers.light).render(src);
  return sanitize(html, html.includes('class="katex'));
}

// Closed blocks are rendered once: their HTML is kept by source text, for the renderers loaded
// so far (once KaTeX or mermaid loads, every block renders anew). The source itself is the key:
// a key made of the version and the source would be a new string per look-up, copied whole to be
// hashed, and a long answer looks up every block of its last chunk on each frame.
const CACHE_LIMIT = 2000;
const cache = new Map<string, string>();
let cacheVersion = lazyVersion();

function currentCache(): Map<string, string> {
  if (cacheVersion !== lazyVersion()) {
    cache.clear();
    cacheVersion = lazyVersion();
  }
  return cache;
}

/** The cached HTML of a closed block, without rendering it. */
export function cachedHtml(src: string): string | undefined {
  return currentCache().get(src);
}

export function renderCached(src: string): string {
  const held = currentCache();
  const hit = held.get(src);
  if (hit !== undefined) {
    held.delete(src);
    held.set(src, hit);
    return hit;
  }
  const html = renderMarkdown(src, { heavy: true });
  held.set(src, html);
  if (held.size > CACHE_LIMIT) held.delete(held.keys().next().value!);
  return html;
}

export interface Block {
  text: string;
  /** Offset of the block's first character in the whole text. */
  start: number;
}

const FENCE_END = /^(`{3,}|~{3,})[ \t]*$/;

/** Whether a line (without its indent) closes `fence`: a run of its mark, at least as long. */
function closesFence(line: string, fence: string): boolean {
  const m = FENCE_END.exec(line);
  return m !== null && m[1][0] === fence[0] && m[1].length >= fence.length;
}

/**
 * Cuts Markdown into blocks at blank lines outside fences and math blocks, and after a fence
 * that opened a block. A list goes on across a blank line when the next line is indented or is
 * another item. Every block but the last is closed: the text after it can no longer change how
 * it renders.
 */
export function splitBlocks(text: string, base = 0): Block[] {
  const LIST = /^\s{0,3}([-*+]|\d+[.)])\s/;
  const blocks: Block[] = [];
  let cur: string[] = [];
  let curStart = 0;
  let fence: string | null = null;
  // A fence that opens a block ends it: what follows its closing line starts a block of its own.
  let fenceBlock = false;
  let math: string | null = null;
  let gap = 0;
  let at = 0;
  for (const line of text.split('\n')) {
    const lineStart = at;
    at += line.length + 1;
    const t = line.trimStart();
    if (fence !== null) {
      cur.push(line);
      if (closesFence(t, fence)) {
        fence = null;
        if (fenceBlock) {
          blocks.push({ text: cur.join('\n'), start: base + curStart });
          cur = [];
        }
      }
      continue;
    }
    if (math !== null) {
      cur.push(line);
      if (t.trimEnd().endsWith(math)) math = null;
      continue;
    }
    if (t === '') {
      if (cur.length > 0) gap += 1;
      continue;
    }
    if (gap > 0) {
      const continues = LIST.test(cur[0]) && (LIST.test(line) || /^\s{2,}\S/.test(line));
      if (continues) for (let i = 0; i < gap; i++) cur.push('');
      else {
        blocks.push({ text: cur.join('\n'), start: base + curStart });
        cur = [];
      }
      gap = 0;
    }
    if (cur.length === 0) curStart = lineStart;
    const f = /^(`{3,}|~{3,})/.exec(t);
    if (f) {
      fence = f[1];
      fenceBlock = cur.length === 0 && line.length - t.length <= 3;
    }
    else if (t.startsWith('$$') && !(t.length > 4 && t.trimEnd().endsWith('$$'))) math = '$$';
    else if (t.startsWith('\\[') && !t.trimEnd().endsWith('\\]')) math = '\\]';
    cur.push(line);
  }
  if (cur.length > 0) blocks.push({ text: cur.join('\n'), start: base + curStart });
  return blocks;
}

/**
 * Where cutting a grown text must start again: the last block of the earlier cut, or the one
 * before it when that block's end was decided by a line still being written. A block ends where
 * the line after its blank lines is not part of it; that line is the last block's first, and
 * while it has no line end yet ("1" of "1. item") what it will say is not known.
 * `length` is the length of the text the blocks were cut from.
 */
function recutFrom(blocks: readonly Block[], length: number): number {
  const last = blocks[blocks.length - 1];
  const written = last.text.includes('\n') || last.start + last.text.length < length;
  return written || blocks.length < 2 ? blocks.length - 1 : blocks.length - 2;
}

/**
 * The blocks of a text that grew from one of `length` characters cut into `blocks` (at least
 * one): only its end is cut again, `tail(at)` being the grown text from `at` on. Blocks that come
 * out the same keep their objects.
 */
export function regrowBlocks(blocks: readonly Block[], length: number, tail: (at: number) => string): Block[] {
  const from = recutFrom(blocks, length);
  const at = blocks[from].start;
  const out = blocks.slice(0, from);
  for (const b of splitBlocks(tail(at), at)) {
    const held = blocks[out.length];
    out.push(held !== undefined && held.start === b.start && held.text === b.text ? held : b);
  }
  return out;
}

/**
 * The blocks of a text that grew from `prev`'s text: only the part from the last block of
 * `prev` on is cut again, so a long streamed answer costs the same per frame as a short one.
 */
export function extendBlocks(prev: { text: string; blocks: Block[] } | null, text: string): Block[] {
  if (!prev || prev.blocks.length === 0 || text.length < prev.text.length) return splitBlocks(text);
  // Streamed text only grows at its end. Comparing the whole prefix would cost a full copy of a
  // long answer per frame; the region from the block cut again on is what decides.
  const at = prev.blocks[recutFrom(prev.blocks, prev.text.length)].start;
  if (!text.startsWith(prev.text.slice(at), at)) return splitBlocks(text);
  return regrowBlocks(prev.blocks, prev.text.length, (from) => text.slice(from));
}
