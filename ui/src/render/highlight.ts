// Code colours: highlight.js core with the languages agents write most. The language always
// comes from the fence tag; it is never guessed (guessing is slow and often wrong).
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import c from 'highlight.js/lib/languages/c';
import cpp from 'highlight.js/lib/languages/cpp';
import css from 'highlight.js/lib/languages/css';
import diff from 'highlight.js/lib/languages/diff';
import go from 'highlight.js/lib/languages/go';
import java from 'highlight.js/lib/languages/java';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import markdown from 'highlight.js/lib/languages/markdown';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';
import cmake from 'highlight.js/lib/languages/cmake';
import shell from 'highlight.js/lib/languages/shell';

const LANGUAGES = { bash, c, cpp, css, diff, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml, cmake, shell };
for (const [name, lang] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, lang);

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
