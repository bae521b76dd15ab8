// Open runs as the native side reports them: read at start, after a reconnect and after any
// doubt. A run left open without a live runtime, or marked for recovery, needs the user's check.
import { create } from 'zustand';
import type { ExecutionView, Message, RunLease } from '../chat/types';
import { errorCode, shownError } from '../chat/errors';
import { invoke, prepareArgs } from '../ipc';
import { isBusy, shownStatus, type TurnState } from '../chat/status';

/**
 * The agent reports a turn that this page has not followed (it joined while the turn ran).
 * Once the page follows a turn of the session its own record decides: a status left at
 * "prompting" by a turn that ended in an error says nothing more.
 */
function unfollowedTurn(st: TurnState, sid: string): boolean {
  return st.followed[sid] === undefined && shownStatus(st.meta[sid]) === 'prompting';
}

/** An open run of the session whose runtime is gone (Corvane or its agent stopped under it). */
function orphaned(views: readonly ExecutionView[] | undefined): boolean {
  return (views ?? []).some((v) => v.run.phase !== 'closed' && !v.runtimeActive);
}

/**
 * Whether a session's turn is under way as the sidebar shows it. A turn whose run has lost its
 * runtime is not: it waits for the user's check, and the page may show what it had received.
 */
export function turnRunning(st: TurnState, sid: string, views?: readonly ExecutionView[]): boolean {
  return !orphaned(views) && (isBusy(st, sid) || unfollowedTurn(st, sid));
}

/**
 * Whether a stop can act on the session now: a turn streams, a send is on its way to the agent
 * (the stop names its input), or the agent is in a turn the page did not see start. A turn
 * that ended and is only being saved has nothing left to stop, nor has one whose runtime is gone.
 */
export function canStop(st: TurnState, sid: string, views?: readonly ExecutionView[]): boolean {
  if (orphaned(views)) return false;
  const live = st.live[sid];
  if (live) return !live.done;
  // The agent's own cycle stops as a turn does.
  const cycle = st.cycle?.[sid];
  if (cycle && !cycle.done) return true;
  const p = st.pending[sid];
  if (p && (p.state === 'sending' || p.state === 'sent')) return true;
  return unfollowedTurn(st, sid);
}

export interface RunsState {
  bySession: Record<string, ExecutionView[]>;
  error: string | null;
  /** Per session: the recovery check asks whether to end the run as incomplete. */
  askFinish: Record<string, boolean>;
  busy: Record<string, boolean>;
  notice: Record<string, string | undefined>;
  load: () => Promise<void>;
  refresh: (sessionId: string, runId: string) => Promise<void>;
  /** The run's view after the check, or null when there was none or it failed. */
  recover: (sessionId: string, finishIncomplete: boolean) => Promise<ExecutionView | null>;
  preserve: (sessionId: string, lease: RunLease, message: Message) => Promise<boolean>;
  /** Answers a run's offer to try again on another model; without a model the offer is declined. */
  retry: (sessionId: string, view: ExecutionView, modelId: string | null) => Promise<boolean>;
  /** The user lets an interrupted run go without keeping what it had received. */
  dismiss: (sessionId: string, runId: string) => void;
}

/** A run closed as interrupted whose received output recovery may still keep. */
export function interruptedRun(v: ExecutionView): boolean {
  return v.run.phase === 'closed' && v.run.recoveryPending === true && v.run.terminal?.reason === 'interrupted_incomplete';
}

/** The run whose received output may still be kept: the newest one closed as interrupted. */
export function runToPreserve(views: readonly ExecutionView[] | undefined): ExecutionView | undefined {
  const closed = (views ?? []).filter(interruptedRun);
  return closed[closed.length - 1];
}

/**
 * The run of a session that needs a check by the user, if any: an open one marked for recovery
 * or left without a live runtime. A closed run is past checking (a check answers it unchanged);
 * what remains of it is the choice to keep its output.
 */
export function runNeedingCheck(views: readonly ExecutionView[] | undefined): ExecutionView | undefined {
  return views?.find((v) => v.run.phase !== 'closed' && (v.run.recoveryPending === true || !v.runtimeActive) && v.run.retryOffer !== true);
}

/** The run that offers to try its failed turn again on another model, with the models it may use. */
export function runOfferingRetry(views: readonly ExecutionView[] | undefined): { view: ExecutionView; models: string[] } | undefined {
  const view = views?.find((v) => v.run.phase === 'running' && v.run.retryOffer === true && v.run.recoveryPending !== true);
  if (!view) return undefined;
  const policy = view.run.autoPolicy as { candidateIds?: unknown } | undefined;
  const ids = Array.isArray(policy?.candidateIds) ? policy.candidateIds.filter((m): m is string => typeof m === 'string') : [];
  return { view, models: ids.filter((m) => m !== view.run.modelId) };
}

/** A run's current lease: its id with the last leg's, as the commands that act on the leg want it. */
export function currentLease(view: ExecutionView): RunLease | null {
  if (view.execution?.lease) return view.execution.lease;
  const leg = view.run.legs?.[view.run.legs.length - 1];
  return leg ? { runId: view.run.runId, legId: leg.legId, instanceId: String(leg.instanceId) } : null;
}

function group(views: readonly ExecutionView[]): Record<string, ExecutionView[]> {
  const out: Record<string, ExecutionView[]> = {};
  for (const v of views) (out[v.run.sessionId] ??= []).push(v);
  return out;
}

/** A run's new view in place of its old one; a run closed without a check pending leaves the list. */
function withView(bySession: Record<string, ExecutionView[]>, sid: string, runId: string, view: ExecutionView): Record<string, ExecutionView[]> {
  const others = (bySession[sid] ?? []).filter((v) => v.run.runId !== runId);
  const keep = view.run.phase !== 'closed' || view.run.recoveryPending === true;
  return { ...bySession, [sid]: keep ? [...others, view] : others };
}

export const useRunsStore = create<RunsState>()((set, get) => ({
  bySession: {},
  error: null,
  askFinish: {},
  busy: {},
  notice: {},
  load: async () => {
    try {
      const views = await invoke<ExecutionView[]>('chat_execution_list');
      set({ bySession: group(Array.isArray(views) ? views : []), error: null });
    } catch (e) {
      set({ error: shownError(e) });
    }
  },
  refresh: async (sid, runId) => {
    try {
      const view = await invoke<ExecutionView>('chat_execution_state', { session_id: sid, run_id: runId });
      set((st) => ({ bySession: withView(st.bySession, sid, runId, view) }));
    } catch {
      // Still in doubt: the banner stays as it is until the next read.
    }
  },
  recover: async (sid, finish) => {
    const view = runNeedingCheck(get().bySession[sid]);
    if (!view) return null;
    set((st) => ({ busy: { ...st.busy, [sid]: true }, notice: { ...st.notice, [sid]: undefined } }));
    try {
      const after = await invoke<ExecutionView>('chat_execution_recover', {
        session_id: sid,
        run_id: view.run.runId,
        revision: view.run.revision,
        finish_incomplete: finish,
      });
      set((st) => ({
        bySession: withView(st.bySession, sid, view.run.runId, after),
        askFinish: { ...st.askFinish, [sid]: false },
      }));
      return after;
    } catch (e) {
      const text = typeof e === 'string' ? e : String(e);
      if (errorCode(text) === 'RUN_STILL_RUNNING') set((st) => ({ askFinish: { ...st.askFinish, [sid]: true } }));
      set((st) => ({ notice: { ...st.notice, [sid]: shownError(text) } }));
      if (errorCode(text) === 'RUN_RECOVERY_STALE') await get().load();
      return null;
    } finally {
      set((st) => ({ busy: { ...st.busy, [sid]: false } }));
    }
  },
  preserve: async (sid, lease, message) => {
    set((st) => ({ busy: { ...st.busy, [sid]: true }, notice: { ...st.notice, [sid]: undefined } }));
    try {
      // The partial answer may be long: written out over several tasks, as the turn's save is.
      await invoke('chat_run_preserve_output', await prepareArgs({ session_id: sid, lease, message }));
      await get().refresh(sid, lease.runId);
      // Kept: the run has nothing more to offer.
      get().dismiss(sid, lease.runId);
      return true;
    } catch (e) {
      set((st) => ({ notice: { ...st.notice, [sid]: shownError(e) } }));
      return false;
    } finally {
      set((st) => ({ busy: { ...st.busy, [sid]: false } }));
    }
  },
  retry: async (sid, view, modelId) => {
    const lease = currentLease(view);
    if (!lease) return false;
    set((st) => ({ busy: { ...st.busy, [sid]: true }, notice: { ...st.notice, [sid]: undefined } }));
    try {
      const args: Record<string, unknown> = { session_id: sid, lease };
      if (modelId !== null) args.model_id = modelId;
      const after = await invoke<ExecutionView>('chat_run_retry', args);
      set((st) => ({ bySession: withView(st.bySession, sid, view.run.runId, after) }));
      return true;
    } catch (e) {
      set((st) => ({ notice: { ...st.notice, [sid]: shownError(e) } }));
      // The offer may have ended meanwhile: what the run is now decides what is shown.
      await get().refresh(sid, view.run.runId);
      return false;
    } finally {
      set((st) => ({ busy: { ...st.busy, [sid]: false } }));
    }
  },
  dismiss: (sid, runId) =>
    set((st) => ({ bySession: { ...st.bySession, [sid]: (st.bySession[sid] ?? []).filter((v) => v.run.runId !== runId) } })),
}));
