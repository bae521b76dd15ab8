// The results panel of a session: the Markdown artifacts of the session's project with the
// state of each file, registering a file of the project, and showing one. The list is read
// again whenever the native side says an artifact of the shown project changed; only the
// reply to the latest read counts. Showing an artifact records the opening once its text is on
// the screen (the view calls `shown`), which moves it to the top of the list.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { shownError } from '../chat/errors';
import { projectKeyOf } from './skillPicker';
import type { FileContent } from '../views/files/types';

export const ARTIFACTS_CHANGED = 'artifacts://changed';

export type Availability = 'available' | 'missing' | 'unreadable';

export interface ArtifactRecord {
  id: string;
  projectPath: string;
  projectKey: string;
  relativePath: string;
  kind: 'markdown';
  role: 'result' | 'skill_draft';
  title: string;
  originSessionId: string | null;
  createdAt: string;
  updatedAt: string;
  lastOpenedAt: string | null;
  availability: Availability;
  availabilityMessage: string | null;
}

export interface ShownArtifact {
  record: ArtifactRecord;
  /** The file's text; null while it is read or when it cannot be shown. */
  text: string | null;
  error: string | null;
}

export interface ArtifactsState {
  sessionId: string | null;
  projectPath: string | null;
  items: ArtifactRecord[];
  loading: boolean;
  error: string | null;
  shown: ShownArtifact | null;
  /** Shows the artifacts of this session's project (a new session starts empty). */
  load: (sessionId: string, projectPath: string) => Promise<void>;
  /** Reads the list again when the event names the shown project. */
  changed: (payload: unknown) => void;
  /** Registers a file of the project; answers the error text, or null once stored. */
  register: (relativePath: string, title: string) => Promise<string | null>;
  open: (id: string) => Promise<void>;
  /** The shown artifact's text is on the screen: the opening is recorded. */
  markShown: (record: ArtifactRecord) => Promise<void>;
  close: () => void;
}

let seq = 0;
let openSeq = 0;

export const useArtifactsStore = create<ArtifactsState>((set, get) => ({
  sessionId: null,
  projectPath: null,
  items: [],
  loading: false,
  error: null,
  shown: null,
  load: async (sessionId, projectPath) => {
    const n = ++seq;
    set((s) =>
      s.sessionId === sessionId && s.projectPath === projectPath
        ? { loading: true }
        : { sessionId, projectPath, items: [], error: null, shown: null, loading: true },
    );
    try {
      const items = await invoke<ArtifactRecord[]>('artifact_list', { session_id: sessionId });
      if (n !== seq) return;
      set({ items, loading: false, error: null });
    } catch (e) {
      if (n !== seq) return;
      set({ items: [], loading: false, error: shownError(e) });
    }
  },
  changed: (payload) => {
    const { sessionId, projectPath, items } = get();
    const key = (payload as { projectKey?: unknown } | null)?.projectKey;
    if (sessionId === null || projectPath === null || typeof key !== 'string') return;
    // The native key is of the project's canonical folder; the listed records carry it too.
    const ours = projectKeyOf(key) === projectKeyOf(projectPath) || items.some((a) => a.projectKey === key);
    if (ours) void get().load(sessionId, projectPath);
  },
  register: async (relativePath, title) => {
    const { sessionId } = get();
    if (sessionId === null) return '没有会话';
    try {
      await invoke<ArtifactRecord>('artifact_register', { session_id: sessionId, relative_path: relativePath, title });
      return null;
    } catch (e) {
      return shownError(e);
    }
  },
  open: async (id) => {
    const { sessionId, projectPath } = get();
    if (sessionId === null || projectPath === null) return;
    const n = ++openSeq;
    try {
      const record = await invoke<ArtifactRecord>('artifact_open', { session_id: sessionId, artifact_id: id });
      if (n !== openSeq) return;
      if (record.availability !== 'available') {
        set({ shown: { record, text: null, error: record.availabilityMessage } });
        return;
      }
      set({ shown: { record, text: null, error: null } });
      const file = await invoke<FileContent>('project_file_read', { project_root: projectPath, path: record.relativePath });
      if (n !== openSeq) return;
      set({ shown: { record, text: file.content, error: file.content === null ? 'Artifact is no longer readable Markdown text' : null } });
    } catch (e) {
      if (n !== openSeq) return;
      set((s) => ({ shown: s.shown ? { ...s.shown, text: null, error: shownError(e) } : null, error: s.shown ? s.error : shownError(e) }));
    }
  },
  markShown: async (record) => {
    const { sessionId } = get();
    if (sessionId === null) return;
    try {
      await invoke<boolean>('artifact_mark_opened', { session_id: sessionId, relative_path: record.relativePath });
    } catch {
      // The opening is only a hint for the list's order; the artifact was shown all the same.
    }
  },
  close: () => {
    ++openSeq;
    set({ shown: null });
  },
}));
