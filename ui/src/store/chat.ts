// The chat of each session: its stored history, the live turn streamed from the agent, the
// session state the agent reports (connection, model, usage, start-up), the send road, the stop
// button and the turn finaliser. Events reach this store only through the event hub, in
// per-frame batches.
import { create } from 'zustand';
import {
  newMessage,
  type AcpEnvelope,
  type ExecutionView,
  type Message,
  type ReloadState,
  type RunEventContext,
  type StartupEvent,
  type TokenUsage,
} from '../chat/types';
import { acceptExecution, acceptReload, acceptStartup, readEnvelope, readExecution, type Expectation } from '../events/order';
import { applyEvents, itemsToBlocks, newTurn, toolMs, turnText, TURN_TYPES, type LiveTurn } from '../chat/turn';
import { errorCode, shownError } from '../chat/errors';
import { CONNECTION_LOST, invoke, prepareArgs } from '../ipc';
import { PERMISSION_EVENT_TYPES, usePermissionsStore } from './permissions';
import { onQueuedTurn, useQueueStore, type QueueSnapshot } from './queue';
import { interruptedRun, useRunsStore } from './runs';
import type { Finalise, PendingSend, SessionMeta } from '../chat/status';
import { onLegacyAnswer } from './legacy';
import { onSteeringDelivered } from './steering';
import { installedTokens, readOperation } from './compaction';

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
  send: (args: { sessionId: string; projectPath: string; text: string; modelId: string; endpointId: string }) => Promise<boolean>;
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

export const BACKGROUND_NOT_SAVED = '后台任务结果未能保存';

/** Notices of sessions whose history was not read yet, kept until it is. */
const earlyNotices = new Map<string, Message[]>();

/** The history with the notice in its place by its time (unchanged when it holds it already). */
function placeNotice(hist: Message[], notice: Message): Message[] {
  if (hist.some((m) => m.id === notice.id)) return hist;
  const at = Date.parse(notice.createdAt);
  let i = hist.length;
  while (i > 0 && Date.parse(hist[i - 1].createdAt) > at) i -= 1;
  return [...hist.slice(0, i), notice, ...hist.slice(i)];
}

/** A message the native side stored and sent, when it is one of `role`. */
function readStoredMessage(payload: unknown, role: 'assistant' | 'system'): Message | null {
  if (!payload || typeof payload !== 'object') return null;
  const m = payload as Partial<Message>;
  if (typeof m.id !== 'string' || typeof m.sessionId !== 'string' || m.role !== role || typeof m.content !== 'string') return null;
  return newMessage({ ...m, id: m.id, sessionId: m.sessionId, role: m.role, content: m.content });
}

/**
 * Work that must be done before a prompt goes out: the git panel's record of what the project's
 * files held when the turn started must be taken before the agent can change them. A gate gives
 * a promise for the session (or nothing); the send waits for the gates, all together for at most
 * SEND_GATE_LIMIT_MS, so that a slow one delays the prompt a little and never holds it back.
 */
type SendGate = (sessionId: string) => Promise<unknown> | undefined;
const sendGates: SendGate[] = [];
export const SEND_GATE_LIMIT_MS = 5_000;

export function addSendGate(gate: SendGate): () => void {
  sendGates.push(gate);
  return () => {
    const i = sendGates.indexOf(gate);
    if (i >= 0) sendGates.splice(i, 1);
  };
}

async function passSendGates(sid: string): Promise<void> {
  const waits = sendGates.map((g) => g(sid)).filter((w): w is Promise<unknown> => w !== undefined);
  if (waits.length === 0) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((r) => (timer = setTimeout(r, SEND_GATE_LIMIT_MS)));
  await Promise.race([Promise.allSettled(waits), limit]);
  clearTimeout(timer);
}

const META_TYPES: ReadonlySet<string> = new Set([
  'status_changed',
  'usage_update',
  'model_list_ready',
  'model_changed',
  'mcp_readiness',
  'api_retry',
  // Its operation's installed context is the session's new context size.
  'compaction_update',
]);

const STARTUP_STATUS: Record<string, string> = { ready: 'connected', failed: 'disconnected' };

function emptyMeta(): SessionMeta {
  return { seqs: {}, phases: {}, measurements: {} };
}

function applyMeta(meta: SessionMeta, env: AcpEnvelope): SessionMeta {
  const held = meta.seqs[env.type];
  if (held !== undefined && env.seq <= held) return meta;
  const next: SessionMeta = { ...meta, seqs: { ...meta.seqs, [env.type]: env.seq } };
  switch (env.type) {
    case 'status_changed':
      if (typeof env.status === 'string') next.status = env.status;
      break;
    case 'usage_update':
      if (typeof env.used === 'number' && typeof env.size === 'number') next.usage = { used: env.used, size: env.size };
      break;
    case 'model_list_ready': {
      const models = Array.isArray(env.models) ? env.models : [];
      next.models = models
        .filter((m): m is { id: string; name?: unknown } => !!m && typeof (m as { id?: unknown }).id === 'string')
        .map((m) => ({ id: m.id, name: typeof m.name === 'string' ? m.name : m.id }));
      if (typeof env.currentModel === 'string') next.currentModel = env.currentModel;
      break;
    }
    case 'model_changed':
      if (typeof env.modelId === 'string') next.currentModel = env.modelId;
      if (typeof env.modelName === 'string') next.currentModelName = env.modelName;
      break;
    case 'mcp_readiness': {
      const r = env.readiness as { state?: unknown; servers?: unknown } | undefined;
      if (r && typeof r.state === 'string')
        next.mcp = { state: r.state, servers: Array.isArray(r.servers) ? (r.servers as { name: string; status: string }[]) : [] };
      break;
    }
    case 'api_retry':
      if (env.retry && typeof env.retry === 'object') next.apiRetry = env.retry as SessionMeta['apiRetry'];
      break;
    case 'compaction_update': {
      const op = readOperation(env.operation);
      const tokens = op && op.sessionId === env.connectionId ? installedTokens(op) : null;
      // Taken in the agent's order with its usage reports: a usage report sent before it is older.
      if (tokens !== null && env.seq > (meta.seqs.usage_update ?? -1)) {
        next.usage = { used: tokens, size: meta.usage?.size ?? 0 };
        next.seqs.usage_update = env.seq;
      }
      break;
    }
  }
  return next;
}

/** The MessageTiming the window fills for a finished turn. */
export function buildTiming(turn: LiveTurn, meta: SessionMeta, sentAt: number | undefined): Record<string, number | boolean | null> {
  const start = sentAt ?? turn.startedAt;
  const t: Record<string, number | boolean | null> = {
    ttftMs: turn.firstContentAt !== undefined ? Math.max(0, Math.round(turn.firstContentAt - start)) : null,
    toolMs: Math.round(toolMs(turn.items)),
    saveMs: null,
    acpReadyMs: meta.phases.acpReadyAt !== undefined ? Math.max(0, Math.round(meta.phases.acpReadyAt - start)) : null,
    dispatchMs: meta.phases.requestDispatchedAt !== undefined ? Math.max(0, Math.round(meta.phases.requestDispatchedAt - start)) : null,
  };
  const sent = meta.phases.requestSentAt;
  if (sent !== undefined && sent >= start) t.requestSentMs = Math.round(sent - start);
  if (sent !== undefined && turn.firstContentAt !== undefined && turn.firstContentAt >= sent)
    t.requestToFirstContentMs = Math.round(turn.firstContentAt - sent);
  for (const key of [
    'gitBaselineMs',
    'resourcePrepareMs',
    'resourcePreparedAtMs',
    'acpReadyWaitMs',
    'availableSkillCount',
    'configuredMcpCount',
  ]) {
    const v = meta.measurements[key];
    if (typeof v === 'number' && Number.isFinite(v) && v >= 0) t[key] = key === 'gitBaselineMs' ? v : Math.round(v);
  }
  const prep = meta.measurements.resourcePrepareMs;
  const prepAt = meta.measurements.resourcePreparedAtMs;
  if (typeof prep === 'number' && typeof prepAt === 'number') {
    t.resourcePreparedBeforeSend = prepAt <= start;
    t.resourcePrepareWaitMs = Math.max(0, Math.round(Math.min(prep, prepAt - start)));
  }
  if (meta.usage) {
    t.contextUsedTokens = meta.usage.used;
    t.contextWindowTokens = meta.usage.size;
  }
  return t;
}

/** The stored form of a turn's items: its answer text and its blocks. */
function turnMessage(sid: string, id: string, items: LiveTurn['items'], stopReason?: string): Message {
  return newMessage({ id, sessionId: sid, role: 'assistant', content: turnText(items), blocks: itemsToBlocks(items, stopReason) });
}

function randomId(): string {
  return globalThis.crypto.randomUUID();
}

/** A closed turn takes one more error item; its log keeps the event. */
function joinClosed(turn: LiveTurn, env: AcpEnvelope): LiveTurn {
  if (turn.log.some((e) => e.seq === env.seq)) return turn;
  const text = typeof env.error === 'string' ? env.error : '';
  return {
    ...turn,
    log: [...turn.log, env].sort((a, b) => a.seq - b.seq),
    items: [...turn.items, { k: 'error', seq: env.seq, text }],
  };
}

/** Sessions whose run is being read back; a turn of theirs that ends meanwhile waits for it. */
const rejoining = new Set<string>();
const deferred = new Set<string>();

/** Whether a queued input the window adopted is known not to run: failed, or not dispatched. */
function queuedInputFailed(q: QueueSnapshot | undefined, inputId: string): boolean {
  const input = q?.inputs.find((i) => i.draft.inputId === inputId);
  if (!input) return false;
  return input.status === 'failed' || input.status === 'cancelled' || (input.status === 'pending' && !input.dispatched);
}

export const useChatStore = create<ChatState>()((set, get) => {
  const patch = <K extends keyof ChatState>(key: K, sid: string, value: ChatState[K] extends Record<string, infer V> ? V : never) =>
    set((st) => ({ [key]: { ...(st[key] as Record<string, unknown>), [sid]: value } }) as unknown as Partial<ChatState>);

  const setMeta = (sid: string, f: (m: SessionMeta) => SessionMeta) =>
    set((st) => ({ meta: { ...st.meta, [sid]: f(st.meta[sid] ?? emptyMeta()) } }));

  /**
   * Follows a turn the native side started for a stored user message (a queued input, an answer
   * to an older question), as after a send of the composer: its message joins the history.
   */
  const follow = (
    sid: string,
    message: Message,
    run: { runId: string; modelId?: string | null; endpointId?: unknown },
    ctx: RunEventContext | null,
    queuedInputId?: string,
  ) =>
    set((st) => {
      const hist = st.history[sid];
      return {
        pending: {
          ...st.pending,
          [sid]: {
            message,
            queuedInputId,
            projectPath: '',
            modelId: run.modelId ?? '',
            endpointId: typeof run.endpointId === 'string' ? run.endpointId : '',
            state: 'sent',
            startedAt: performance.now(),
          },
        },
        expect: { ...st.expect, [sid]: { inputId: message.id, runId: run.runId } },
        followed: { ...st.followed, [sid]: ctx },
        meta: { ...st.meta, [sid]: { ...(st.meta[sid] ?? emptyMeta()), phases: {}, measurements: {}, needsRecovery: undefined } },
        finalise: { ...st.finalise, [sid]: undefined },
        live: st.live[sid]?.done ? { ...st.live, [sid]: undefined } : st.live,
        history: hist && !hist.some((m) => m.id === message.id) ? { ...st.history, [sid]: [...hist, message] } : st.history,
      };
    });

  /** Saves the finished turn under the run lease and closes the run; repeats once if asked. */
  const runFinalise = async (sid: string) => {
    const f = get().finalise[sid];
    if (!f) return;
    const projectSave = async () => {
      patch('finalise', sid, { ...f, state: 'saving', error: undefined });
      const args: Record<string, unknown> = { message: f.message };
      if (f.lease) args.run_lease = f.lease;
      // The record holds the answer twice (its content and its text blocks): a long one is
      // written out over several tasks, never in the frame that ended the turn.
      await invoke('chat_save_message', await prepareArgs(args));
    };
    const close = async () => {
      if (!f.lease || f.terminalEventId === undefined) return;
      patch('finalise', sid, { ...f, state: 'finalising', error: undefined });
      const run = await invoke<{ runId?: string; sessionId?: string; phase?: string; terminal?: { eventId?: string } }>(
        'chat_run_finalize',
        { session_id: sid, lease: f.lease, terminal_event_id: f.terminalEventId },
      );
      const ok =
        run?.runId === f.lease.runId &&
        run.sessionId === sid &&
        run.phase === 'closed' &&
        run.terminal?.eventId === f.terminalEventId;
      if (!ok) throw '收尾结果与本回合不符，请重新收尾';
    };
    try {
      const skipSave = f.lease !== undefined && f.message.id === '';
      for (let attempt = 0; ; attempt++) {
        try {
          if (!skipSave) await projectSave();
          await close();
          break;
        } catch (e) {
          // The store asks for the result again when it was not kept whole: save, then close.
          if (attempt === 0 && typeof e === 'string' && (errorCode(e) === 'RUN_RESULT_NOT_SAVED' || e === CONNECTION_LOST)) continue;
          throw e;
        }
      }
      set((st) => {
        const cur = st.finalise[sid];
        const hist = st.history[sid] ?? [];
        const keep = cur?.message.id !== '' && !hist.some((m) => m.id === f.message.id);
        return {
          finalise: { ...st.finalise, [sid]: cur ? { ...cur, state: 'done' } : undefined },
          history: keep ? { ...st.history, [sid]: [...hist, f.message] } : st.history,
          live: st.live[sid]?.done ? { ...st.live, [sid]: undefined } : st.live,
          pending: { ...st.pending, [sid]: undefined },
        };
      });
    } catch (e) {
      patch('finalise', sid, { ...f, state: 'failed', error: shownError(e) });
      patch('pending', sid, undefined);
    }
  };

  const startFinalise = (sid: string, turn: LiveTurn) => {
    const st = get();
    const followed = st.followed[sid] ?? null;
    const meta = st.meta[sid] ?? emptyMeta();
    const pend = st.pending[sid];
    let id: string;
    if (!followed) id = randomId();
    else {
      // Joined late and not (yet) read back from its first event: its rest is not the answer.
      if (turn.whole === false && rejoining.has(sid)) {
        deferred.add(sid);
        return;
      }
      // Not a turn this window can save: the native side keeps the run for a recovery check.
      if (!followed.terminalEventId || followed.resultMessageIds.length > 1 || turn.whole === false) {
        patch('pending', sid, undefined);
        patch('stopping', sid, false);
        // The turn ended without its end (a lost connection): ask what became of the run.
        void useRunsStore.getState().refresh(sid, followed.lease.runId);
        return;
      }
      id = followed.resultMessageIds[0] ?? '';
    }
    const sentAt = pend?.startedAt;
    const message: Message = {
      ...turnMessage(sid, id, turn.items, turn.stopReason),
      tokensUsed: turn.usage ? turn.usage.inputTokens + turn.usage.outputTokens : 0,
      createdAt: new Date(Date.now() - (performance.now() - (turn.firstEventAt ?? turn.startedAt))).toISOString(),
      model: meta.currentModel ?? (pend?.modelId || undefined) ?? turn.model ?? null,
      durationMs: Math.max(0, Math.round(performance.now() - (sentAt ?? turn.startedAt))),
      timing: buildTiming(turn, meta, sentAt),
      usage: (turn.usage as TokenUsage | null) ?? null,
    };
    patch('finalise', sid, {
      state: 'saving',
      message,
      lease: followed?.lease,
      terminalEventId: followed?.terminalEventId ?? undefined,
    });
    patch('stopping', sid, false);
    void runFinalise(sid);
  };

  /**
   * Folds a run's kept events, together with those this window already holds of it, into its
   * turn; answers whether that turn of an open run is now at its end.
   */
  const mergeRun = (sid: string, view: ExecutionView): boolean => {
    const kept = view.turnEvents;
    if (!kept || !Array.isArray(kept.events)) return false;
    const envs = kept.events
      .map(readEnvelope)
      .filter((e): e is AcpEnvelope => e !== null && e.connectionId === sid)
      .sort((a, b) => a.seq - b.seq);
    if (envs.length === 0) return false;
    // A run closed, or left by a process that is gone: what arrived is all there is.
    const closed = view.run.phase === 'closed' || kept.live === false;
    const now = performance.now();
    let ended = false;
    set((st) => {
      const instanceId = envs[envs.length - 1].instanceId;
      let m = st.meta[sid] ?? emptyMeta();
      if (m.instanceId !== undefined && instanceId < m.instanceId) return st;
      if (m.instanceId !== instanceId) m = { ...m, instanceId, seqs: {} };
      const held = st.live[sid];
      const ours = held !== undefined && held.instanceId === instanceId && st.followed[sid]?.lease.runId === view.run.runId;
      // Already saved or being saved by this window: nothing to rebuild.
      if (ours && held.done && st.finalise[sid] !== undefined) return st;
      const bySeq = new Map<number, AcpEnvelope>();
      for (const env of ours ? held.log : []) bySeq.set(env.seq, env);
      for (const env of envs) {
        if (env.instanceId !== instanceId) continue;
        // The session state of a process that is gone says nothing about the one now.
        if (META_TYPES.has(env.type)) {
          if (!closed) m = applyMeta(m, env);
        } else if (TURN_TYPES.has(env.type) && !bySeq.has(env.seq)) bySeq.set(env.seq, env);
      }
      const expect: Expectation = { inputId: view.run.inputId, runId: view.run.runId };
      let followed: RunEventContext | null = null;
      const union: AcpEnvelope[] = [];
      for (const env of [...bySeq.values()].sort((a, b) => a.seq - b.seq)) {
        if (env.execution !== undefined && env.execution !== null) {
          const v = acceptExecution(followed, env.execution, expect, env.instanceId);
          if (!v.accept) continue;
          followed = v.followed;
        }
        union.push(env);
      }
      // The turn's clock starts when the native side started it, not when this page joined.
      const startedAt = now - Math.max(0, Date.now() - kept.startedAtMs);
      const base: LiveTurn = { ...newTurn(instanceId, startedAt), whole: kept.complete === true, model: view.run.modelId ?? undefined };
      let turn = applyEvents(base, union, now);
      if (closed && !turn.done) turn = { ...turn, done: true, stopReason: 'interrupted' };
      ended = !closed && turn.done;
      const current = closed ? (readExecution(view.execution) ?? followed) : followed;
      return {
        meta: { ...st.meta, [sid]: m },
        live: { ...st.live, [sid]: turn },
        followed: { ...st.followed, [sid]: current },
        expect: closed ? st.expect : { ...st.expect, [sid]: expect },
      };
    });
    // A request the agent still waits on is asked again: the native side still holds it and
    // takes its answer; one answered or withdrawn meanwhile carries its resolution in the same
    // log, and the store keeps the later of the two.
    if (!closed) {
      const permissions = usePermissionsStore.getState();
      for (const env of envs) if (PERMISSION_EVENT_TYPES.has(env.type)) permissions.apply(env, false);
    }
    return ended;
  };

  return {
    history: {},
    historyError: {},
    live: {},
    cycle: {},
    meta: {},
    followed: {},
    expect: {},
    pending: {},
    finalise: {},
    stopping: {},
    notice: {},

    loadHistory: async (sid) => {
      try {
        const list = await invoke<Message[]>('chat_history', { session_id: sid });
        // A notice saved while the history was read may have come before the history did.
        const early = earlyNotices.get(sid) ?? [];
        earlyNotices.delete(sid);
        const read = Array.isArray(list) ? list : [];
        set((st) => ({
          history: { ...st.history, [sid]: early.reduce(placeNotice, read) },
          historyError: { ...st.historyError, [sid]: undefined },
        }));
      } catch (e) {
        patch('historyError', sid, shownError(e));
      }
    },

    preheat: (sid, projectPath) => {
      // Failures are only logged natively; the send reports what matters.
      invoke('chat_preheat', { session_id: sid, project_path: projectPath }).catch(() => undefined);
    },

    applyAcp: (envs, now = performance.now()) => {
      const bySession = new Map<string, AcpEnvelope[]>();
      for (const env of envs) {
        const list = bySession.get(env.connectionId);
        if (list) list.push(env);
        else bySession.set(env.connectionId, [env]);
      }
      const finished: [string, LiveTurn][] = [];
      const idleErrors: [string, unknown][] = [];
      set((st) => {
        const meta = { ...st.meta };
        const live = { ...st.live };
        const followed = { ...st.followed };
        for (const [sid, list] of bySession) {
          let m = meta[sid] ?? emptyMeta();
          let turn = live[sid];
          const batch: AcpEnvelope[] = [];
          const flushBatch = () => {
            if (batch.length === 0 || !turn) return;
            const wasDone = turn.done;
            turn = applyEvents(turn, batch, now);
            batch.length = 0;
            if (!wasDone && turn.done) finished.push([sid, turn]);
          };
          for (const env of list) {
            // A newer runtime instance of the session replaces the old one; its late events go.
            if (m.instanceId !== undefined && env.instanceId < m.instanceId) continue;
            if (m.instanceId !== env.instanceId) m = { ...m, instanceId: env.instanceId, seqs: {} };
            if (META_TYPES.has(env.type)) {
              m = applyMeta(m, env);
              if (env.type === 'status_changed' && env.status === 'disconnected' && turn && !turn.done) {
                flushBatch();
                // The connection ended without a turn end: close the turn here.
                const t = turn as LiveTurn;
                turn = { ...t, done: true, stopReason: 'disconnected', completeSeq: env.seq, usage: null };
                finished.push([sid, turn]);
              }
              continue;
            }
            if (!TURN_TYPES.has(env.type)) continue;
            if (env.execution !== undefined && env.execution !== null) {
              const v = acceptExecution(followed[sid] ?? null, env.execution, st.expect[sid] ?? {}, env.instanceId);
              if (!v.accept) continue;
              followed[sid] = v.followed;
            }
            // The agent reports "prompting" at a turn's start and nothing when it ends: the turn
            // end takes the indicator back, unless a newer status came first.
            if (env.type === 'turn_complete' && m.status === 'prompting' && env.seq > (m.seqs.status_changed ?? -1))
              m = { ...m, status: 'connected', seqs: { ...m.seqs, status_changed: env.seq } };
            if (env.type === 'turn_complete' && m.status === undefined && m.restored === 'prompting') m = { ...m, restored: 'connected' };
            if (env.type === 'error' && typeof env.error === 'string') {
              const code = errorCode(env.error);
              if (code === 'RUN_CHECKPOINT_SAVE_FAILED' || code === 'RUN_RECOVERY_REQUIRED') m = { ...m, needsRecovery: env.error };
            }
            // The error that follows a lost connection (a model 401, an agent crash) is the end
            // of the turn the loss closed: it joins it and opens no new one.
            if (turn && turn.done && turn.stopReason === 'disconnected' && env.type === 'error' && turn.instanceId === env.instanceId) {
              flushBatch();
              turn = joinClosed(turn, env);
              continue;
            }
            // An error while the session is idle (its agent's connection lost between turns) is
            // no turn: opened as one it would never end, and the window would stay busy.
            if (env.type === 'error' && !env.execution && (!turn || turn.done) && (st.pending[sid] === undefined || st.pending[sid]?.state === 'failed')) {
              idleErrors.push([sid, env.error]);
              continue;
            }
            if (!turn || turn.instanceId !== env.instanceId || (turn.done && env.seq > (turn.completeSeq ?? -1))) {
              flushBatch();
              turn = newTurn(env.instanceId, now);
              // A turn of a run this window neither sent nor adopted was joined in its middle.
              if (env.execution && st.expect[sid]?.inputId === undefined) turn = { ...turn, whole: false };
            }
            batch.push(env);
            // The error of a turn whose connection this instance reported lost before the turn
            // showed anything (a model 401 answered at once): nothing more of it will come.
            if (env.type === 'error' && m.status === 'disconnected' && m.seqs.status_changed !== undefined && turn && !turn.done) {
              flushBatch();
              const t = turn as LiveTurn;
              turn = { ...t, done: true, stopReason: 'disconnected', completeSeq: env.seq, usage: null };
              finished.push([sid, turn]);
            }
          }
          flushBatch();
          meta[sid] = m;
          live[sid] = turn;
        }
        return { meta, live, followed };
      });
      for (const [sid, turn] of finished) startFinalise(sid, turn);
      for (const [sid, error] of idleErrors) patch('notice', sid, shownError(error));
    },

    applyStartup: (ev) =>
      setMeta(ev.session_id, (m) => {
        if (!acceptStartup(m.startup, ev)) return m;
        // A turn under way outlasts the start-up's "ready": it stays the state shown.
        const phase = STARTUP_STATUS[ev.status.phase] ?? 'connecting';
        const restored = m.restored === 'prompting' && phase === 'connected' ? m.restored : phase;
        return { ...m, startup: ev, restored };
      }),

    restoreActive: (ids) =>
      set((st) => {
        const meta = { ...st.meta };
        for (const sid of ids) meta[sid] = { ...(meta[sid] ?? emptyMeta()), restored: 'prompting' };
        return { meta };
      }),

    applyReload: (sid, state) => setMeta(sid, (m) => (acceptReload(m.reload, state) ? { ...m, reload: state } : m)),

    applyPhase: (payload) => {
      if (!payload || typeof payload !== 'object') return;
      const p = payload as Record<string, unknown>;
      const sid = typeof p.sessionId === 'string' ? p.sessionId : null;
      if (!sid) return;
      const expect = get().expect[sid];
      if (expect?.inputId !== undefined && typeof p.inputId === 'string' && p.inputId !== expect.inputId) return;
      const at = typeof p.atMs === 'number' && p.atMs >= 0 ? p.atMs : null;
      const key = p.phase === 'acp_ready' ? 'acpReadyAt' : p.phase === 'request_dispatched' ? 'requestDispatchedAt' : p.phase === 'request_sent' ? 'requestSentAt' : null;
      const measured = (p.measurements && typeof p.measurements === 'object' ? p.measurements : p) as Record<string, unknown>;
      setMeta(sid, (m) => {
        const phases = { ...m.phases };
        // atMs is on the native clock: kept as sent, compared only with its own kind.
        if (key && at !== null && (phases[key] === undefined || at < phases[key]!)) phases[key] = at;
        const measurements = { ...m.measurements };
        for (const k of ['resourcePrepareMs', 'resourcePreparedAtMs', 'acpReadyWaitMs', 'availableSkillCount', 'configuredMcpCount', 'gitBaselineMs'])
          if (typeof measured[k] === 'number') measurements[k] = measured[k] as number;
        return { ...m, phases, measurements };
      });
    },

    send: async ({ sessionId: sid, projectPath, text, modelId, endpointId }) => {
      const content = text.trim();
      if (content === '') return false;
      const message = newMessage({ id: randomId(), sessionId: sid, role: 'user', content, model: modelId || null });
      set((st) => ({
        pending: { ...st.pending, [sid]: { message, projectPath, modelId, endpointId, state: 'saving', startedAt: performance.now() } },
        expect: { ...st.expect, [sid]: { inputId: message.id } },
        followed: { ...st.followed, [sid]: null },
        meta: { ...st.meta, [sid]: { ...(st.meta[sid] ?? emptyMeta()), phases: {}, measurements: {}, needsRecovery: undefined } },
        finalise: { ...st.finalise, [sid]: undefined },
        live: st.live[sid]?.done ? { ...st.live, [sid]: undefined } : st.live,
      }));
      try {
        await invoke('chat_save_message', { message, input_selection: { endpointId, modelId, auto: false } });
      } catch (e) {
        // Not stored: the text goes back to the composer.
        set((st) => ({ pending: { ...st.pending, [sid]: undefined }, expect: { ...st.expect, [sid]: {} } }));
        patch('notice', sid, shownError(e));
        return false;
      }
      set((st) => ({ history: { ...st.history, [sid]: [...(st.history[sid] ?? []), message] } }));
      await get().resend(sid);
      return true;
    },

    adoptQueued: ({ run, message }) => follow(run.sessionId, message, run, null, run.inputId),

    followAnswer: (sid, message, view) => follow(sid, message, view.run, view.execution ? readExecution(view.execution) : null),

    resend: async (sid) => {
      const p = get().pending[sid];
      if (!p) return;
      patch('pending', sid, { ...p, state: 'sending', error: undefined });
      const args = {
        session_id: sid,
        project_path: p.projectPath,
        content: p.message.content,
        blocks: null,
        model_id: p.modelId,
        endpoint_id: p.endpointId,
        user_message_id: p.message.id,
      };
      let view: ExecutionView | null = null;
      await passSendGates(sid);
      try {
        try {
          view = await invoke<ExecutionView>('chat_send', args);
        } catch (e) {
          // A send is repeatable by its message id: one lost answer is asked again.
          if (e !== CONNECTION_LOST) throw e;
          view = await invoke<ExecutionView>('chat_send', args);
        }
      } catch (e) {
        patch('pending', sid, { ...p, state: 'failed', error: shownError(e) });
        return;
      }
      set((st) => {
        const ctx = view?.execution ? readExecution(view.execution) : null;
        const runId = view?.run?.runId;
        return {
          pending: { ...st.pending, [sid]: { ...p, state: 'sent' } },
          expect: { ...st.expect, [sid]: { inputId: p.message.id, runId: typeof runId === 'string' ? runId : undefined } },
          followed: ctx && !st.followed[sid] ? { ...st.followed, [sid]: ctx } : st.followed,
        };
      });
    },

    stop: async (sid, projectPath) => {
      const st = get();
      const inputId = st.expect[sid]?.inputId ?? st.followed[sid]?.inputId;
      patch('stopping', sid, true);
      try {
        const args: Record<string, unknown> = { session_id: sid, project_path: projectPath };
        if (inputId) args.input_id = inputId;
        await invoke('chat_stop', args);
      } catch (e) {
        patch('stopping', sid, false);
        patch('notice', sid, shownError(e));
      }
    },

    rejoin: async (views) => {
      const wanted = views.filter((v) => v.run.origin !== 'gateway' && (v.run.phase !== 'closed' || interruptedRun(v)));
      await Promise.all(
        wanted.map(async (v) => {
          const sid = v.run.sessionId;
          const own = get().expect[sid]?.inputId;
          // The window waits on an input of its own: that one is the turn it follows.
          if (own !== undefined && own !== v.run.inputId) return;
          rejoining.add(sid);
          let ended = false;
          try {
            const view = await invoke<ExecutionView>('chat_execution_state', { session_id: sid, run_id: v.run.runId, with_events: true });
            ended = mergeRun(sid, view);
          } catch {
            // Not read back: the turn stays as this window holds it.
          } finally {
            rejoining.delete(sid);
          }
          const waited = deferred.delete(sid);
          const turn = get().live[sid];
          if ((ended || waited) && turn?.done && get().finalise[sid] === undefined) startFinalise(sid, turn);
        }),
      );
    },

    endClosedRun: async (view) => {
      const sid = view.run.sessionId;
      set((c) => {
        const turn = c.live[sid];
        if (!turn || turn.done || c.followed[sid]?.lease.runId !== view.run.runId) return c;
        return { live: { ...c.live, [sid]: { ...turn, done: true, stopReason: 'interrupted' } } };
      });
      await get().rejoin([view]);
    },

    dropTurn: (sid) => patch('live', sid, undefined),

    retryFinalise: (sid) => runFinalise(sid),

    partialFor: (sid, runId) => {
      const st = get();
      const turn = st.live[sid];
      const ctx = st.followed[sid];
      if (!turn || turn.items.length === 0 || !ctx || ctx.lease.runId !== runId || ctx.resultMessageIds.length !== 1) return null;
      return { lease: ctx.lease, message: turnMessage(sid, ctx.resultMessageIds[0], turn.items) };
    },

    receiveBackground: (payload) => {
      const message = readStoredMessage(payload, 'assistant');
      if (!message) return;
      const sid = message.sessionId;
      // A history not read yet brings the stored result along when it is; a result the agent
      // sent again is the same message.
      set((st) => {
        // The stored result takes the place of the agent's cycle the page showed.
        const cycle = st.cycle[sid] ? { ...st.cycle, [sid]: undefined } : st.cycle;
        const hist = st.history[sid];
        if (!hist || hist.some((m) => m.id === message.id)) return { cycle };
        return { cycle, history: { ...st.history, [sid]: [...hist, message] } };
      });
    },

    applyCycle: (env, now = performance.now()) => {
      if (!TURN_TYPES.has(env.type)) return;
      const sid = env.connectionId;
      set((st) => {
        const open = st.cycle[sid];
        const current = open && !open.done && open.instanceId === env.instanceId ? open : undefined;
        // Its end: the stored result (or the notice that it could not be stored) says the rest.
        // A page that joined while it ran knew the session only as in a turn.
        if (env.type === 'turn_complete') {
          const m = st.meta[sid];
          const meta = m && m.status === undefined && m.restored === 'prompting' ? { ...st.meta, [sid]: { ...m, restored: 'connected' } } : st.meta;
          return { cycle: current ? { ...st.cycle, [sid]: undefined } : st.cycle, stopping: { ...st.stopping, [sid]: false }, meta };
        }
        const turn = applyEvents(current ?? newTurn(env.instanceId, now), [env], now);
        return { cycle: { ...st.cycle, [sid]: turn } };
      });
    },

    receiveNotice: (payload) => {
      const notice = readStoredMessage(payload, 'system');
      if (!notice) return;
      const sid = notice.sessionId;
      set((st) => {
        const hist = st.history[sid];
        if (!hist) {
          earlyNotices.set(sid, [...(earlyNotices.get(sid) ?? []), notice]);
          return {};
        }
        const placed = placeNotice(hist, notice);
        return placed === hist ? {} : { history: { ...st.history, [sid]: placed } };
      });
    },

    backgroundFailed: (payload) => {
      if (typeof payload === 'string' && payload !== '') patch('notice', payload, BACKGROUND_NOT_SAVED);
    },

    forget: (ids) =>
      set((st) => {
        const drop = <V>(r: Record<string, V>) => {
          const out = { ...r };
          for (const id of ids) delete out[id];
          return out;
        };
        return {
          history: drop(st.history),
          live: drop(st.live),
          cycle: drop(st.cycle),
          meta: drop(st.meta),
          followed: drop(st.followed),
          expect: drop(st.expect),
          pending: drop(st.pending),
          finalise: drop(st.finalise),
        };
      }),
  };
});

// Queued turns the native side starts, and answers to older questions, are followed here like
// the composer's own.
onQueuedTurn((started) => useChatStore.getState().adoptQueued(started));
onLegacyAnswer((sid, message, view) => useChatStore.getState().followAnswer(sid, message, view));
// An input sent into the running turn that the agent took joins the history as the user's
// message, under the id the native side stored it with.
onSteeringDelivered((sid, input) =>
  useChatStore.setState((st) => {
    const hist = st.history[sid];
    if (!hist || hist.some((m) => m.id === input.draft.inputId)) return {};
    const message = newMessage({ id: input.draft.inputId, sessionId: sid, role: 'user', content: input.draft.content, blocks: input.draft.blocks ?? null });
    return { history: { ...st.history, [sid]: [...hist, message] } };
  }),
);

// A queued input whose start failed leaves no send waiting for it: a queue error for its
// session before its turn began, or a snapshot that shows it failed or not dispatched.
useQueueStore.subscribe((q, prev) => {
  const chat = useChatStore.getState();
  const clear: string[] = [];
  for (const [sid, p] of Object.entries(chat.pending)) {
    if (!p?.queuedInputId) continue;
    const turn = chat.live[sid];
    if (turn !== undefined && !turn.done) continue;
    const errored = q.error[sid] !== undefined && q.error[sid] !== prev.error[sid] && !chat.followed[sid];
    if (errored || (q.queues[sid] !== prev.queues[sid] && queuedInputFailed(q.queues[sid], p.queuedInputId))) clear.push(sid);
  }
  if (clear.length === 0) return;
  useChatStore.setState((st) => {
    const pending = { ...st.pending };
    const expect = { ...st.expect };
    for (const sid of clear) {
      pending[sid] = undefined;
      expect[sid] = {};
    }
    return { pending, expect };
  });
});
