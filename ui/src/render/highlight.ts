// Code colours: highlight.js core with the languages agents write most. The language always
// comes from the fence tag; it is never guessed (guessing is slow and often wrong). A long fence
// of an answer is coloured off the page's thread (a worker) and shows as plain text until then.
import { hljs } from './hljsCore';
import { codePieces, PIECE_CLASS, PIECE_LINES, splitColoured } from './codePieces';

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

// Long fences coloured before, as their pieces of lines (each checked before it was shown).
const coloured = new Map<string, readonly string[]>();
const COLOURED_LIMIT = 64;

function colourKey(code: string, lang: string): string {
  return `${lang}\u0000${code}`;
}

function keep(key: string, pieces: readonly string[]): void {
  coloured.set(key, pieces);
  if (coloured.size > COLOURED_LIMIT) coloured.delete(coloured.keys().next().value!);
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
  const pieced = long && lines > PIECE_LINES;
  const plain = () => (pieced ? inPieces(codePieces(code).map(escapeHtml)) : escapeHtml(code));
  if (lang === '' || !hljs.getLanguage(lang)) return { html: plain(), pending: false };
  const done = coloured.get(colourKey(code, lang));
  if (done !== undefined) return { html: pieced ? inPieces(done) : done.join(''), pending: false };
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
  resolve: (pieces: string[] | null) => void;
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
    worker.onmessage = (e: MessageEvent<{ id: number; pieces: string[] | null }>) => {
      const job = jobs.get(e.data.id);
      jobs.delete(e.data.id);
      job?.resolve(Array.isArray(e.data.pieces) ? e.data.pieces : null);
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

function colourOffThread(code: string, lang: string): Promise<string[] | null> {
  const w = colourWorker();
  // Without a worker (tests) the colouring is a task of its own.
  if (!w) return new Promise((r) => setTimeout(() => r(splitColoured(highlight(code, lang), PIECE_LINES)), 0));
  const id = ++nextJob;
  return new Promise((resolve) => {
    jobs.set(id, { resolve });
    w.postMessage({ id, code, lang });
  });
}

// One piece per frame: the page then lays out one piece's lines at a time, never the whole fence.
const nextFrame = () =>
  new Promise<void>((r) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => r()) : setTimeout(r, 16)));

/**
 * Puts the coloured `pieces` into `el` while it still shows `code`, each checked first: a fence
 * shown in pieces of lines gets its colours a piece per frame, any other at once. True when all
 * of them went in.
 */
async function putInPieces(el: HTMLElement, code: string, pieces: readonly string[]): Promise<boolean> {
  if (!el.isConnected || el.textContent !== code) return false;
  const blocks = [...el.children].filter((c): c is HTMLElement => c.classList.contains(PIECE_CLASS));
  const texts = codePieces(code);
  if (blocks.length < 2 || blocks.length !== el.childNodes.length || pieces.length !== blocks.length || texts.length !== blocks.length) {
    if (!pieces.every(isColouredText)) return false;
    el.innerHTML = blocks.length > 1 ? inPieces(pieces) : pieces.join('');
    return true;
  }
  for (let i = 0; i < blocks.length; i++) {
    await nextFrame();
    // Something else has drawn the fence anew meanwhile: its text is no longer ours to colour.
    if (!el.isConnected || blocks[i].parentNode !== el || blocks[i].textContent !== texts[i]) return false;
    if (!isColouredText(pieces[i])) return false;
    blocks[i].innerHTML = pieces[i];
  }
  return true;
}

/** Colours the fences under `root` that were shown plain, each once its colours are ready. */
export function colourPending(root: HTMLElement): void {
  for (const el of root.querySelectorAll<HTMLElement>(`code.${PENDING_CLASS}`)) {
    el.classList.remove(PENDING_CLASS);
    const lang = /(?:^|\s)language-([\w+.#-]+)/.exec(el.className)?.[1] ?? '';
    const code = el.textContent ?? '';
    const key = colourKey(code, lang);
    const done = coloured.get(key);
    const put = (pieces: readonly string[] | null) => {
      if (pieces === null) return;
      void putInPieces(el, code, pieces).then((all) => {
        if (all) keep(key, pieces);
      });
    };
    if (done !== undefined) put(done);
    else void colourOffThread(code, lang).then(put);
  }
}
