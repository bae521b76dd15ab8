// The chat store's state and what its action modules share: the record every session's chat
// keeps (see store/chat.ts, which composes the store from the action modules beside it), the
// helpers that write one session's entry, and the sessions whose run is being read back.
import type { StoreApi } from 'zustand';
import type { AcpEnvelope, ExecutionView, Message, ReloadState, RunEventContext, StartupEvent } from '../chat/types';
import type { Expectation } from '../events/order';
import type { LiveTurn } from '../chat/turn';
import type { Finalise, PendingSend, SessionMeta } from '../chat/status';

export interface ChatState {
  history: Record<string, Message[] | undefined>;
  historyError: Record<string, string | undefined>;
  live: Record<string, LiveTurn | undefined>;
  /**
   * A model cycle the agent runs on its own between prompts (it answers a background task that
   * ended), shown as it streams; the native side stores it and sends it as a background result.
   */
  cycle: Record<string, LiveTurn | undefined>;
  meta: Record<string, SessionMeta>;
  followed: Record<string, RunEventContext | null>;
  expect: Record<string, Expectation>;
  pending: Record<string, PendingSend | undefined>;
  finalise: Record<string, Finalise | undefined>;
  stopping: Record<string, boolean>;
  notice: Record<string, string | undefined>;
  loadHistory: (sessionId: string) => Promise<void>;
  preheat: (sessionId: string, projectPath: string) => void;
  applyAcp: (envs: readonly AcpEnvelope[], now?: number) => void;
  applyStartup: (ev: StartupEvent) => void;
  /** Sessions whose agent is in a turn now, as `chat_active_sessions` answers at start. */
  restoreActive: (sessionIds: Iterable<string>) => void;
  applyReload: (sessionId: string, state: ReloadState) => void;
  applyPhase: (payload: unknown) => void;
  /** `blocks`: what the message carries besides its text (an expert session's hand-off block). */
  send: (args: { sessionId: string; projectPath: string; text: string; modelId: string; endpointId: string; blocks?: unknown[] }) => Promise<boolean>;
  /** A queued input the native side started as a turn: followed and finalised as if sent here. */
  adoptQueued: (started: { run: { runId: string; sessionId: string; inputId?: string; modelId?: string; endpointId?: string }; message: Message }) => void;
  /** The turn that answers an older question of the agent: followed as a send of this window. */
  followAnswer: (sessionId: string, message: Message, view: ExecutionView) => void;
  /**
   * Joins the turns of these runs as the native side holds them: an open run's turn is rebuilt
   * from its first event and streams on; a run closed as interrupted shows what it had received,
   * for recovery to keep. Called after the window subscribed (at start and after a reconnect).
   */
  rejoin: (views: readonly ExecutionView[]) => Promise<void>;
  /**
   * A recovery check closed this run: the turn the page shows of it ends with it, and the
   * read-back then puts in what the run had received, on offer to be kept.
   */
  endClosedRun: (view: ExecutionView) => Promise<void>;
  /** The page lets go of the session's shown turn (its part was kept, or let go). */
  dropTurn: (sessionId: string) => void;
  resend: (sessionId: string) => Promise<void>;
  /**
   * After the history was read: its last user message, when no run of it ever reached the agent
   * (the send was refused before it went out), is shown as not sent again, to be sent again.
   */
  restoreUnsent: (sessionId: string, projectPath: string) => Promise<void>;
  stop: (sessionId: string, projectPath: string) => Promise<void>;
  retryFinalise: (sessionId: string) => Promise<void>;
  /** The partial answer of an interrupted run, when this window still holds it. */
  partialFor: (sessionId: string, runId: string) => { lease: RunEventContext['lease']; message: Message } | null;
  forget: (sessionIds: readonly string[]) => void;
  /** A result of the agent's background work, stored by the native side: a reply of its session. */
  receiveBackground: (payload: unknown) => void;
  /** One event of a connection's background work (the agent's own cycle). */
  applyCycle: (env: AcpEnvelope, now?: number) => void;
  /** A background result of this session (the payload) that could not be stored. */
  backgroundFailed: (payload: unknown) => void;
  /**
   * A notice of Corvane's own that the native side saved into the chat (role "system"), for
   * instance that the agent started a new conversation that does not remember the messages
   * above it. It takes its place by its time: before the message being sent now.
   */
  receiveNotice: (payload: unknown) => void;
}

export type SetChat = StoreApi<ChatState>['setState'];
export type GetChat = StoreApi<ChatState>['getState'];

/** What every action module of the chat store is given: the store's set and get, and two writers. */
export interface ChatKit {
  set: SetChat;
  get: GetChat;
  /** Writes one session's entry of a per-session record. */
  patch: <K extends keyof ChatState>(key: K, sid: string, value: ChatState[K] extends Record<string, infer V> ? V : never) => void;
  /** Rewrites one session's meta (an empty one when it has none yet). */
  setMeta: (sid: string, f: (m: SessionMeta) => SessionMeta) => void;
}

export function chatKit(set: SetChat, get: GetChat): ChatKit {
  return {
    set,
    get,
    patch: (key, sid, value) =>
      set((st) => ({ [key]: { ...(st[key] as Record<string, unknown>), [sid]: value } }) as unknown as Partial<ChatState>),
    setMeta: (sid, f) => set((st) => ({ meta: { ...st.meta, [sid]: f(st.meta[sid] ?? emptyMeta()) } })),
  };
}

export function emptyMeta(): SessionMeta {
  return { seqs: {}, phases: {}, measurements: {} };
}

export function randomId(): string {
  return globalThis.crypto.randomUUID();
}

/** Sessions whose run is being read back; a turn of theirs that ends meanwhile waits for it. */
export const rejoining = new Set<string>();
export const deferred = new Set<string>();
