// Which parts of an agent message name a local file: the renderer marks them, the chat link
// handlers act on the mark.

export const LOCAL_PATH_ATTR = 'data-local-path';

/** The local path a link address names, or null (web addresses, anchors, other schemes). */
export function localLinkPath(href: string): string | null {
  const h = href.trim();
  if (h === '' || h.startsWith('#') || h.startsWith('//')) return null;
  if (/^file:/i.test(h)) {
    try {
      const u = new URL(h);
      return u.host === '' || u.host === 'localhost' ? decodeURIComponent(u.pathname) : null;
    } catch {
      return null;
    }
  }
  if (/^[a-z][a-z0-9+.-]*:/i.test(h)) return null;
  try {
    return decodeURI(h);
  } catch {
    return h;
  }
}

/** Whether inline code reads as a file path: no blanks, a '/' and a final name with an extension. */
export function looksLikePath(text: string): boolean {
  const t = text.trim();
  if (t.length < 3 || t.length > 300 || /\s/.test(t) || /^[a-z][a-z0-9+.-]*:\/\//i.test(t)) return false;
  if (!t.includes('/')) return false;
  const name = t.slice(t.lastIndexOf('/') + 1);
  return /^[\p{L}\p{N}_.@+-]*\.[A-Za-z0-9]{1,10}$/u.test(name) && !/[<>"'`|*?]/.test(t);
}

/** Called by the sanitiser for each element it keeps: marks local links and path-like code. */
export function markLocalPath(el: Element, unsafeHref: string | null): void {
  if (el.tagName === 'A' && unsafeHref !== null) {
    const p = localLinkPath(unsafeHref);
    if (p !== null) el.setAttribute(LOCAL_PATH_ATTR, p);
  } else if (el.tagName === 'CODE' && el.parentElement?.tagName !== 'PRE' && looksLikePath(el.textContent ?? '')) {
    el.setAttribute(LOCAL_PATH_ATTR, (el.textContent ?? '').trim());
  }
}
