import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { runNeedingCheck, runToPreserve, useRunsStore } from './runs';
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
    ['a closed run marked for recovery', [view({ phase: 'closed', recoveryPending: true }, true)], true],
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
