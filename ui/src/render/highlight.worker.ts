// Colours long code fences off the page's thread: one request, one answer, in order. The
// colours come back cut in the pieces of lines the page shows them in.
import { hljs } from './hljsCore';
import { PIECE_LINES, splitColoured } from './codePieces';

interface Request {
  id: number;
  code: string;
  lang: string;
}

self.onmessage = (e: MessageEvent<Request>) => {
  const { id, code, lang } = e.data;
  let pieces: string[] | null = null;
  try {
    if (hljs.getLanguage(lang)) pieces = splitColoured(hljs.highlight(code, { language: lang, ignoreIllegals: true }).value, PIECE_LINES);
  } catch {
    pieces = null;
  }
  self.postMessage({ id, pieces });
};
