// Inputs sent into a running turn (steering), one snapshot per run. Snapshots come from the
// steering commands' answers and from chat://steering; a snapshot is taken only when it is about
// the run that was asked for, was started from this window, holds only inputs of that run and
// session, each once, and is not older than the one held: a lower run revision, an input gone or
// an input at a lower revision means older (events of one run may cross command answers).
import { create } from 'zustand';
import { invoke } from '../ipc';
import { errorCode, shownError } from '../chat/errors';
import type { RunCheckpoint } from '../chat/types';
import type { QueuedInput, QueueDraft, QueueRequest } from './queue';
import { useQueueStore } from './queue';

export interface SteeringSnapshot {
  run: RunCheckpoint;
  inputs: QueuedInput[];
}

/** How often the window asks whether the running turn can be steered, until it knows. */
export const STEERING_POLL_MS = 500;

function isSnapshot(v: unknown): v is SteeringSnapshot {
  if (!v || typeof v !== 'object') return false;
  const s = v as { run?: unknown; inputs?: unknown };
  const run = s.run as Partial<RunCheckpoint> | undefined;
  return (
    !!run &&
    typeof run === 'object' &&
    typeof run.runId === 'string' &&
    typeof run.sessionId === 'string' &&
    typeof run.revision === 'number' &&
    Array.isArray(s.inputs) &&
    s.inputs.every((i) => {
      const q = i as Partial<QueuedInput> | null;
      return !!q && typeof q.revision === 'number' && typeof q.status === 'string' && !!q.draft && typeof q.draft.inputId === 'string';
    })
  );
}

/** Whether a snapshot belongs to the run asked for and is whole: ids, origin, no input twice. */
export function ownSnapshot(snap: unknown, sessionId: string, runId: string): snap is SteeringSnapshot {
  if (!isSnapshot(snap)) return false;
  const { run, inputs } = snap;
  if (run.sessionId !== sessionId || run.runId !== runId || run.origin !== 'local_ui') return false;
  const ids = new Set<string>();
  for (const i of inputs) {
    if (i.draft.sessionId !== sessionId || i.runId !== runId || ids.has(i.draft.inputId)) return false;
    ids.add(i.draft.inputId);
  }
  return true;
}

/** Whether `next` is older than `held`: a lower run revision, an input gone, or one at a lower revision. */
export function olderSnapshot(held: SteeringSnapshot | undefined, next: SteeringSnapshot): boolean {
  if (!held) return false;
  if (next.run.revision < held.run.revision) return true;
  const byId = new Map(next.inputs.map((i) => [i.draft.inputId, i]));
  return held.inputs.some((h) => {
    const n = byId.get(h.draft.inputId);
    return n === undefined || n.revision < h.revision;
  });
}

/** A run's steering inputs that still ask the user to look: settled without delivery, not reviewed. */
export function needsReview(snap: SteeringSnapshot | undefined): QueuedInput[] {
  if (!snap || snap.run.phase !== 'closed') return [];
  return snap.inputs.filter((i) => !i.reviewed && (i.status === 'delivery_unknown' || i.status === 'cancelled' || i.status === 'failed'));
}

/** An input that can still be withdrawn: not handed to the agent yet, in a run that is open. */
export function cancellable(snap: SteeringSnapshot, input: QueuedInput): boolean {
  return snap.run.phase !== 'closed' && input.status === 'pending' && !input.dispatched;
}

function sameDraft(a: QueueDraft, b: Pick<QueueDraft, 'inputId' | 'content'> & { blocks?: unknown }): boolean {
  return a.inputId === b.inputId && a.content === b.content && JSON.stringify(a.blocks ?? null) === JSON.stringify(b.blocks ?? null);
}

/**
 * Set by the chat store: an input the agent took into its turn is a message of the user in the
 * session (the native side stores it under the input's id when it is acknowledged).
 */
let delivered: ((sessionId: string, input: QueuedInput, legId: string | undefined) => void) | null = null;
export function onSteeringDelivered(f: (sessionId: string, input: QueuedInput, legId: string | undefined) => void): void {
  delivered = f;
}

export interface SteeringState {
  /** Held snapshots by run id. */
  runs: Record<string, SteeringSnapshot | undefined>;
  /** The session each run was asked about: only those runs take pushed snapshots. */
  asked: Record<string, string | undefined>;
  /** Per session: whether its runtime can take steering, once reported. */
  supported: Record<string, boolean | undefined>;
  /** Per session: the last refusal of a steering command, as shown. */
  error: Record<string, string | undefined>;
  /** Takes a snapshot for the run it names when it passes the acceptance rules; answers whether it did. */
  accept: (sessionId: string, runId: string, snapshot: unknown) => boolean;
  /** A pushed snapshot (chat://steering): taken for a run the window asked about. */
  apply: (snapshot: unknown) => void;
  /** One look at a running turn: its steering inputs and whether it can be steered. */
  check: (sessionId: string, runId: string) => Promise<void>;
  /** Reads the run's snapshot; null when it could not be read. */
  list: (sessionId: string, runId: string) => Promise<SteeringSnapshot | null>;
  loadUnresolved: (sessionId: string) => Promise<void>;
  /** Reads every run asked about again (after the link was down, its events are gone). */
  reread: () => Promise<void>;
  /** Sends a new input into the run; true once the run holds it with that draft. */
  steer: (runId: string, request: QueueRequest) => Promise<boolean>;
  /** Moves a queued input into the run; true once the run holds it. */
  steerQueued: (sessionId: string, runId: string, input: QueuedInput) => Promise<boolean>;
  cancel: (sessionId: string, runId: string, input: QueuedInput) => Promise<boolean>;
  review: (sessionId: string, runId: string, input: QueuedInput) => Promise<boolean>;
}

export const useSteeringStore = create<SteeringState>()((set, get) => {
  const fail = (sid: string, e: unknown) => set((st) => ({ error: { ...st.error, [sid]: shownError(e) } }));
  const clear = (sid: string) => set((st) => ({ error: { ...st.error, [sid]: undefined } }));
  const ask = (sid: string, runId: string) => {
    if (get().asked[runId] !== sid) set((st) => ({ asked: { ...st.asked, [runId]: sid } }));
  };
  const held = (runId: string, inputId: string) => get().runs[runId]?.inputs.find((i) => i.draft.inputId === inputId);

  /**
   * Runs a command that changes one input and answers a snapshot. On a refusal the run is
   * listed again, and `settled` decides whether the change is there all the same (an answer
   * lost on its way back).
   */
  const change = async (sid: string, runId: string, cmd: string, input: QueuedInput, settled: (i: QueuedInput | undefined) => boolean) => {
    ask(sid, runId);
    const id = input.draft.inputId;
    try {
      const snap = await invoke(cmd, { session_id: sid, run_id: runId, input_id: id, revision: input.revision });
      get().accept(sid, runId, snap);
      clear(sid);
      return true;
    } catch (e) {
      const after = await get().list(sid, runId);
      if (after && settled(after.inputs.find((i) => i.draft.inputId === id))) {
        clear(sid);
        return true;
      }
      fail(sid, e);
      return false;
    }
  };

  /**
   * Runs a steering submission for `draft`. It counts as taken only when the run then holds the
   * input with that draft: from the answer, or after a refusal from the run's list (the answer
   * may have been lost after the input was stored).
   */
  const submit = async (sid: string, runId: string, draft: Pick<QueueDraft, 'inputId' | 'content'> & { blocks?: unknown }, cmd: string, args: object) => {
    ask(sid, runId);
    const confirmed = () => {
      const i = held(runId, draft.inputId);
      return i !== undefined && sameDraft(i.draft, draft);
    };
    try {
      get().accept(sid, runId, await invoke(cmd, args));
    } catch (e) {
      await get().list(sid, runId);
      if (confirmed()) return true;
      fail(sid, e);
      // A stale or missing queued input: the queue shows what it holds now.
      const code = errorCode(typeof e === 'string' ? e : String(e));
      if (code === 'STEER_QUEUE_MISSING' || code === 'STEER_QUEUE_STALE') void useQueueStore.getState().load(sid);
      return false;
    }
    if (confirmed()) {
      clear(sid);
      return true;
    }
    fail(sid, 'STEER_QUERY_FAILED: 无法核对引导交付状态，请重试查询');
    return false;
  };

  return {
    runs: {},
    asked: {},
    supported: {},
    error: {},

    accept: (sid, runId, snapshot) => {
      if (!ownSnapshot(snapshot, sid, runId)) return false;
      const before = get().runs[runId];
      if (olderSnapshot(before, snapshot)) return false;
      set((st) => ({ runs: { ...st.runs, [runId]: snapshot }, asked: { ...st.asked, [runId]: sid } }));
      for (const i of snapshot.inputs) {
        const was = before?.inputs.find((h) => h.draft.inputId === i.draft.inputId);
        if (i.status !== 'delivered' || was?.status === 'delivered') continue;
        // The leg the agent's answer to it comes in: the run opened it when the input was taken.
        const leg = snapshot.run.legs?.find((l) => l.inputId === i.draft.inputId)?.legId;
        delivered?.(sid, i, typeof leg === 'string' ? leg : undefined);
      }
      return true;
    },

    apply: (snapshot) => {
      if (!isSnapshot(snapshot)) return;
      const sid = get().asked[snapshot.run.runId];
      if (sid !== undefined) get().accept(sid, snapshot.run.runId, snapshot);
    },

    check: async (sid, runId) => {
      ask(sid, runId);
      const [supported] = await Promise.all([
        invoke<boolean>('chat_steering_supported', { session_id: sid }).then(
          (v) => v === true,
          () => false,
        ),
        get().list(sid, runId),
      ]);
      set((st) => ({ supported: { ...st.supported, [sid]: supported } }));
    },

    list: async (sid, runId) => {
      ask(sid, runId);
      try {
        const snap = await invoke('chat_steering_list', { session_id: sid, run_id: runId });
        get().accept(sid, runId, snap);
        return get().runs[runId] ?? null;
      } catch {
        return null;
      }
    },

    loadUnresolved: async (sid) => {
      try {
        const list = await invoke<unknown[]>('chat_steering_unresolved', { session_id: sid });
        for (const snap of Array.isArray(list) ? list : []) {
          if (isSnapshot(snap)) get().accept(sid, snap.run.runId, snap);
        }
      } catch (e) {
        fail(sid, e);
      }
    },

    reread: async () => {
      await Promise.all(Object.entries(get().asked).map(([runId, sid]) => (sid ? get().list(sid, runId) : null)));
    },

    steer: (runId, request) =>
      submit(request.sessionId, runId, request, 'chat_steer', { expected_run_id: runId, request }),

    steerQueued: (sid, runId, input) =>
      submit(sid, runId, input.draft, 'chat_steer_queued', { session_id: sid, expected_run_id: runId, input_id: input.draft.inputId, revision: input.revision }),

    cancel: (sid, runId, input) =>
      change(sid, runId, 'chat_steering_cancel', input, (i) => i !== undefined && i.status === 'cancelled' && i.reviewed && !i.dispatched),
    review: (sid, runId, input) => change(sid, runId, 'chat_steering_review', input, (i) => i !== undefined && i.reviewed),
  };
});

/**
 * Asks about the session's running turn every STEERING_POLL_MS until the runtime has said it
 * can be steered and the run is seen running (the first look may find it still preparing);
 * answers the function that stops asking. One look is under way at a time.
 */
export function watchRun(sessionId: string, runId: string): () => void {
  let stopped = false;
  let busy = false;
  const known = () => {
    const st = useSteeringStore.getState();
    return st.supported[sessionId] === true && st.runs[runId]?.run.phase === 'running';
  };
  const look = async () => {
    if (stopped || busy) return;
    if (known()) return stop();
    busy = true;
    try {
      await useSteeringStore.getState().check(sessionId, runId);
    } finally {
      busy = false;
    }
    if (known()) stop();
  };
  const timer = setInterval(() => void look(), STEERING_POLL_MS);
  const stop = () => {
    stopped = true;
    clearInterval(timer);
  };
  void look();
  return stop;
}
