// The project file tree and the open files of the project panel. One project at a time: the
// panel attaches the session's project, which starts its watcher; the tree keeps the listed
// children of every folder it has shown, and a change event re-lists only the folders that
// hold changed paths. Open files keep what was read (text and revision) beside the user's
// edits; saving always goes through the checked save with the revision of the last read or
// save, so a file changed on disk in between is never overwritten without the user's word.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { errorText, shownError } from '../chat/errors';
import {
  isAtOrBelow,
  parentOf,
  type FileBase64,
  type FileContent,
  type FileEntry,
  type FilesChanged,
  type SaveReply,
  type TreeNode,
} from '../model/files';

export type FileView = 'source' | 'preview';

export interface Conflict {
  reason: 'modified' | 'missing' | 'unreadable';
  currentRevision: string | null;
}

export interface OpenFile {
  /** Project-relative, or the absolute path of an outside file admitted for preview. */
  path: string;
  name: string;
  view: FileView;
  state: 'loading' | 'ready' | 'error';
  error: string | null;
  entry: FileEntry | null;
  /** The text as last read or saved; null for folders, binary and large files. */
  content: string | null;
  revision: string | null;
  /** The user's edited text; null while unchanged. */
  draft: string | null;
  tooLarge: boolean;
  binary: boolean;
  /** A data URL of the file, for pictures. */
  imageUrl: string | null;
  /** The line to show (1-based), and a counter that asks the editor to go there again. */
  line: number | null;
  lineSeq: number;
  changedOutside: boolean;
  saving: boolean;
  conflict: Conflict | null;
}

export interface FilesState {
  root: string | null;
  /** Listed children per folder ('' is the root). */
  folders: Record<string, TreeNode[]>;
  expanded: Record<string, true>;
  loading: Record<string, true>;
  treeError: string | null;
  /** A short message about the last action (an error or what happened). */
  notice: string | null;
  tabs: OpenFile[];
  active: string | null;
  attach: (root: string) => Promise<void>;
  detach: () => Promise<void>;
  toggle: (dir: string) => Promise<void>;
  refresh: (folders: string[]) => Promise<void>;
  changed: (event: FilesChanged) => Promise<void>;
  /** `rawPath`: the exact bytes of a name that is not UTF-8, as a search result gives them. */
  open: (path: string, opts?: { view?: FileView; line?: number; rawPath?: string }) => Promise<void>;
  select: (path: string) => void;
  close: (path: string) => void;
  setView: (path: string, view: FileView) => void;
  edit: (path: string, text: string) => void;
  save: (path: string) => Promise<void>;
  overwrite: (path: string) => Promise<void>;
  reload: (path: string) => Promise<void>;
  dismissConflict: (path: string) => void;
  create: (folder: string, name: string, kind: 'file' | 'directory') => Promise<string | null>;
  rename: (path: string, newName: string) => Promise<string | null>;
  remove: (path: string) => Promise<string | null>;
  openWithSystem: (path: string) => Promise<void>;
  reveal: (path: string) => Promise<void>;
  setNotice: (notice: string | null) => void;
}

const IMAGE_EXT = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico']);
// Office documents, archives and installers go to the system's own program.
const SYSTEM_EXT = new Set(['xlsx', 'xls', 'docx', 'doc', 'pptx', 'ppt', 'pdf', 'zip', 'rar', '7z', 'tar', 'gz', 'dmg', 'exe', 'msi']);

export function extensionOf(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function isImagePath(path: string): boolean {
  return IMAGE_EXT.has(extensionOf(path));
}

export function opensWithSystem(path: string): boolean {
  return SYSTEM_EXT.has(extensionOf(path));
}

/** Whether the file has a preview beside its source. */
export function hasPreview(file: Pick<OpenFile, 'path' | 'entry'>): boolean {
  const lang = file.entry?.language;
  return lang === 'markdown' || lang === 'html' || isImagePath(file.path);
}

function nameOf(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1) || path;
}

/**
 * The listed folders that a change event touches: the folder holding each changed path, and
 * the path itself when it is a listed folder (its content changed).
 */
export function affectedFolders(changed: readonly string[], listed: Readonly<Record<string, unknown>>): string[] {
  const out = new Set<string>();
  for (const p of changed) {
    const parent = parentOf(p);
    if (parent in listed) out.add(parent);
    if (p in listed) out.add(p);
  }
  return [...out].sort();
}

/**
 * The listing without git's own folder (`.git`, at any level: a nested repository has one too):
 * it is git's bookkeeping, not the project's files. The watcher still reports changes inside it,
 * which the git panel follows; the tree has nothing there to refresh.
 */
export function withoutGitFolders(nodes: TreeNode[]): TreeNode[] {
  return nodes
    .filter((n) => n.name !== '.git')
    .map((n) => (n.children ? { ...n, children: withoutGitFolders(n.children) } : n));
}

/** Moves a path at or below `from` to the same place below `to`. */
export function movedPath(path: string, from: string, to: string): string {
  if (path === from) return to;
  if (from !== '' && path.startsWith(`${from}/`)) return to + path.slice(from.length);
  return path;
}

function blank(path: string, view: FileView): OpenFile {
  return {
    path,
    name: nameOf(path),
    view,
    state: 'loading',
    error: null,
    entry: null,
    content: null,
    revision: null,
    draft: null,
    tooLarge: false,
    binary: false,
    imageUrl: null,
    line: null,
    lineSeq: 0,
    changedOutside: false,
    saving: false,
    conflict: null,
  };
}

let attachSeq = 0;
// Replies to an older listing of the same folder are dropped.
const listSeq = new Map<string, number>();
// The exact bytes of listed paths that are not UTF-8, by the path shown: requests name such an
// entry by its rawPath, which the shown path (with U+FFFD) cannot.
const rawPaths = new Map<string, string>();
/** The path keys of a request object: `path`, and `rawPath` when the entry listed one. */
function pathKeys(path: string): { path: string; rawPath?: string } {
  const rawPath = rawPaths.get(path);
  return rawPath === undefined ? { path } : { path, rawPath };
}
/** The same for the commands whose arguments stand beside `project_root`. */
function pathArgs(root: string | null, path: string): Record<string, unknown> {
  const raw = rawPaths.get(path);
  return raw === undefined ? { project_root: root, path } : { project_root: root, path, raw_path: raw };
}
const readSeq = new Map<string, number>();

/** A project file's bytes as base64 (a preview's pictures), outside the open files. */
export function readProjectBase64(root: string, path: string): Promise<FileBase64> {
  return invoke<FileBase64>('project_file_read_base64', { project_root: root, path });
}

/** A project file's text (a preview's style sheets), outside the open files. */
export function readProjectFile(root: string, path: string): Promise<FileContent> {
  return invoke<FileContent>('project_file_read', { project_root: root, path });
}

// A listing of a folder that no longer exists, or whose path now leads through a file.
const GONE = /\(os error (2|20)\)$/;

export const useFilesStore = create<FilesState>((set, get) => {
  const patch = (path: string, change: Partial<OpenFile> | ((f: OpenFile) => Partial<OpenFile>)) =>
    set((s) => ({
      tabs: s.tabs.map((f) => (f.path === path ? { ...f, ...(typeof change === 'function' ? change(f) : change) } : f)),
    }));

  const list = async (folder: string, depth: number): Promise<void> => {
    const root = get().root;
    if (root === null) return;
    const n = (listSeq.get(folder) ?? 0) + 1;
    listSeq.set(folder, n);
    set((s) => ({ loading: { ...s.loading, [folder]: true } }));
    const request: Record<string, unknown> = { projectRoot: root, includeHidden: true, depth };
    if (folder !== '') Object.assign(request, pathKeys(folder));
    try {
      const nodes = withoutGitFolders(await invoke<TreeNode[]>('project_file_list', { request }));
      if (get().root !== root || listSeq.get(folder) !== n) return;
      const remember = (list: TreeNode[]) => {
        for (const node of list) {
          if (node.rawPath !== undefined) rawPaths.set(node.path, node.rawPath);
          if (node.children) remember(node.children);
        }
      };
      remember(nodes);
      set((s) => {
        const folders = { ...s.folders, [folder]: nodes };
        // Nested children of a deeper listing fill their folders too.
        const fill = (list: TreeNode[]) => {
          for (const node of list) {
            if (node.kind === 'directory' && node.children) {
              folders[node.path] = node.children;
              fill(node.children);
            }
          }
        };
        fill(nodes);
        // A folder that is gone from its parent is forgotten with everything below it.
        const present = new Set(nodes.filter((x) => x.kind === 'directory').map((x) => x.path));
        const expanded = { ...s.expanded };
        for (const key of Object.keys(folders)) {
          if (key !== folder && parentOf(key) === folder && !present.has(key)) {
            for (const k of Object.keys(folders)) if (isAtOrBelow(k, key)) delete folders[k];
            for (const k of Object.keys(expanded)) if (isAtOrBelow(k, key)) delete expanded[k];
          }
        }
        const loading = { ...s.loading };
        delete loading[folder];
        return { folders, expanded, loading, treeError: folder === '' ? null : s.treeError };
      });
    } catch (e) {
      if (get().root !== root || listSeq.get(folder) !== n) return;
      set((s) => {
        const loading = { ...s.loading };
        delete loading[folder];
        if (folder !== '' && GONE.test(errorText(e))) {
          // The folder went away between the change that asked for it and its listing (a
          // tool's temporary folder): nothing failed, it is forgotten as its parent's next
          // listing would.
          const folders: Record<string, TreeNode[]> = {};
          for (const [k, v] of Object.entries(s.folders)) if (!isAtOrBelow(k, folder)) folders[k] = v;
          const parent = parentOf(folder);
          if (folders[parent]) folders[parent] = folders[parent].filter((x) => x.path !== folder);
          const expanded = { ...s.expanded };
          for (const k of Object.keys(expanded)) if (isAtOrBelow(k, folder)) delete expanded[k];
          return { loading, folders, expanded };
        }
        return folder === '' ? { loading, treeError: shownError(e) } : { loading, notice: shownError(e) };
      });
    }
  };

  const read = async (path: string): Promise<void> => {
    const root = get().root;
    if (root === null) return;
    const n = (readSeq.get(path) ?? 0) + 1;
    readSeq.set(path, n);
    const current = () => get().root === root && readSeq.get(path) === n;
    try {
      const got = await invoke<FileContent>('project_file_read', pathArgs(root, path));
      if (!current()) return;
      let imageUrl: string | null = null;
      if (!got.tooLarge && got.entry.kind !== 'directory' && isImagePath(path)) {
        const b = await invoke<FileBase64>('project_file_read_base64', pathArgs(root, path));
        if (!current()) return;
        imageUrl = `data:${b.mimeType};base64,${b.base64}`;
      }
      patch(path, (f) => ({
        state: 'ready',
        error: null,
        entry: got.entry,
        content: got.content,
        revision: got.revision,
        draft: null,
        tooLarge: got.tooLarge,
        binary: got.binary,
        imageUrl,
        changedOutside: false,
        conflict: null,
        view: imageUrl !== null && got.content === null ? 'preview' : f.view,
      }));
    } catch (e) {
      if (current()) patch(path, { state: 'error', error: shownError(e) });
    }
  };

  const checkOutside = async (path: string, revision: string | null): Promise<void> => {
    const root = get().root;
    let current: string | null = null;
    try {
      current = (await invoke<FileContent>('project_file_read', pathArgs(root, path))).revision;
    } catch {
      // Gone or unreadable: that is a change too.
    }
    if (get().root !== root) return;
    const now = get().tabs.find((f) => f.path === path);
    if (now && now.revision === revision && current !== revision) patch(path, { changedOutside: true });
  };

  const saveWith = async (path: string, expectedRevision: string): Promise<void> => {
    const root = get().root;
    const file = get().tabs.find((f) => f.path === path);
    if (root === null || !file || file.saving) return;
    const content = file.draft ?? file.content;
    if (content === null) return;
    patch(path, { saving: true });
    try {
      const reply = await invoke<SaveReply>('project_file_save_checked', {
        request: { projectRoot: root, ...pathKeys(path), content, expectedRevision },
      });
      if (get().root !== root) return;
      if (reply.status === 'saved') {
        patch(path, (f) => ({
          saving: false,
          content,
          revision: reply.revision,
          entry: reply.entry ?? f.entry,
          // Typing that went on while the save ran stays an edit.
          draft: f.draft === null || f.draft === content ? null : f.draft,
          conflict: null,
          changedOutside: false,
        }));
      } else {
        patch(path, { saving: false, conflict: { reason: reply.reason, currentRevision: reply.currentRevision } });
      }
    } catch (e) {
      patch(path, { saving: false });
      set({ notice: `保存失败：${shownError(e)}` });
    }
  };

  return {
    root: null,
    folders: {},
    expanded: {},
    loading: {},
    treeError: null,
    notice: null,
    tabs: [],
    active: null,
    attach: async (root) => {
      if (get().root === root) return;
      await get().detach();
      const n = ++attachSeq;
      listSeq.clear();
      readSeq.clear();
      set({ root, folders: {}, expanded: { '': true }, loading: {}, treeError: null, notice: null, tabs: [], active: null });
      try {
        await invoke('project_file_watch_start', { project_root: root });
      } catch (e) {
        // The tree still works without live updates.
        if (n === attachSeq) set({ notice: `无法监视文件变化：${shownError(e)}` });
      }
      if (n === attachSeq) await list('', 2);
    },
    detach: async () => {
      const root = get().root;
      attachSeq += 1;
      if (root === null) return;
      set({ root: null, folders: {}, expanded: {}, tabs: [], active: null });
      await invoke('project_file_watch_stop', { project_root: root }).catch(() => undefined);
    },
    toggle: async (dir) => {
      if (get().expanded[dir]) {
        set((s) => {
          const expanded = { ...s.expanded };
          delete expanded[dir];
          return { expanded };
        });
        return;
      }
      set((s) => ({ expanded: { ...s.expanded, [dir]: true } }));
      if (!(dir in get().folders)) await list(dir, 1);
    },
    refresh: async (folders) => {
      await Promise.all(folders.map((f) => list(f, f === '' ? 2 : 1)));
    },
    changed: async (ev) => {
      const s = get();
      if (s.root === null || ev.projectRoot !== s.root) return;
      const folders = affectedFolders(ev.changedPaths, s.folders);
      const changed = new Set(ev.changedPaths);
      const reloads: Promise<void>[] = [];
      for (const f of s.tabs) {
        if (!changed.has(f.path)) continue;
        // An edited file is not replaced under the user's hands (its save will be checked);
        // it is only marked when its bytes really differ from what was read (our own save
        // reports a change too).
        if (f.draft !== null) reloads.push(checkOutside(f.path, f.revision));
        else reloads.push(read(f.path));
      }
      await Promise.all([get().refresh(folders), ...reloads]);
    },
    open: async (path, opts = {}) => {
      const root = get().root;
      if (root === null) return;
      if (opts.rawPath !== undefined) rawPaths.set(path, opts.rawPath);
      if (opensWithSystem(path)) {
        await get().openWithSystem(path);
        return;
      }
      const have = get().tabs.find((f) => f.path === path);
      if (have) {
        set({ active: path });
        patch(path, (f) => ({
          view: opts.view ?? f.view,
          line: opts.line ?? f.line,
          lineSeq: opts.line ? f.lineSeq + 1 : f.lineSeq,
        }));
        if (have.state === 'error') await read(path);
        return;
      }
      const file = blank(path, opts.view ?? 'source');
      if (opts.line) {
        file.line = opts.line;
        file.lineSeq = 1;
      }
      set((s) => ({ tabs: [...s.tabs, file], active: path }));
      await read(path);
    },
    select: (path) => set({ active: path }),
    close: (path) =>
      set((s) => {
        const i = s.tabs.findIndex((f) => f.path === path);
        if (i < 0) return {};
        const tabs = s.tabs.filter((f) => f.path !== path);
        const active = s.active === path ? (tabs[Math.min(i, tabs.length - 1)]?.path ?? null) : s.active;
        return { tabs, active };
      }),
    setView: (path, view) => patch(path, { view }),
    edit: (path, text) => patch(path, (f) => ({ draft: text === f.content ? null : text })),
    save: async (path) => {
      const file = get().tabs.find((f) => f.path === path);
      if (!file || file.revision === null) return;
      await saveWith(path, file.revision);
    },
    overwrite: async (path) => {
      const file = get().tabs.find((f) => f.path === path);
      const c = file?.conflict;
      if (!c || c.reason !== 'modified' || c.currentRevision === null) return;
      patch(path, { conflict: null });
      await saveWith(path, c.currentRevision);
    },
    reload: async (path) => {
      patch(path, { conflict: null, draft: null });
      await read(path);
    },
    dismissConflict: (path) => patch(path, { conflict: null }),
    create: async (folder, name, kind) => {
      const root = get().root;
      const trimmed = name.trim();
      if (root === null || trimmed === '') return '名称不能为空';
      try {
        const entry = await invoke<FileEntry>('project_file_create', {
          request: { projectRoot: root, ...pathKeys(folder), name: trimmed, kind },
        });
        set((s) => ({ expanded: { ...s.expanded, [folder]: true } }));
        await list(folder, folder === '' ? 2 : 1);
        if (kind === 'file') await get().open(entry.path);
        return null;
      } catch (e) {
        return shownError(e);
      }
    },
    rename: async (path, newName) => {
      const root = get().root;
      const trimmed = newName.trim();
      if (root === null || trimmed === '') return '名称不能为空';
      if (trimmed === nameOf(path)) return null;
      try {
        const entry = await invoke<FileEntry>('project_file_rename', {
          request: { projectRoot: root, ...pathKeys(path), newName: trimmed },
        });
        const to = entry.path;
        set((s) => {
          const folders: Record<string, TreeNode[]> = {};
          for (const [k, v] of Object.entries(s.folders)) if (!isAtOrBelow(k, path) || k === '') folders[k] = v;
          const expanded: Record<string, true> = {};
          for (const k of Object.keys(s.expanded)) expanded[movedPath(k, path, to)] = true;
          return {
            folders,
            expanded,
            tabs: s.tabs.map((f) => {
              const p = movedPath(f.path, path, to);
              return p === f.path ? f : { ...f, path: p, name: nameOf(p) };
            }),
            active: s.active === null ? null : movedPath(s.active, path, to),
          };
        });
        await list(parentOf(path), parentOf(path) === '' ? 2 : 1);
        return null;
      } catch (e) {
        return shownError(e);
      }
    },
    remove: async (path) => {
      const root = get().root;
      if (root === null) return null;
      try {
        await invoke('project_file_delete', { request: { projectRoot: root, ...pathKeys(path) } });
        set((s) => {
          const tabs = s.tabs.filter((f) => !isAtOrBelow(f.path, path));
          const active = s.active !== null && isAtOrBelow(s.active, path) ? (tabs[0]?.path ?? null) : s.active;
          return { tabs, active };
        });
        await list(parentOf(path), parentOf(path) === '' ? 2 : 1);
        return null;
      } catch (e) {
        return shownError(e);
      }
    },
    openWithSystem: async (path) => {
      const root = get().root;
      if (root === null) return;
      try {
        await invoke('project_file_open_with_default_app', { request: { projectRoot: root, ...pathKeys(path) } });
        set({ notice: `已用系统应用打开：${nameOf(path)}` });
      } catch (e) {
        set({ notice: `无法用系统应用打开：${shownError(e)}` });
      }
    },
    reveal: async (path) => {
      const root = get().root;
      if (root === null) return;
      try {
        await invoke('project_file_open_in_file_manager', { request: { projectRoot: root, ...pathKeys(path) } });
      } catch (e) {
        set({ notice: `无法打开文件管理器：${shownError(e)}` });
      }
    },
    setNotice: (notice) => set({ notice }),
  };
});
