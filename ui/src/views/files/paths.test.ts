import { describe, expect, it } from 'vitest';
import { localLinkPath, looksLikePath } from '../../model/localPaths';
import { resolveResource } from './Preview';

describe('local paths in agent messages', () => {
  it.each([
    ['a relative path', 'src/main.rs', 'src/main.rs'],
    ['an absolute path', '/home/me/notes.txt', '/home/me/notes.txt'],
    ['an escaped blank', 'docs/my%20notes.md', 'docs/my notes.md'],
    ['a local file URI', 'file:///tmp/a%20b.txt', '/tmp/a b.txt'],
    ['a file URI of another host', 'file://server/share/a.txt', null],
    ['a web address', 'https://example.com/a.ts', null],
    ['a script address', 'javascript:alert(1)', null],
    ['an anchor', '#section', null],
    ['a protocol-relative address', '//example.com/x', null],
  ])('link: %s', (_name, href, want) => {
    expect(localLinkPath(href)).toBe(want);
  });

  it.each([
    ['src/main.rs', true],
    ['ui/src/views/App.tsx', true],
    ['/etc/hosts.conf', true],
    ['docs/指南.md', true],
    ['src/.env', true],
    ['a/b', false],
    ['main.rs', false],
    ['a / b.ts', false],
    ['https://example.com/a.js', false],
    ['src/', false],
    ['const x = a/b.c', false],
  ])('inline code %s reads as a path: %s', (code, want) => {
    expect(looksLikePath(code)).toBe(want);
  });
});

describe('preview resources', () => {
  it.each([
    ['beside the page', 'site/index.html', 'logo.png', 'site/logo.png'],
    ['up one folder', 'site/pages/a.html', '../img/a.png', 'site/img/a.png'],
    ['query and fragment dropped', 'a.html', 'style.css?v=2#x', 'style.css'],
    ['out of the project', 'a.html', '../secret.png', null],
    ['a web address is not fetched', 'a.html', 'https://example.com/a.png', null],
    ['a data address is not a file', 'a.html', 'data:image/png;base64,AA==', null],
    ['an absolute path is not the project', 'a.html', '/etc/passwd', null],
  ])('%s', (_name, file, ref, want) => {
    expect(resolveResource(file, ref)).toBe(want);
  });
});
