// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { renderMarkdown } from '../../render/markdown';
import { sanitizePreviewHtml } from './Preview';

function dom(html: string): HTMLElement {
  const el = document.createElement('div');
  el.innerHTML = html;
  return el;
}

describe('chat file links in rendered Markdown', () => {
  it.each([
    ['a relative link', '[main](src/main.rs)', 'a', 'src/main.rs'],
    ['an absolute link', '[notes](/home/me/notes.txt)', 'a', '/home/me/notes.txt'],
    ['path-like inline code', 'see `ui/src/App.tsx` now', 'code', 'ui/src/App.tsx'],
  ])('%s is marked and has no address', (_name, src, tag, want) => {
    const el = dom(renderMarkdown(src)).querySelector(tag)!;
    expect(el.getAttribute('data-local-path')).toBe(want);
    expect(el.getAttribute('href')).toBeNull();
  });

  it.each([
    ['a script address', '[x](javascript:alert(1))'],
    ['a web address', '[x](https://example.com/a.ts)'],
    ['code in a fence', '```\nsrc/main.rs\n```'],
    ['a word in code', '`npm`'],
  ])('%s is not a file link', (_name, src) => {
    expect(dom(renderMarkdown(src)).querySelector('[data-local-path]')).toBeNull();
  });
});

describe('HTML preview', () => {
  it.each([
    ['a script', '<p>hi</p><script>window.x=1</script>', 'script'],
    ['an event handler', '<img src="data:image/png;base64,AA==" onerror="window.x=1">', '[onerror]'],
    ['a frame', '<iframe src="https://example.com"></iframe>', 'iframe'],
    ['a remote picture', '<img src="https://example.com/a.png">', 'img[src]'],
    ['a base address', '<base href="https://example.com/">', 'base'],
    ['a form', '<form action="https://example.com"><input></form>', 'form'],
    ['a meta refresh', '<meta http-equiv="refresh" content="0;url=https://example.com">', 'meta'],
    ['a script address', '<a href="javascript:alert(1)">x</a>', 'a[href]'],
  ])('%s is taken out', (_name, html, selector) => {
    const out = sanitizePreviewHtml(`<html><head></head><body>${html}</body></html>`);
    const doc = new DOMParser().parseFromString(out, 'text/html');
    expect(doc.querySelector(selector)).toBeNull();
  });

  it('keeps the page own styles and inlined pictures', () => {
    const out = sanitizePreviewHtml(
      '<html><head><style>h1{color:red}</style></head><body><h1 style="margin:0">T</h1><img src="data:image/png;base64,AA=="></body></html>',
    );
    const doc = new DOMParser().parseFromString(out, 'text/html');
    expect(doc.querySelector('style')?.textContent).toBe('h1{color:red}');
    expect(doc.querySelector('h1')?.getAttribute('style')).toBe('margin:0');
    expect(doc.querySelector('img')?.getAttribute('src')).toBe('data:image/png;base64,AA==');
  });
});
