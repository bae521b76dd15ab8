// The agent's events folded into the chat store, a per-frame batch at a time: each session's
// turn grows from its events, its session state from theirs, and a turn that ends (or whose
// connection is lost) goes to the finaliser; and the agent's own model cycle between prompts.
import { REMOTE_ORIGIN, type AcpEnvelope } from '../chat/types';
import { applyEvents, closeOpenTools, newTurn, TURN_TYPES, type LiveTurn } from '../chat/turn';
import { errorCode, shownError } from '../chat/errors';
import { acceptExecution } from '../events/order';
import { applyMeta, META_TYPES } from './chatMeta';
import type { SessionMeta } from '../chat/status';
import { emptyMeta, type ChatKit, type ChatState } from './chatState';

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

/** What a batch's fold leaves to do once the store is written: turns to finalise, idle errors to show. */
interface FoldOut {
  finished: [string, LiveTurn][];
  idleErrors: [string, unknown][];
}

/** The session state a turn event changes besides the turn: the status its end takes back, a recovery need. */
function turnEventMeta(m: SessionMeta, env: AcpEnvelope): SessionMeta {
  // The agent reports "prompting" at a turn's start and nothing when it ends: the turn
  // end takes the indicator back, unless a newer status came first.
  if (env.type === 'turn_complete' && m.status === 'prompting' && env.seq > (m.seqs.status_changed ?? -1))
    m = { ...m, status: 'connected', seqs: { ...m.seqs, status_changed: env.seq } };
  if (env.type === 'turn_complete' && m.status === undefined && m.restored === 'prompting') m = { ...m, restored: 'connected' };
  if (env.type === 'error' && typeof env.error === 'string') {
    const code = errorCode(env.error);
    if (code === 'RUN_CHECKPOINT_SAVE_FAILED' || code === 'RUN_RECOVERY_REQUIRED') m = { ...m, needsRecovery: env.error };
  }
  return m;
}

/** A turn closed where its connection was lost: nothing more of it will come, its open calls included. */
function closedByLoss(turn: LiveTurn, env: AcpEnvelope, now: number): LiveTurn {
  return { ...turn, items: closeOpenTools(turn.items, 'interrupted', now), done: true, stopReason: 'disconnected', completeSeq: env.seq, usage: null };
}

/**
 * Folds one session's events of a batch, in order, into its meta and its turn (`followed` is
 * the batch's copy of the store's, written in place). Consecutive turn events are applied
 * together; a turn that ends goes to `out.finished`.
 */
function foldSession(
  st: ChatState,
  sid: string,
  list: readonly AcpEnvelope[],
  now: number,
  followed: ChatState['followed'],
  out: FoldOut,
): { meta: SessionMeta; turn: LiveTurn | undefined } {
  let m = st.meta[sid] ?? emptyMeta();
  let turn = st.live[sid];
  const batch: AcpEnvelope[] = [];
  const flushBatch = () => {
    if (batch.length === 0 || !turn) return;
    const wasDone = turn.done;
    turn = applyEvents(turn, batch, now);
    batch.length = 0;
    if (!wasDone && turn.done) out.finished.push([sid, turn]);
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
        turn = closedByLoss(turn as LiveTurn, env, now);
        out.finished.push([sid, turn]);
      }
      continue;
    }
    if (!TURN_TYPES.has(env.type)) continue;
    const terminalBefore = followed[sid]?.terminalEventId;
    if (env.execution !== undefined && env.execution !== null) {
      const v = acceptExecution(followed[sid] ?? null, env.execution, st.expect[sid] ?? {}, env.instanceId);
      if (!v.accept) continue;
      followed[sid] = v.followed;
    }
    m = turnEventMeta(m, env);
    // The error that follows a lost connection (a model 401, an agent crash) is the end
    // of the turn the loss closed: it joins it and opens no new one.
    if (turn && turn.done && turn.stopReason === 'disconnected' && env.type === 'error' && turn.instanceId === env.instanceId) {
      flushBatch();
      turn = joinClosed(turn, env);
      // The run's end came after the loss that closed the turn, which could not be saved
      // without it: it is saved and the run closed now.
      if (!terminalBefore && followed[sid]?.terminalEventId) out.finished.push([sid, turn]);
      continue;
    }
    // An error while the session is idle (its agent's connection lost between turns) is
    // no turn: opened as one it would never end, and the window would stay busy. A remote
    // device's turn may begin with one; its end follows.
    const remote = env.origin === REMOTE_ORIGIN;
    if (env.type === 'error' && !remote && !env.execution && (!turn || turn.done) && (st.pending[sid] === undefined || st.pending[sid]?.state === 'failed')) {
      out.idleErrors.push([sid, env.error]);
      continue;
    }
    if (!turn || turn.instanceId !== env.instanceId || (turn.done && env.seq > (turn.completeSeq ?? -1))) {
      flushBatch();
      turn = newTurn(env.instanceId, now);
      // A turn of a run this window neither sent nor adopted was joined in its middle.
      if (env.execution && st.expect[sid]?.inputId === undefined) turn = { ...turn, whole: false };
      if (remote) turn = { ...turn, remote: true };
    }
    batch.push(env);
    // The error of a turn whose connection this instance reported lost before the turn
    // showed anything (a model 401 answered at once): nothing more of it will come.
    if (env.type === 'error' && m.status === 'disconnected' && m.seqs.status_changed !== undefined && turn && !turn.done) {
      flushBatch();
      turn = closedByLoss(turn as LiveTurn, env, now);
      out.finished.push([sid, turn]);
    }
  }
  flushBatch();
  return { meta: m, turn };
}

export function eventActions({ set, patch }: ChatKit, startFinalise: (sid: string, turn: LiveTurn) => void): Pick<ChatState, 'applyAcp' | 'applyCycle'> {
  return {
    applyAcp: (envs, now = performance.now()) => {
      const bySession = new Map<string, AcpEnvelope[]>();
      for (const env of envs) {
        const list = bySession.get(env.connectionId);
        if (list) list.push(env);
        else bySession.set(env.connectionId, [env]);
      }
      const out: FoldOut = { finished: [], idleErrors: [] };
      set((st) => {
        const meta = { ...st.meta };
        const live = { ...st.live };
        const followed = { ...st.followed };
        for (const [sid, list] of bySession) {
          const folded = foldSession(st, sid, list, now, followed, out);
          meta[sid] = folded.meta;
          live[sid] = folded.turn;
        }
        return { meta, live, followed };
      });
      for (const [sid, turn] of out.finished) startFinalise(sid, turn);
      for (const [sid, error] of out.idleErrors) patch('notice', sid, shownError(error));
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
  };
}
