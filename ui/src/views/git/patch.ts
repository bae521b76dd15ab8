// Reading git's unified patches for the git panel: the patch of a whole comparison is cut into
// its files, each file's hunks become rows with line numbers (the rows the chat's edit diff
// uses), and rows are paired for the side-by-side view. When the patch holds no hunk for a
// file (binary, a rename in git's notation, a mode change), the rows come from the file's two
// texts instead.
import { diffRows, type DiffLine } from '../../model/diff';

export type { DiffLine };

export interface PatchFile {
  /** Path before the change (null for an added file), as git names it. */
  oldPath: string | null;
  /** Path after the change (null for a deleted file). */
  newPath: string | null;
  binary: boolean;
  hunks: number;
  rows: DiffLine[];
  added: number;
  removed: number;
}

const utf8 = new TextDecoder('utf-8');

/**
 * A path as git prints it: a name with special characters comes in double quotes with C escapes,
 * bytes outside ASCII as octal (git's default quoting), which are decoded as UTF-8.
 */
export function unquoteGitPath(text: string): string {
  if (text.length < 2 || !text.startsWith('"') || !text.endsWith('"')) return text;
  const bytes: number[] = [];
  const push = (s: string) => bytes.push(...new TextEncoder().encode(s));
  const simple: Record<string, string> = { n: '\n', t: '\t', r: '\r', a: '\x07', b: '\b', f: '\f', v: '\v', '"': '"', '\\': '\\' };
  for (let i = 1; i < text.length - 1; i++) {
    const c = text[i];
    if (c !== '\\' || i + 1 >= text.length - 1) {
      push(c);
      continue;
    }
    const next = text[i + 1];
    if (/[0-7]/.test(next)) {
      let j = i + 1;
      let digits = '';
      while (j < text.length - 1 && digits.length < 3 && /[0-7]/.test(text[j])) digits += text[j++];
      bytes.push(parseInt(digits, 8) & 0xff);
      i = j - 1;
    } else if (next in simple) {
      push(simple[next]);
      i++;
    } else {
      push(next);
      i++;
    }
  }
  return utf8.decode(new Uint8Array(bytes));
}

/** The path of a "--- a/x" or "+++ b/x" line; null for /dev/null. */
function sidePath(rest: string): string | null {
  // git ends the name with a tab when it holds a blank.
  const name = unquoteGitPath(rest.endsWith('\t') ? rest.slice(0, -1) : rest);
  if (name === '/dev/null') return null;
  return /^[ab]\//.test(name) ? name.slice(2) : name;
}

/** The two names of a "diff --git a/x b/y" line, when it can be read without the ---/+++ lines. */
function headerPaths(rest: string): [string | null, string | null] {
  if (rest.startsWith('"')) {
    const m = /^("(?:[^"\\]|\\.)*")\s+(.+)$/.exec(rest);
    if (!m) return [null, null];
    return [sidePath(m[1]), sidePath(m[2])];
  }
  // Unquoted and the same name on both sides: "a/<name> b/<name>".
  if (rest.length % 2 === 1) {
    const half = (rest.length - 1) / 2;
    const a = rest.slice(0, half);
    const b = rest.slice(half + 1);
    if (a.startsWith('a/') && b.startsWith('b/') && a.slice(2) === b.slice(2)) return [a.slice(2), b.slice(2)];
  }
  const m = /^(a\/.*?) (b\/.*)$/.exec(rest);
  return m ? [sidePath(m[1]), sidePath(m[2])] : [null, null];
}

const HUNK = /^@@+ -(\d+)(?:,(\d+))? (?:-\d+(?:,\d+)? )*\+(\d+)(?:,(\d+))? @@+/;

/** Cuts a patch of any number of files into its files, in order. */
export function parsePatch(patch: string): PatchFile[] {
  const files: PatchFile[] = [];
  let file: PatchFile | null = null;
  let inHunk = false;
  let combined = 1; // marker columns: 1, or the parent count of a merge's combined diff
  let o = 0;
  let n = 0;
  let lastOld = 0;
  const lines = patch.split('\n');
  if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  for (const raw of lines) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (line.startsWith('diff --git ') || line.startsWith('diff --cc ') || line.startsWith('diff --combined ')) {
      file = { oldPath: null, newPath: null, binary: false, hunks: 0, rows: [], added: 0, removed: 0 };
      files.push(file);
      inHunk = false;
      lastOld = 0;
      if (line.startsWith('diff --git ')) {
        [file.oldPath, file.newPath] = headerPaths(line.slice('diff --git '.length));
        combined = 1;
      } else {
        const name = unquoteGitPath(line.slice(line.indexOf(' ', 5) + 1));
        file.oldPath = file.newPath = name;
        combined = 2;
      }
      continue;
    }
    if (!file) continue;
    const hunk = HUNK.exec(line);
    if (hunk) {
      combined = Math.max(1, (/^@+/.exec(line)?.[0].length ?? 2) - 1);
      o = Number(hunk[1]);
      n = Number(hunk[3]);
      // A hunk of an empty side starts at line 0.
      const first = o === 0 ? 0 : o - 1;
      if (first > lastOld) file.rows.push({ kind: 'gap', text: `… ${first - lastOld} 行未改动 …` });
      file.hunks += 1;
      inHunk = true;
      continue;
    }
    if (!inHunk) {
      if (line.startsWith('--- ')) file.oldPath = sidePath(line.slice(4));
      else if (line.startsWith('+++ ')) file.newPath = sidePath(line.slice(4));
      else if (line.startsWith('rename from ')) file.oldPath = unquoteGitPath(line.slice(12));
      else if (line.startsWith('rename to ')) file.newPath = unquoteGitPath(line.slice(10));
      else if (line.startsWith('new file mode')) file.oldPath = null;
      else if (line.startsWith('deleted file mode')) file.newPath = null;
      else if (line.startsWith('Binary files ') || line === 'GIT binary patch') file.binary = true;
      continue;
    }
    if (line.startsWith('\\')) continue; // "\ No newline at end of file"
    const marks = line.slice(0, combined);
    const text = line.slice(combined);
    if (marks.includes('+')) {
      file.rows.push({ kind: 'add', text, newNo: n++ });
      file.added++;
    } else if (marks.includes('-')) {
      file.rows.push({ kind: 'del', text, oldNo: o++ });
      file.removed++;
      lastOld = o - 1;
    } else if (marks.trim() === '') {
      file.rows.push({ kind: 'ctx', text, oldNo: o++, newNo: n++ });
      lastOld = o - 1;
    } else {
      // Anything else ends the hunk (a header line git would never put inside one).
      inHunk = false;
    }
  }
  return files;
}

/** The file of a patch whose new (else old) name is `path`. */
export function patchFileFor(files: readonly PatchFile[], path: string): PatchFile | null {
  return files.find((f) => f.newPath === path) ?? files.find((f) => f.oldPath === path) ?? null;
}

export interface FileRows {
  rows: DiffLine[];
  added: number;
  removed: number;
  /** Where the rows come from: the patch's hunks, the two texts, or nothing to show. */
  source: 'patch' | 'texts' | 'none';
  binary: boolean;
}

/**
 * The rows of one file: the patch's hunks when it holds any for the file, else a line diff of
 * the two texts when they differ.
 */
export function fileRows(
  patch: string | readonly PatchFile[],
  path: string,
  texts?: { base: string; current: string; isBinary?: boolean },
): FileRows {
  const files = typeof patch === 'string' ? parsePatch(patch) : patch;
  const found = patchFileFor(files, path);
  if (found && found.hunks > 0) return { rows: found.rows, added: found.added, removed: found.removed, source: 'patch', binary: false };
  const binary = (found?.binary ?? false) || (texts?.isBinary ?? false);
  if (texts && !texts.isBinary && texts.base !== texts.current) {
    const own = diffRows(texts.base, texts.current);
    return { rows: own.rows, added: own.added, removed: own.removed, source: 'texts', binary: false };
  }
  return { rows: [], added: 0, removed: 0, source: 'none', binary };
}

export interface SideRow {
  kind: 'pair' | 'gap';
  left?: DiffLine;
  right?: DiffLine;
  text?: string;
}

/**
 * Rows side by side: unchanged lines on both sides, a run of deleted lines beside the run of
 * added lines that follows it, line by line.
 */
export function sideBySide(rows: readonly DiffLine[]): SideRow[] {
  const out: SideRow[] = [];
  let i = 0;
  while (i < rows.length) {
    const r = rows[i];
    if (r.kind === 'gap') {
      out.push({ kind: 'gap', text: r.text });
      i++;
    } else if (r.kind === 'ctx') {
      out.push({ kind: 'pair', left: r, right: r });
      i++;
    } else {
      const dels: DiffLine[] = [];
      const adds: DiffLine[] = [];
      while (i < rows.length && rows[i].kind === 'del') dels.push(rows[i++]);
      while (i < rows.length && rows[i].kind === 'add') adds.push(rows[i++]);
      for (let k = 0; k < Math.max(dels.length, adds.length); k++) out.push({ kind: 'pair', left: dels[k], right: adds[k] });
    }
  }
  return out;
}
