import { describe, expect, it } from 'vitest';
import { fileRows, parsePatch, patchFileFor, sideBySide, unquoteGitPath } from './patch';
import { lineCounts } from '../../model/diff';

// Patches as git prints them (from real runs of git 2.39 in a scratch repository).
const MODIFIED = [
  'diff --git a/src/a.ts b/src/a.ts',
  'index 1111111..2222222 100644',
  '--- a/src/a.ts',
  '+++ b/src/a.ts',
  '@@ -1,3 +1,3 @@',
  ' one',
  '-two',
  '+TWO',
  ' three',
  '@@ -10,2 +10,3 @@ function f() {',
  ' ten',
  ' eleven',
  '+twelve',
  '',
].join('\n');

const SPACED_AND_QUOTED = [
  'diff --git a/sp ace.txt b/sp ace.txt',
  'index 7898192..93829c7 100644',
  '--- a/sp ace.txt\t',
  '+++ b/sp ace.txt\t',
  '@@ -1 +1,2 @@',
  ' a',
  '+x',
  'diff --git "a/new \\303\\274.txt" "b/new \\303\\274.txt"',
  'new file mode 100644',
  'index 0000000..f2ad6c7',
  '--- /dev/null',
  '+++ "b/new \\303\\274.txt"\t',
  '@@ -0,0 +1 @@',
  '+c',
  '\\ No newline at end of file',
  'diff --git a/gone.txt b/gone.txt',
  'deleted file mode 100644',
  'index e69de29..0000000',
  'diff --git a/img.png b/img.png',
  'index 1234567..89abcde 100644',
  'Binary files a/img.png and b/img.png differ',
  'diff --git a/old name.txt b/new name.txt',
  'similarity index 100%',
  'rename from old name.txt',
  'rename to new name.txt',
  '',
].join('\n');

describe('git paths', () => {
  it.each([
    ['plain.txt', 'plain.txt'],
    ['"\\303\\274.txt"', 'ü.txt'],
    ['"tab\\there"', 'tab\there'],
    ['"quote\\"d"', 'quote"d'],
    ['"back\\\\slash"', 'back\\slash'],
    ['"', '"'],
  ])('%s reads as %s', (raw, path) => expect(unquoteGitPath(raw)).toBe(path));
});

describe('patch files', () => {
  it('numbers the lines of each hunk and folds the unchanged lines between hunks', () => {
    const [f] = parsePatch(MODIFIED);
    expect(f.oldPath).toBe('src/a.ts');
    expect(f.newPath).toBe('src/a.ts');
    expect(f.hunks).toBe(2);
    expect([f.added, f.removed]).toEqual([2, 1]);
    expect(f.rows.map((r) => [r.kind, r.oldNo ?? null, r.newNo ?? null, r.text])).toEqual([
      ['ctx', 1, 1, 'one'],
      ['del', 2, null, 'two'],
      ['add', null, 2, 'TWO'],
      ['ctx', 3, 3, 'three'],
      ['gap', null, null, '… 6 行未改动 …'],
      ['ctx', 10, 10, 'ten'],
      ['ctx', 11, 11, 'eleven'],
      ['add', null, 12, 'twelve'],
    ]);
  });

  it.each([
    ['sp ace.txt', 'sp ace.txt', 'sp ace.txt', 1, false],
    ['new ü.txt', null, 'new ü.txt', 1, false],
    ['gone.txt', 'gone.txt', null, 0, false],
    ['img.png', 'img.png', 'img.png', 0, true],
    ['new name.txt', 'old name.txt', 'new name.txt', 0, false],
  ])('%s: old %s, new %s, %i hunks, binary %s', (path, oldPath, newPath, hunks, binary) => {
    const f = patchFileFor(parsePatch(SPACED_AND_QUOTED), path);
    expect(f).not.toBeNull();
    expect([f!.oldPath, f!.newPath, f!.hunks, f!.binary]).toEqual([oldPath, newPath, hunks, binary]);
  });

  it('finds a file by its old name too, and nothing for a name the patch lacks', () => {
    const files = parsePatch(SPACED_AND_QUOTED);
    expect(patchFileFor(files, 'old name.txt')?.newPath).toBe('new name.txt');
    expect(patchFileFor(files, 'nope.txt')).toBeNull();
    expect(parsePatch('')).toEqual([]);
  });

  it('reads a merge commit\'s combined diff by its two marker columns', () => {
    const [f] = parsePatch(['diff --cc m.txt', 'index 1,2..3', '@@@ -1,1 -1,1 +1,2 @@@', '- a', ' -b', '++c', '  same', ''].join('\n'));
    expect(f.newPath).toBe('m.txt');
    expect(f.rows.map((r) => [r.kind, r.text])).toEqual([
      ['del', 'a'],
      ['del', 'b'],
      ['add', 'c'],
      ['ctx', 'same'],
    ]);
  });
});

describe('rows of one file', () => {
  it.each([
    ['the patch has hunks for it', MODIFIED, 'src/a.ts', undefined, 'patch', 2, 1],
    ['no hunk: the two texts', SPACED_AND_QUOTED, 'new name.txt', { base: 'x\n', current: 'y\n' }, 'texts', 1, 1],
    ['not in the patch: the two texts', '', 'u.txt', { base: '', current: 'a\nb\n' }, 'texts', 2, 0],
    ['no hunk and equal texts', SPACED_AND_QUOTED, 'new name.txt', { base: 'same\n', current: 'same\n' }, 'none', 0, 0],
    ['binary', SPACED_AND_QUOTED, 'img.png', { base: '', current: '' }, 'none', 0, 0],
    ['a submodule', '', 'sub', { base: '', current: '', isBinary: true }, 'none', 0, 0],
  ] as const)('%s', (_name, patch, path, texts, source, added, removed) => {
    const r = fileRows(patch, path, texts);
    expect([r.source, r.added, r.removed]).toEqual([source, added, removed]);
  });

  it('says binary for a binary file and a submodule', () => {
    expect(fileRows(SPACED_AND_QUOTED, 'img.png').binary).toBe(true);
    expect(fileRows('', 'sub', { base: '', current: '', isBinary: true }).binary).toBe(true);
    expect(fileRows('', 'x.txt').binary).toBe(false);
  });
});

describe('side by side', () => {
  it('pairs a run of deletions with the additions after it, line by line', () => {
    const rows = fileRows('', 'f', { base: 'a\nb\nc\nd\n', current: 'a\nB\nC\nX\nd\n' }).rows;
    expect(sideBySide(rows).map((r) => [r.left?.text ?? null, r.right?.text ?? null])).toEqual([
      ['a', 'a'],
      ['b', 'B'],
      ['c', 'C'],
      [null, 'X'],
      ['d', 'd'],
    ]);
  });

  it('keeps gaps as full-width rows', () => {
    const [f] = parsePatch(MODIFIED);
    const side = sideBySide(f.rows);
    expect(side.filter((r) => r.kind === 'gap').map((r) => r.text)).toEqual(['… 6 行未改动 …']);
    expect(side.length).toBe(f.rows.length - 1);
  });
});

describe('line counts', () => {
  it.each([
    ['', '', 0, 0],
    ['a\n', 'a\n', 0, 0],
    ['', 'a\nb\n', 2, 0],
    ['a\nb\n', '', 0, 2],
    ['a\nb\n', 'a\nc\n', 1, 1],
  ])('%j -> %j: +%i -%i', (base, current, additions, deletions) => {
    expect(lineCounts(base, current)).toEqual({ additions, deletions });
  });
});
