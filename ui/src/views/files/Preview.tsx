// The preview of an open file: Markdown through the chat's renderer, HTML sanitised into a
// shadow root (no script runs, nothing is fetched: the page's own pictures and style sheets
// are inlined from the project), pictures as data URLs.
import { useEffect, useRef, useState } from 'react';
import DOMPurify from 'dompurify';
import { renderMarkdown } from '../../render/markdown';
import { readProjectBase64, readProjectFile, useFilesStore, type OpenFile } from '../../store/files';
import { parentOf } from '../../model/files';

/** A resource address of a page, resolved against its file's folder; null when it is not local. */
export function resolveResource(filePath: string, ref: string): string | null {
  const r = ref.trim().split(/[?#]/)[0];
  if (r === '' || /^[a-z][a-z0-9+.-]*:/i.test(r) || r.startsWith('//') || r.startsWith('/')) return null;
  const parts = parentOf(filePath) === '' ? [] : parentOf(filePath).split('/');
  for (const seg of decodeURIComponentSafe(r).split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') {
      if (parts.length === 0) return null;
      parts.pop();
    } else parts.push(seg);
  }
  return parts.join('/');
}

function decodeURIComponentSafe(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

type Purifier = ReturnType<typeof DOMPurify>;
let htmlPurifier: Purifier | null = null;

function purifier(): Purifier {
  if (htmlPurifier) return htmlPurifier;
  const p = DOMPurify(window);
  p.addHook('afterSanitizeAttributes', (node) => {
    const el = node as Element;
    if (el.tagName === 'A') {
      el.removeAttribute('target');
      el.setAttribute('rel', 'noopener noreferrer');
    }
    // Nothing is fetched from elsewhere: only inlined pictures stay.
    if (el.tagName === 'IMG' && !/^data:image\//i.test(el.getAttribute('src') ?? '')) el.removeAttribute('src');
    el.removeAttribute('srcset');
  });
  htmlPurifier = p;
  return p;
}

export function sanitizePreviewHtml(html: string): string {
  return purifier().sanitize(html, {
    WHOLE_DOCUMENT: true,
    ADD_TAGS: ['style'],
    FORBID_TAGS: ['script', 'iframe', 'object', 'embed', 'form', 'base', 'meta', 'link', 'frame', 'frameset', 'portal'],
    FORBID_ATTR: ['srcset', 'formaction', 'ping'],
    ALLOW_DATA_ATTR: false,
  }) as unknown as string;
}

/** The largest file the native side reads as base64 (its kMaxBase64Bytes). */
export const MAX_INLINE_BYTES = 32 * 1024 * 1024;

async function dataUrl(root: string, path: string): Promise<string | null> {
  // A resource the tree listed as larger than the native side reads is not asked for.
  const listed = useFilesStore.getState().folders[parentOf(path)]?.find((n) => n.path === path);
  if (listed?.sizeBytes != null && listed.sizeBytes > MAX_INLINE_BYTES) return null;
  try {
    const b = await readProjectBase64(root, path);
    return `data:${b.mimeType};base64,${b.base64}`;
  } catch {
    return null;
  }
}

/** The page with its local pictures and style sheets inlined, before it is sanitised. */
async function inlineHtml(root: string, file: OpenFile, source: string): Promise<string> {
  const doc = new DOMParser().parseFromString(source, 'text/html');
  const relative = !file.path.startsWith('/');
  for (const img of [...doc.querySelectorAll('img[src]')]) {
    const path = relative ? resolveResource(file.path, img.getAttribute('src') ?? '') : null;
    const url = path === null ? null : await dataUrl(root, path);
    if (url) img.setAttribute('src', url);
    else img.removeAttribute('src');
  }
  for (const link of [...doc.querySelectorAll('link[rel~="stylesheet"][href]')]) {
    const path = relative ? resolveResource(file.path, link.getAttribute('href') ?? '') : null;
    if (path === null) continue;
    try {
      const css = await readProjectFile(root, path);
      if (css.content !== null) {
        const style = doc.createElement('style');
        style.textContent = css.content;
        link.replaceWith(style);
      }
    } catch {
      // A missing style sheet leaves the page unstyled, as a browser would.
    }
  }
  return doc.documentElement.outerHTML;
}

const MD_IMAGE = /!\[([^\]]*)\]\(\s*<?([^)\s>]+)>?(\s+"[^"]*")?\s*\)/g;

export async function inlineMarkdownImages(root: string, file: OpenFile, source: string): Promise<string> {
  if (file.path.startsWith('/')) return source;
  const found = new Map<string, string | null>();
  for (const m of source.matchAll(MD_IMAGE)) {
    const path = resolveResource(file.path, m[2]);
    if (path !== null && !found.has(m[2])) found.set(m[2], await dataUrl(root, path));
  }
  return source.replace(MD_IMAGE, (all, alt: string, ref: string) => {
    const url = found.get(ref);
    return url ? `![${alt}](${url})` : all;
  });
}

function HtmlPreview({ html }: { html: string }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const shadow = el.shadowRoot ?? el.attachShadow({ mode: 'open' });
    shadow.innerHTML = html;
  }, [html]);
  return <div className="file-preview-html" ref={host} data-testid="file-preview-html" onClick={(e) => e.preventDefault()} />;
}

export function Preview({ root, file }: { root: string; file: OpenFile }) {
  const [html, setHtml] = useState<string | null>(null);
  const text = file.draft ?? file.content;
  const lang = file.entry?.language;
  useEffect(() => {
    let gone = false;
    setHtml(null);
    if (text === null || (lang !== 'markdown' && lang !== 'html')) return undefined;
    const job =
      lang === 'markdown'
        ? inlineMarkdownImages(root, file, text).then((src) => renderMarkdown(src, { heavy: true }))
        : inlineHtml(root, file, text).then(sanitizePreviewHtml);
    job.then((h) => !gone && setHtml(h)).catch(() => !gone && setHtml(''));
    return () => {
      gone = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [root, file.path, text, lang]);

  if (file.imageUrl) {
    return (
      <div className="file-preview file-preview--image" data-testid="file-preview">
        <img src={file.imageUrl} alt={file.name} data-testid="file-preview-image" />
      </div>
    );
  }
  if (html === null) return <div className="file-preview file-preview--empty">正在生成预览…</div>;
  return (
    <div className="file-preview" data-testid="file-preview">
      {lang === 'markdown' ? (
        <div className="markdown" dangerouslySetInnerHTML={{ __html: html }} onClick={(e) => e.preventDefault()} />
      ) : (
        <HtmlPreview html={html} />
      )}
    </div>
  );
}
