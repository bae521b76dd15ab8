// Files and skills attached to the composer of the open chat, from the tree's "添加到聊天",
// the composer's file and skill pickers, a tree entry dragged onto the composer, or files
// dropped from the system. Each attachment
// goes out as one line before the typed text; a skill as "/name " in front of it.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { shownError } from '../chat/errors';

export type Attachment =
  | { type: 'projectFile'; projectRoot: string; path: string; name: string }
  | { type: 'externalFile'; path: string; name: string }
  | { type: 'skill'; skillName: string };

type DropReply =
  | { type: 'projectFile'; projectRoot: string; path: string; name: string; notice: string | null }
  | { type: 'externalFile'; path: string; name: string; notice: string | null }
  | { type: 'skill'; skillName: string };

export interface ComposerFilesState {
  /** The project whose composer holds the attachments. */
  owner: string | null;
  items: Attachment[];
  notices: string[];
  busy: boolean;
  /** "添加到聊天" from the tree or the file picker. */
  /** `rawPath`: the exact bytes of a name that is not UTF-8, as the picker's listing gives them. */
  addReference: (projectRoot: string, path: string, rawPath?: string) => Promise<void>;
  /** A skill chosen in the skill picker: the same chip as a dropped skill. */
  addSkill: (projectRoot: string, skillName: string) => void;
  dropTreeEntry: (projectRoot: string, path: string) => Promise<void>;
  /** System drops, one path after the other in the drop's order. */
  dropPaths: (projectRoot: string, paths: string[]) => Promise<void>;
  remove: (index: number) => void;
  clear: () => void;
  clearNotices: () => void;
  /** A message of the composer's own (a drop it could not use). */
  note: (projectRoot: string, text: string) => void;
}

export function attachmentKey(a: Attachment): string {
  return a.type === 'skill' ? `skill:${a.skillName}` : `${a.type}:${a.path}`;
}

/** The text that goes out: skill words, then one line per file, then what was typed. */
export function withAttachments(items: readonly Attachment[], text: string): string {
  const skills = items.filter((a) => a.type === 'skill').map((a) => `/${a.skillName} `).join('');
  const lines = items.flatMap((a) =>
    a.type === 'projectFile' ? [`[项目文件] ${a.path}`] : a.type === 'externalFile' ? [`[外部文件] ${a.path}`] : [],
  );
  return lines.length === 0 ? `${skills}${text}` : `${skills}${lines.join('\n')}\n${text}`;
}

/** The local paths of a system drop: file URIs of a uri-list, or absolute paths one per line. */
export function droppedPaths(uriList: string, plain: string): string[] {
  const fromUris = uriList
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#') && /^file:/i.test(l))
    .map((l) => {
      try {
        return decodeURIComponent(new URL(l).pathname);
      } catch {
        return '';
      }
    })
    .filter((p) => p !== '');
  if (fromUris.length > 0) return fromUris;
  return plain
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l.startsWith('/'));
}

export const useComposerFilesStore = create<ComposerFilesState>((set) => {
  const take = (projectRoot: string, reply: DropReply) =>
    set((s) => {
      const items = s.owner === projectRoot ? s.items : [];
      const item: Attachment =
        reply.type === 'projectFile'
          ? { type: 'projectFile', projectRoot: reply.projectRoot, path: reply.path, name: reply.name }
          : reply.type === 'externalFile'
            ? { type: 'externalFile', path: reply.path, name: reply.name }
            : { type: 'skill', skillName: reply.skillName };
      const notice = reply.type === 'skill' ? null : reply.notice;
      const known = items.some((a) => attachmentKey(a) === attachmentKey(item));
      return {
        owner: projectRoot,
        items: known ? items : [...items, item],
        notices: notice ? [...(s.owner === projectRoot ? s.notices : []), notice] : s.owner === projectRoot ? s.notices : [],
      };
    });
  const note = (projectRoot: string, text: string) =>
    set((s) => ({
      owner: projectRoot,
      items: s.owner === projectRoot ? s.items : [],
      notices: [...(s.owner === projectRoot ? s.notices : []), text],
    }));
  const fail = (projectRoot: string, label: string, e: unknown) => note(projectRoot, `${label}：${shownError(e)}`);
  const nameOf = (p: string) => p.slice(p.lastIndexOf('/') + 1) || p;
  return {
    owner: null,
    items: [],
    notices: [],
    busy: false,
    addReference: async (projectRoot, path, rawPath) => {
      try {
        const r = await invoke<Extract<DropReply, { type: 'projectFile' }>>('project_file_build_chat_reference', {
          project_root: projectRoot,
          path,
          ...(rawPath === undefined ? {} : { raw_path: rawPath }),
        });
        take(projectRoot, { ...r, notice: null });
      } catch (e) {
        fail(projectRoot, nameOf(path), e);
      }
    },
    addSkill: (projectRoot, skillName) => take(projectRoot, { type: 'skill', skillName }),
    dropTreeEntry: async (projectRoot, path) => {
      try {
        take(projectRoot, await invoke<DropReply>('composer_tree_drop_resolve', { project_root: projectRoot, project_relative_path: path }));
      } catch (e) {
        fail(projectRoot, nameOf(path), e);
      }
    },
    dropPaths: async (projectRoot, paths) => {
      set({ busy: true });
      try {
        for (const p of paths) {
          try {
            take(projectRoot, await invoke<DropReply>('composer_drop_resolve', { project_root: projectRoot, dropped_path: p }));
          } catch (e) {
            fail(projectRoot, nameOf(p), e);
          }
        }
      } finally {
        set({ busy: false });
      }
    },
    remove: (index) => set((s) => ({ items: s.items.filter((_, i) => i !== index) })),
    clear: () => set({ items: [], notices: [] }),
    clearNotices: () => set({ notices: [] }),
    note,
  };
});

/** What the composer sends for the project `owner`: attachments of another project do not count. */
export function attachmentsFor(projectPath: string | undefined): Attachment[] {
  const s = useComposerFilesStore.getState();
  return projectPath !== undefined && s.owner === projectPath ? s.items : [];
}
