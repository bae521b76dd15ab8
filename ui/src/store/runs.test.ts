import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { canStop, currentLease, runNeedingCheck, runOfferingRetry, runToPreserve, turnRunning, useRunsStore } from './runs';
import type { ChatState } from './chatState';
import type { LiveTurn } from '../chat/turn';
import type { ExecutionView } from '../chat/types';

const view = (over: Partial<ExecutionView['run']>, runtimeActive = false): ExecutionView => ({
  run: { runId: 'r', sessionId: 's1', inputId: 'i', phase: 'running', revision: 3, recoveryPending: false, ...over },
  execution: null,
  runtimeActive,
});

describe('runs needing the user', () => {
  it.each<[string, ExecutionView[], boolean]>([
    ['a running run with a live runtime', [view({}, true)], false],
    ['an open run without a runtime (after a restart)', [view({})], true],
    ['an open run marked for recovery', [view({ recoveryPending: true }, true)], true],
    // A check of a closed run answers it unchanged: asking again would lead nowhere.
    ['a closed run marked for recovery', [view({ phase: 'closed', recoveryPending: true }, true)], false],
    ['an open run that offers a retry', [view({ retryOffer: true })], false],
    ['a cleanly closed run', [view({ phase: 'closed' })], false],
  ])('%s', (_name, views, want) => {
    expect(runNeedingCheck(views) !== undefined).toBe(want);
  });

  it('offers to keep output only of the newest run closed as interrupted', () => {
    const a = view({ runId: 'a', phase: 'closed', recoveryPending: true, terminal: { eventId: 'e', reason: 'interrupted_incomplete' } });
    const b = view({ runId: 'b', phase: 'closed', recoveryPending: true, terminal: { eventId: 'e', reason: 'interrupted_incomplete' } });
    const c = view({ runId: 'c', phase: 'closed', recoveryPending: true, terminal: { eventId: 'e', reason: 'error' } });
    expect(runToPreserve([a, b, c])?.run.runId).toBe('b');
    expect(runToPreserve([c])).toBeUndefined();
  });
});

describe('recovery check', () => {
  const initial = useRunsStore.getState();
  const ipc = useFakeIpc(() => useRunsStore.setState(initial, true));

  it('asks to end the run when it still runs, then repeats with finish_incomplete', async () => {
    useRunsStore.setState({ bySession: { s1: [view({})] } });
    const first = useRunsStore.getState().recover('s1', false);
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_execution_recover', args: { session_id: 's1', run_id: 'r', revision: 3, finish_incomplete: false } });
    ipc.answerLast({ ok: false, error: 'RUN_STILL_RUNNING: 原回合仍在运行，可先停止或明确结束不完整恢复' });
    await first;
    expect(useRunsStore.getState().askFinish.s1).toBe(true);
    expect(useRunsStore.getState().notice.s1).toBe('原回合仍在运行，可先停止或明确结束不完整恢复');
    const second = useRunsStore.getState().recover('s1', true);
    await flush();
    expect(ipc.socket().lastFrame().args).toMatchObject({ finish_incomplete: true });
    ipc.answerLast({ ok: true, result: view({ phase: 'closed' }) });
    await second;
    expect(useRunsStore.getState().bySession.s1).toEqual([]);
    expect(useRunsStore.getState().askFinish.s1).toBe(false);
  });
});

describe('the retry a failed run offers', () => {
  const initial = useRunsStore.getState();
  const ipc = useFakeIpc(() => useRunsStore.setState(initial, true));
  const legs = [{ legId: 'l1', instanceId: 7 }];
  const offering = view({ retryOffer: true, modelId: 'm1', legs, autoPolicy: { candidateIds: ['m1', 'm2', 'm3'], routingRole: 'x', requiresImages: false } }, true);

  it('offers every candidate but the model that failed, with the last leg as the lease', () => {
    expect(runOfferingRetry([offering])?.models).toEqual(['m2', 'm3']);
    expect(runOfferingRetry([view({ retryOffer: true, recoveryPending: true })])).toBeUndefined();
    expect(runOfferingRetry([view({ retryOffer: false })])).toBeUndefined();
    expect(currentLease(offering)).toEqual({ runId: 'r', legId: 'l1', instanceId: '7' });
    expect(currentLease(view({}))).toBeNull();
  });

  it.each<[string, string | null, Record<string, unknown>]>([
    ['accepts with the chosen model', 'm2', { model_id: 'm2' }],
    ['declines without one', null, {}],
  ])('%s', async (_name, model, extra) => {
    useRunsStore.setState({ bySession: { s1: [offering] } });
    const done = useRunsStore.getState().retry('s1', offering, model);
    await flush();
    const frame = ipc.socket().lastFrame();
    expect(frame.cmd).toBe('chat_run_retry');
    expect(frame.args).toEqual({ session_id: 's1', lease: { runId: 'r', legId: 'l1', instanceId: '7' }, ...extra });
    ipc.answerLast({ ok: true, result: view({ phase: model ? 'running' : 'finalizing', retryOffer: false }, true) });
    expect(await done).toBe(true);
    expect(runOfferingRetry(useRunsStore.getState().bySession.s1)).toBeUndefined();
  });

  it('reads the run again when the offer is refused', async () => {
    useRunsStore.setState({ bySession: { s1: [offering] } });
    const done = useRunsStore.getState().retry('s1', offering, 'm2');
    await flush();
    ipc.answerLast({ ok: false, error: 'RUN_RETRY_NOT_PENDING: 回退提议已结束或执行身份已更换' });
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_execution_state', args: { session_id: 's1', run_id: 'r' } });
    ipc.answerLast({ ok: true, result: view({ phase: 'closed' }) });
    expect(await done).toBe(false);
    expect(useRunsStore.getState().notice.s1).toBe('回退提议已结束或执行身份已更换');
    expect(useRunsStore.getState().bySession.s1).toEqual([]);
  });
});

describe('what the window says of a turn', () => {
  const turn = (done: boolean) => ({ done }) as LiveTurn;
  const pend = (state: string) => ({ state }) as NonNullable<ChatState['pending'][string]>;
  type St = Parameters<typeof canStop>[0];
  const st = (over: { live?: LiveTurn; pending?: string; status?: string; restored?: string; followed?: boolean; finalise?: string }): St => ({
    live: { s: over.live },
    pending: { s: over.pending ? pend(over.pending) : undefined },
    meta: { s: { seqs: {}, phases: {}, measurements: {}, status: over.status, restored: over.restored } },
    followed: over.followed ? { s: null } : {},
    finalise: { s: over.finalise ? ({ state: over.finalise } as ChatState['finalise'][string]) : undefined },
  });
  it.each<[string, St, boolean, boolean]>([
    ['a streaming turn', st({ live: turn(false), followed: true }), true, true],
    ['a send on its way', st({ pending: 'sending', followed: true }), true, true],
    ['a message still being saved', st({ pending: 'saving', followed: true }), false, true],
    ['an ended turn being saved', st({ live: turn(true), pending: 'sent', finalise: 'saving', followed: true }), false, true],
    ['a failed send', st({ pending: 'failed', followed: true }), false, false],
    ['a turn the page joined after a reload', st({ restored: 'prompting' }), true, true],
    // The agent said "prompting" and the turn then ended in an error: the page's record wins.
    ['a followed turn that ended with the status left behind', st({ status: 'prompting', followed: true }), false, false],
    ['an idle session', st({ status: 'connected' }), false, false],
  ])('%s', (_name, state, stop, running) => {
    expect(canStop(state, 's')).toBe(stop);
    expect(turnRunning(state, 's')).toBe(running);
    // The same turn read back after a restart, its run left without a runtime, neither runs nor stops.
    expect(canStop(state, 's', [view({})])).toBe(false);
    expect(turnRunning(state, 's', [view({})])).toBe(false);
    expect(canStop(state, 's', [view({}, true)])).toBe(stop);
  });
});
