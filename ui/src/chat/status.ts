// What a session's turn is doing, as the chat store holds it: the send on its way, the turn live
// or being finalised, the session state the agent reported. The chat store writes these records;
// the runs store, the views and the git panel's turn tracking read them through the two questions
// here (is the session busy, what does its connection show), so none of them needs the store.
import type { Message, ReloadState, RunEventContext, StartupEvent } from './types';
import type { LiveTurn } from './turn';

export interface SessionMeta {
  instanceId?: number;
  /** The highest seq applied per session-state event type, so a late report never wins. */
  seqs: Record<string, number>;
  status?: string;
  /**
   * The connection state read back from the native side (the start-up snapshot, the sessions in
   * a turn) while no status event has been seen: after a page reload the events are gone.
   */
  restored?: string;
  usage?: { used: number; size: number };
  models?: { id: string; name: string }[];
  currentModel?: string;
  currentModelName?: string;
  mcp?: { state: string; servers: { name: string; status: string }[] };
  /** The agent's latest retry of a failed model call in the current turn (see chat/retry.ts). */
  apiRetry?: {
    attempt: number;
    maxRetries: number;
    retryDelayMs: number | null;
    errorStatus: number | null;
    cause?: string;
    waitedMs?: number;
    waitMs?: number;
  };
  startup?: StartupEvent;
  reload?: ReloadState;
  phases: { acpReadyAt?: number; requestDispatchedAt?: number; requestSentAt?: number };
  measurements: Record<string, number>;
  /** The stream needs a recovery check (a RUN_CHECKPOINT_SAVE_FAILED or RUN_RECOVERY_REQUIRED). */
  needsRecovery?: string;
}

export type SendState = 'saving' | 'sending' | 'sent' | 'failed';

export interface PendingSend {
  message: Message;
  /** The queued input the native side started for it (a send the window made for the queue). */
  queuedInputId?: string;
  projectPath: string;
  modelId: string;
  endpointId: string;
  state: SendState;
  error?: string;
  startedAt: number;
}

export interface Finalise {
  state: 'saving' | 'finalising' | 'done' | 'failed';
  error?: string;
  message: Message;
  lease?: RunEventContext['lease'];
  terminalEventId?: string;
  /** The user message the answer answers: the answer stands after it, whatever came since. */
  answers?: string;
}

/** The parts of the chat store's state that say what a session's turn is doing. */
export interface TurnState {
  pending: Record<string, PendingSend | undefined>;
  live: Record<string, LiveTurn | undefined>;
  /** The agent's own model cycle between prompts (see the chat store); absent where none runs. */
  cycle?: Record<string, LiveTurn | undefined>;
  meta: Record<string, SessionMeta>;
  followed: Record<string, RunEventContext | null>;
  finalise: Record<string, Finalise | undefined>;
}

/** Whether a session's turn is under way: sending, streaming or being finalised. */
export function isBusy(st: Pick<TurnState, 'pending' | 'live' | 'finalise' | 'cycle'>, sid: string): boolean {
  const p = st.pending[sid];
  const f = st.finalise[sid];
  const live = st.live[sid];
  const cycle = st.cycle?.[sid];
  return (
    (p !== undefined && p.state !== 'failed') ||
    (live !== undefined && !live.done) ||
    (cycle !== undefined && !cycle.done) ||
    (f !== undefined && (f.state === 'saving' || f.state === 'finalising'))
  );
}

/** What the header shows for a session's connection: the agent's report, else what was read back. */
export function shownStatus(meta: SessionMeta | undefined): string | undefined {
  return meta?.status ?? meta?.restored;
}
