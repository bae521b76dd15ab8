// Colours long code fences off the page's thread: one request, one answer, in order.
import { hljs } from './hljsCore';

interface Request {
  id: number;
  code: string;
  lang: string;
}

self.onmessage = (e: MessageEvent<Request>) => {
  const { id, code, lang } = e.data;
  let html: string | null = null;
  try {
    if (hljs.getLanguage(lang)) html = hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
  } catch {
    html = null;
  }
  self.postMessage({ id, html });
};
