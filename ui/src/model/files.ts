// The records of the project file commands as the page reads them: the files panel, its search
// and pickers, and the artifacts panel share them.

export type FileKind = 'directory' | 'text' | 'binary' | 'large';

export interface FileEntry {
  path: string;
  /** The exact bytes of a path that is not UTF-8 (`path` shows them with U+FFFD), to send back. */
  rawPath?: string;
  name: string;
  kind: FileKind;
  sizeBytes: number | null;
  modifiedAt: string | null;
  language: string | null;
  writable: boolean;
}

export interface TreeNode extends FileEntry {
  children: TreeNode[] | null;
  hasMoreChildren: boolean | null;
}

export interface FileContent {
  entry: FileEntry;
  content: string | null;
  revision: string | null;
  tooLarge: boolean;
  binary: boolean;
}

export interface FileBase64 {
  entry: FileEntry;
  mimeType: string;
  base64: string;
}

export type SaveReply =
  | { status: 'saved'; entry: FileEntry | null; revision: string }
  | { status: 'conflict'; reason: 'modified' | 'missing' | 'unreadable'; currentRevision: string | null };

export interface FilenameMatch {
  path: string;
  /** The path's own bytes (base64) when they are not valid UTF-8; `path` then shows U+FFFD. */
  rawPath?: string;
  name: string;
}

export interface ContentMatch {
  line: number;
  startColumn: number;
  endColumn: number;
  /** The line, or for a long line a window of it starting at `previewStartColumn`. */
  preview: string;
  previewStartColumn: number;
}

export interface ContentGroup {
  path: string;
  rawPath?: string;
  name: string;
  language: string | null;
  matches: ContentMatch[];
}

export interface SearchResult {
  filenameMatches: FilenameMatch[];
  filenameMatchCount: number;
  contentGroups: ContentGroup[];
  contentMatchCount: number;
  truncated: boolean;
}

export interface FilesChanged {
  projectRoot: string;
  changedPaths: string[];
}

/** The folder holding a project-relative path ('' for the root and its direct children). */
export function parentOf(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

/** Whether `path` is `base` or lies below it (project-relative, '/' separators). */
export function isAtOrBelow(path: string, base: string): boolean {
  return base === '' || path === base || path.startsWith(`${base}/`);
}
