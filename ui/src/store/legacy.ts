// Questions the agent asked through its older question tool. Such a question ends its turn and
// stays open on the run that asked; the user answers it, which starts the follow-up turn, or
// cancels it, which leaves the session's queue paused. A question is one revision of one call of
// one run: a failed answer puts it back with a new revision, and an answer is made for the
// revision the user saw.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { shownError } from '../chat/errors';
import { newMessage, type ExecutionView, type Message, type RunCheckpoint } from '../chat/types';
import { useQueueStore } from './queue';

export type LegacyState = 'pending' | 'claimed' | 'settled' | 'cancelled';

export interface LegacyFollowup {
  callId: string;
  text: string;
  options: unknown;
  revision: number;
  state: LegacyState | string;
  answerRunId: string | null;
}

export interface LegacyQuestion {
  key: string;
  sessionId: string;
  runId: string;
  /** The asking run is closed: only then can its question be answered. */
  closed: boolean;
  followup: LegacyFollowup;
}

export interface LegacyChoice {
  id: string;
  label: string;
  description?: string;
}

/** The question reference the commands take: the run, the call and the revision the user saw. */
export function questionRef(q: LegacyQuestion): { runId: string; callId: string; questionRevision: number } {
  return { runId: q.runId, callId: q.followup.callId, questionRevision: q.followup.revision };
}

/**
 * The choices of a question's options: a list whose strings are labels (their position the id)
 * and whose objects with a text label are choices (their text id, else the position); any other
 * element, or options that are no list, give no choice.
 */
export function legacyChoices(options: unknown): LegacyChoice[] {
  if (!Array.isArray(options)) return [];
  const out: LegacyChoice[] = [];
  options.forEach((o, i) => {
    if (typeof o === 'string') out.push({ id: String(i), label: o });
    else if (o && typeof o === 'object' && !Array.isArray(o) && typeof (o as { label?: unknown }).label === 'string') {
      const c = o as { id?: unknown; label: string; description?: unknown };
      const choice: LegacyChoice = { id: typeof c.id === 'string' ? c.id : String(i), label: c.label };
      if (typeof c.description === 'string') choice.description = c.description;
      out.push(choice);
    }
  });
  return out;
}

/** The answer as the user's message: the chosen label, the typed text, or both. */
export function legacyAnswerText(choice: LegacyChoice | undefined, typed: string): string {
  const extra = typed.trim();
  if (choice && extra) return `${choice.label}\n\n补充：${extra}`;
  return choice ? choice.label : extra;
}

function readQuestion(run: RunCheckpoint): LegacyQuestion | null {
  const f = run.legacyFollowup as Partial<LegacyFollowup> | undefined;
  if (!f || typeof f !== 'object' || typeof f.callId !== 'string' || typeof f.text !== 'string' || typeof f.revision !== 'number') return null;
  const followup: LegacyFollowup = {
    callId: f.callId,
    text: f.text,
    options: f.options ?? null,
    revision: f.revision,
    state: typeof f.state === 'string' ? f.state : 'pending',
    answerRunId: typeof f.answerRunId === 'string' ? f.answerRunId : null,
  };
  return {
    key: [run.sessionId, run.runId, f.callId, f.revision].join('\u0000'),
    sessionId: run.sessionId,
    runId: run.runId,
    closed: run.phase === 'closed',
    followup,
  };
}

/** Whether the window offers an answer: the asking run is closed and the question waits. */
export function answerable(q: LegacyQuestion): boolean {
  return q.closed && q.followup.state === 'pending';
}

/** Set by the chat store: follows the turn an answer started, as it follows its own sends. */
let follow: ((sessionId: string, message: Message, view: ExecutionView) => void) | null = null;
export function onLegacyAnswer(f: (sessionId: string, message: Message, view: ExecutionView) => void): void {
  follow = f;
}

export interface LegacyStoreState {
  /** Per session, oldest question first. */
  questions: Record<string, LegacyQuestion[] | undefined>;
  /** Per question key: a command for it is on its way. */
  busy: Record<string, boolean | undefined>;
  /** Per question key: the last refusal, as shown. */
  error: Record<string, string | undefined>;
  /**
   * The user message stored for an answer that has not been taken yet, by question key: a repeat
   * names the same input, so a lost answer never starts the follow-up turn twice.
   */
  saved: Record<string, Message | undefined>;
  load: (sessionId: string) => Promise<void>;
  /** Reads the questions of every session read before again. */
  reread: () => Promise<void>;
  answer: (q: LegacyQuestion, projectPath: string, choice: LegacyChoice | undefined, typed: string) => Promise<boolean>;
  cancel: (q: LegacyQuestion) => Promise<boolean>;
}

export const useLegacyStore = create<LegacyStoreState>()((set, get) => {
  const mark = (key: string, busy: boolean, error?: string) =>
    set((st) => ({ busy: { ...st.busy, [key]: busy || undefined }, error: { ...st.error, [key]: error } }));
  const drop = (q: LegacyQuestion) =>
    set((st) => ({ questions: { ...st.questions, [q.sessionId]: (st.questions[q.sessionId] ?? []).filter((x) => x.key !== q.key) } }));

  return {
    questions: {},
    busy: {},
    error: {},
    saved: {},

    load: async (sid) => {
      try {
        const runs = await invoke<RunCheckpoint[]>('chat_legacy_questions', { session_id: sid });
        const list = (Array.isArray(runs) ? runs : [])
          .filter((r) => r && r.sessionId === sid && r.origin !== 'gateway')
          .map(readQuestion)
          .filter((q): q is LegacyQuestion => q !== null);
        set((st) => ({ questions: { ...st.questions, [sid]: list } }));
      } catch {
        // Kept as read before: the next turn end or opening of the session reads it again.
      }
    },

    reread: async () => {
      await Promise.all(Object.keys(get().questions).map((sid) => get().load(sid)));
    },

    answer: async (q, projectPath, choice, typed) => {
      const content = legacyAnswerText(choice, typed);
      if (content === '' || get().busy[q.key]) return false;
      mark(q.key, true);
      const earlier = get().saved[q.key];
      const message = earlier?.content === content ? earlier : newMessage({ id: globalThis.crypto.randomUUID(), sessionId: q.sessionId, role: 'user', content });
      try {
        if (message !== earlier) {
          await invoke('chat_save_message', { message });
          set((st) => ({ saved: { ...st.saved, [q.key]: message } }));
        }
        const view = await invoke<ExecutionView>('chat_legacy_answer', {
          session_id: q.sessionId,
          project_path: projectPath,
          input_id: message.id,
          question: questionRef(q),
        });
        set((st) => ({ saved: { ...st.saved, [q.key]: undefined } }));
        mark(q.key, false);
        drop(q);
        follow?.(q.sessionId, message, view);
        void get().load(q.sessionId);
        return true;
      } catch (e) {
        mark(q.key, false, shownError(e));
        void get().load(q.sessionId);
        return false;
      }
    },

    cancel: async (q) => {
      if (get().busy[q.key]) return false;
      mark(q.key, true);
      try {
        await invoke('chat_legacy_cancel', { session_id: q.sessionId, question: questionRef(q) });
        mark(q.key, false);
        drop(q);
        void get().load(q.sessionId);
        // The cancel paused the queue; its event may lag behind the answer.
        void useQueueStore.getState().load(q.sessionId);
        return true;
      } catch (e) {
        mark(q.key, false, shownError(e));
        void get().load(q.sessionId);
        return false;
      }
    },
  };
});
