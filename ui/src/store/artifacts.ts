// The results panel of a session: the Markdown artifacts of the session's project with the
// state of each file, registering a file of the project, and showing one. The list is read
// again whenever the native side says an artifact of the shown project changed; only the
// reply to the latest read counts. Showing an artifact records the opening once its text is on
// the screen (the view calls `shown`), which moves it to the top of the list.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { shownError } from '../chat/errors';
import { projectKeyOf } from './skillPicker';
import type { FileContent, SaveReply } from '../model/files';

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
  /** The revision of exactly that text: what the user reviewed. */
  revision: string | null;
  error: string | null;
}

export interface ProjectSkill {
  name: string;
  description: string;
  relativePath: string;
}

export interface SkillDraftPublishResult {
  published: ProjectSkill;
  projectSkills: ProjectSkill[] | null;
  discoveryError: string | null;
  requestedGeneration: number;
  runtimeReload: { desiredGeneration: number; appliedGeneration: number; status: string; lastError: string | null };
}

export type DraftReply<T> = { ok: true; value: T } | { ok: false; error: string };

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
  /** A new skill draft from a Markdown artifact; the draft is shown once made. */
  createDraft: (sourceId: string, name: string, description: string) => Promise<DraftReply<ArtifactRecord>>;
  /** Saves the shown draft's edited text over the revision that was shown. */
  saveDraft: (text: string) => Promise<string | null>;
  /** Publishes the shown draft with the revision the user reviewed; `confirmed` is theirs. */
  publishDraft: (confirmed: boolean) => Promise<DraftReply<SkillDraftPublishResult>>;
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
        set({ shown: { record, text: null, revision: null, error: record.availabilityMessage } });
        return;
      }
      set({ shown: { record, text: null, revision: null, error: null } });
      const file = await invoke<FileContent>('project_file_read', { project_root: projectPath, path: record.relativePath });
      if (n !== openSeq) return;
      set({
        shown: {
          record,
          text: file.content,
          revision: file.revision,
          error: file.content === null ? 'Artifact is no longer readable Markdown text' : null,
        },
      });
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
  createDraft: async (sourceId, name, description) => {
    const { sessionId } = get();
    if (sessionId === null) return { ok: false, error: '没有会话' };
    try {
      const draft = await invoke<ArtifactRecord>('skill_draft_create', {
        session_id: sessionId,
        source_artifact_id: sourceId,
        name,
        description,
      });
      void get().open(draft.id);
      return { ok: true, value: draft };
    } catch (e) {
      return { ok: false, error: shownError(e) };
    }
  },
  saveDraft: async (text) => {
    const { projectPath, shown } = get();
    if (projectPath === null || !shown || shown.revision === null) return '没有可保存的草稿';
    try {
      const reply = await invoke<SaveReply>('project_file_save_checked', {
        request: { projectRoot: projectPath, path: shown.record.relativePath, content: text, expectedRevision: shown.revision },
      });
      if (reply.status !== 'saved') return '草稿已在别处被修改，请重新打开后再编辑';
      set((s) => (s.shown?.record.id === shown.record.id ? { shown: { ...s.shown, text, revision: reply.revision } } : {}));
      return null;
    } catch (e) {
      return shownError(e);
    }
  },
  publishDraft: async (confirmed) => {
    const { sessionId, shown } = get();
    if (sessionId === null || !shown) return { ok: false, error: '没有会话' };
    try {
      const result = await invoke<SkillDraftPublishResult>('skill_draft_publish', {
        session_id: sessionId,
        artifact_id: shown.record.id,
        expected_revision: shown.revision ?? '',
        confirmed,
      });
      return { ok: true, value: result };
    } catch (e) {
      return { ok: false, error: shownError(e) };
    }
  },
}));
