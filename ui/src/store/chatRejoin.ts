// Turns the chat store joins after the fact: the turn of a run the native side holds, rebuilt
// from its kept events at start and after a reconnect, and what an interrupted run had received,
// which the user may keep.
import type { AcpEnvelope, ExecutionView, RunEventContext } from '../chat/types';
import { applyEvents, newTurn, turnItems, TURN_TYPES, type LiveTurn } from '../chat/turn';
import { acceptExecution, readEnvelope, readExecution, type Expectation } from '../events/order';
import { invoke } from '../ipc';
import { PERMISSION_EVENT_TYPES, usePermissionsStore } from './permissions';
import { interruptedRun } from './runs';
import { applyMeta, META_TYPES } from './chatMeta';
import { turnMessage } from './chatFinalise';
import { deferred, emptyMeta, rejoining, type ChatKit, type ChatState } from './chatState';

export function rejoinActions({ set, get, patch }: ChatKit, startFinalise: (sid: string, turn: LiveTurn) => void): Pick<ChatState, 'rejoin' | 'endClosedRun' | 'dropTurn' | 'partialFor'> {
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

    partialFor: (sid, runId) => {
      const st = get();
      const turn = st.live[sid];
      const ctx = st.followed[sid];
      if (!turn || turn.items.length === 0 || !ctx || ctx.lease.runId !== runId || ctx.resultMessageIds.length !== 1) return null;
      return { lease: ctx.lease, message: turnMessage(sid, ctx.resultMessageIds[0], turnItems(turn)) };
    },
  };
}
