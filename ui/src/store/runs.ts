// Open runs as the native side reports them: read at start, after a reconnect and after any
// doubt. A run left open without a live runtime, or marked for recovery, needs the user's check.
import { create } from 'zustand';
import type { ExecutionView, Message } from '../chat/types';
import { errorCode, shownError } from '../chat/errors';
import { invoke, prepareArgs } from '../ipc';

export interface RunsState {
  bySession: Record<string, ExecutionView[]>;
  error: string | null;
  /** Per session: the recovery check asks whether to end the run as incomplete. */
  askFinish: Record<string, boolean>;
  busy: Record<string, boolean>;
  notice: Record<string, string | undefined>;
  load: () => Promise<void>;
  refresh: (sessionId: string, runId: string) => Promise<void>;
  recover: (sessionId: string, finishIncomplete: boolean) => Promise<void>;
  preserve: (sessionId: string, lease: { runId: string; legId: string; instanceId: string }, message: Message) => Promise<boolean>;
}

/** The run whose received output may still be kept: the newest one closed as interrupted. */
export function runToPreserve(views: readonly ExecutionView[] | undefined): ExecutionView | undefined {
  const closed = (views ?? []).filter((v) => v.run.phase === 'closed' && v.run.recoveryPending === true && v.run.terminal?.reason === 'interrupted_incomplete');
  return closed[closed.length - 1];
}

/** The run of a session that needs a check by the user, if any. */
export function runNeedingCheck(views: readonly ExecutionView[] | undefined): ExecutionView | undefined {
  return views?.find((v) => v.run.recoveryPending === true || (v.run.phase !== 'closed' && !v.runtimeActive));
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
    if (!view) return;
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
    } catch (e) {
      const text = typeof e === 'string' ? e : String(e);
      if (errorCode(text) === 'RUN_STILL_RUNNING') set((st) => ({ askFinish: { ...st.askFinish, [sid]: true } }));
      set((st) => ({ notice: { ...st.notice, [sid]: shownError(text) } }));
      if (errorCode(text) === 'RUN_RECOVERY_STALE') await get().load();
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
      return true;
    } catch (e) {
      set((st) => ({ notice: { ...st.notice, [sid]: shownError(e) } }));
      return false;
    } finally {
      set((st) => ({ busy: { ...st.busy, [sid]: false } }));
    }
  },
}));
