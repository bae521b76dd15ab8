// Code colours: highlight.js core with the languages agents write most. The language always
// comes from the fence tag; it is never guessed (guessing is slow and often wrong). A long fence
// of an answer is coloured off the page's thread (a worker) and shows as plain text until then.
import { hljs } from './hljsCore';

/** Fences longer than this are shown plain: colouring them would hold the page. */
export const HIGHLIGHT_MAX_LINES = 2000;

const EXTENSIONS: Record<string, string> = {
  sh: 'bash', zsh: 'bash', h: 'cpp', hpp: 'cpp', cc: 'cpp', cxx: 'cpp', js: 'javascript', mjs: 'javascript',
  cjs: 'javascript', jsx: 'javascript', ts: 'typescript', tsx: 'typescript', py: 'python', rs: 'rust',
  yml: 'yaml', md: 'markdown', html: 'xml', svg: 'xml', htm: 'xml', txt: '',
};

/** The language of a file, by its extension ('' when none is registered). */
export function languageOfPath(path: string): string {
  const m = /\.([A-Za-z0-9]+)$/.exec(path);
  if (!m) return /(^|\/)CMakeLists\.txt$/.test(path) ? 'cmake' : '';
  const ext = m[1].toLowerCase();
  const lang = EXTENSIONS[ext] ?? ext;
  return hljs.getLanguage(lang) ? lang : '';
}

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (ch) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[ch]!);
}

/** Highlighted HTML of `code` in `lang`, or the escaped text when the language is unknown. */
export function highlight(code: string, lang: string): string {
  if (lang !== '' && hljs.getLanguage(lang) && code.split('\n').length <= HIGHLIGHT_MAX_LINES) {
    try {
      return hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
    } catch {
      // fall through to plain text
    }
  }
  return escapeHtml(code);
}

/** Fences up to this size are coloured at once; longer ones in the worker. */
const NOW_MAX_LINES = 120;
const NOW_MAX_CHARS = 8 * 1024;
/** The class of a fence's code element that waits for its colours. */
export const PENDING_CLASS = 'hl-pending';

const coloured = new Map<string, string>();
const COLOURED_LIMIT = 64;

function colourKey(code: string, lang: string): string {
  return `${lang}\u0000${code}`;
}

function keep(key: string, html: string): void {
  coloured.set(key, html);
  if (coloured.size > COLOURED_LIMIT) coloured.delete(coloured.keys().next().value!);
}

/** Lines of a long fence per piece: each piece is a block of its own in the page. */
export const PIECE_LINES = 150;
/** The class of a piece of a long fence. */
export const PIECE_CLASS = 'code-piece';

/** `code` cut after every `PIECE_LINES` lines (a trailing newline makes no empty piece). */
export function codePieces(code: string, lines = PIECE_LINES): string[] {
  const pieces: string[] = [];
  let from = 0;
  let count = 0;
  for (let at = code.indexOf('\n'); at >= 0; at = code.indexOf('\n', at + 1)) {
    if (++count === lines) {
      pieces.push(code.slice(from, at + 1));
      from = at + 1;
      count = 0;
    }
  }
  if (from < code.length || pieces.length === 0) pieces.push(code.slice(from));
  return pieces;
}

function inPieces(htmlPieces: readonly string[]): string {
  return htmlPieces.map((p) => `<span class="${PIECE_CLASS}">${p}</span>`).join('');
}

/**
 * A fence's HTML for the page: coloured now when it is short or was coloured before; a long one
 * comes back escaped with `pending` set, for `colourPending` to colour after it is shown. A long
 * fence is made of pieces of `PIECE_LINES` lines, each a block: the browser lays out a block's
 * lines on their own, so a change to one piece never lays out the whole fence again.
 */
export function highlightFence(code: string, lang: string): { html: string; pending: boolean } {
  const lines = code.split('\n').length;
  const long = lines > NOW_MAX_LINES || code.length > NOW_MAX_CHARS;
  const plain = () => (long && lines > PIECE_LINES ? inPieces(codePieces(code).map(escapeHtml)) : escapeHtml(code));
  if (lang === '' || !hljs.getLanguage(lang)) return { html: plain(), pending: false };
  const done = coloured.get(colourKey(code, lang));
  if (done !== undefined) return { html: long && lines > PIECE_LINES ? inPieces(splitColoured(done, PIECE_LINES)) : done, pending: false };
  if (lines > HIGHLIGHT_MAX_LINES) return { html: plain(), pending: false };
  if (!long) return { html: highlight(code, lang), pending: false };
  return { html: plain(), pending: true };
}

// What highlight.js writes: escaped text in spans that carry class names. Anything else coming
// back from the worker is not put into the page.
const COLOUR_TAGS = /<span class="[\w\- ]*">|<\/span>/g;

function isColouredText(html: string): boolean {
  return !html.replace(COLOUR_TAGS, '').includes('<');
}

interface Job {
  resolve: (html: string | null) => void;
}

let worker: Worker | null | undefined;
let nextJob = 0;
const jobs = new Map<number, Job>();

function colourWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = typeof Worker === 'function' ? new Worker(new URL('./highlight.worker.ts', import.meta.url), { type: 'module' }) : null;
  } catch {
    worker = null;
  }
  if (worker) {
    worker.onmessage = (e: MessageEvent<{ id: number; html: string | null }>) => {
      const job = jobs.get(e.data.id);
      jobs.delete(e.data.id);
      job?.resolve(e.data.html);
    };
    worker.onerror = () => {
      // A worker that cannot start colours nothing; the fences stay plain text.
      worker = null;
      for (const job of jobs.values()) job.resolve(null);
      jobs.clear();
    };
  }
  return worker;
}

function colourOffThread(code: string, lang: string): Promise<string | null> {
  const w = colourWorker();
  // Without a worker (tests) the colouring is a task of its own.
  if (!w) return new Promise((r) => setTimeout(() => r(highlight(code, lang)), 0));
  const id = ++nextJob;
  return new Promise((resolve) => {
    jobs.set(id, { resolve });
    w.postMessage({ id, code, lang });
  });
}

/**
 * `html` cut after every `lines` lines, each piece whole HTML: spans open at a cut are closed at
 * the end of the piece and opened again at the start of the next, so the pieces show what the
 * whole does and hold the same lines as `codePieces` cuts of its text.
 */
export function splitColoured(html: string, lines: number): string[] {
  const pieces: string[] = [];
  const token = /<span[^>]*>|<\/span>|\n/g;
  const open: string[] = [];
  let count = 0;
  let from = 0;
  let head = '';
  for (let m = token.exec(html); m; m = token.exec(html)) {
    if (m[0] === '\n') {
      if (++count === lines) {
        const at = m.index + 1;
        if (at < html.length) {
          pieces.push(head + html.slice(from, at) + '</span>'.repeat(open.length));
          head = open.join('');
          from = at;
        }
        count = 0;
      }
    } else if (m[0] === '</span>') open.pop();
    else open.push(m[0]);
  }
  // What follows the last cut may be only the ends of spans already closed there.
  const rest = html.slice(from);
  if (pieces.length === 0 || rest.replace(/<[^>]*>/g, '') !== '') pieces.push(head + rest);
  return pieces;
}

// One piece per frame: the page then lays out one piece's lines at a time, never the whole fence.
const nextFrame = () =>
  new Promise<void>((r) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => r()) : setTimeout(r, 16)));

/**
 * Puts the colours into `el` while it still shows `code`. A fence shown in pieces gets its
 * colours a piece per frame; any other at once.
 */
async function putInPieces(el: HTMLElement, code: string, html: string): Promise<void> {
  if (!el.isConnected || el.textContent !== code) return;
  const blocks = [...el.children].filter((c): c is HTMLElement => c.classList.contains(PIECE_CLASS));
  const texts = codePieces(code);
  const pieces = blocks.length > 1 ? splitColoured(html, PIECE_LINES) : [];
  if (blocks.length !== el.childNodes.length || pieces.length !== blocks.length || texts.length !== blocks.length) {
    el.innerHTML = blocks.length > 1 ? inPieces(splitColoured(html, PIECE_LINES)) : html;
    return;
  }
  for (let i = 0; i < blocks.length; i++) {
    await nextFrame();
    // Something else has drawn the fence anew meanwhile: its text is no longer ours to colour.
    if (!el.isConnected || blocks[i].parentNode !== el || blocks[i].textContent !== texts[i]) return;
    blocks[i].innerHTML = pieces[i];
  }
}

/** Colours the fences under `root` that were shown plain, each once its colours are ready. */
export function colourPending(root: HTMLElement): void {
  for (const el of root.querySelectorAll<HTMLElement>(`code.${PENDING_CLASS}`)) {
    el.classList.remove(PENDING_CLASS);
    const lang = /(?:^|\s)language-([\w+.#-]+)/.exec(el.className)?.[1] ?? '';
    const code = el.textContent ?? '';
    const key = colourKey(code, lang);
    const done = coloured.get(key);
    const put = (html: string | null) => {
      if (html === null || !isColouredText(html)) return;
      keep(key, html);
      void putInPieces(el, code, html);
    };
    if (done !== undefined) put(done);
    else void colourOffThread(code, lang).then(put);
  }
}
