// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { RecoveryBanner } from './ChatView';
import { useRunsStore } from '../store/runs';
import { useChatStore } from '../store/chat';
import { flush, useFakeIpc } from '../test-socket';
import { useTestRoot } from '../test-root';
import type { ExecutionView } from '../chat/types';
import { newTurn } from '../chat/turn';

const runs0 = useRunsStore.getState();
const chat0 = useChatStore.getState();
const view = (over: Partial<ExecutionView['run']>, runtimeActive = false): ExecutionView => ({
  run: { runId: 'r1', sessionId: 's1', inputId: 'i1', phase: 'running', revision: 4, recoveryPending: true, ...over },
  execution: { lease: { runId: 'r1', legId: 'l1', instanceId: '2' }, inputId: 'i1', resultMessageIds: ['a1'] },
  runtimeActive,
});

describe('the recovery banner', () => {
  const ipc = useFakeIpc(() => {
    useRunsStore.setState(runs0, true);
    useChatStore.setState(chat0, true);
  });
  const t = useTestRoot();
  const buttons = () => [...t.host.querySelectorAll('button')].map((b) => b.dataset.testid);

  it.each<[string, ExecutionView[], string[]]>([
    // A check alone may change nothing: ending the run is always offered beside it.
    ['a run left open by a restart', [view({})], ['recover', 'recover-finish']],
    ['a failed run that offers a retry', [view({ recoveryPending: false, retryOffer: true, modelId: 'm1', autoPolicy: { candidateIds: ['m1', 'm2'] } }, true)], ['retry-accept', 'retry-decline']],
    ['a running run', [view({ recoveryPending: false }, true)], []],
  ])('%s', (_name, views, want) => {
    useRunsStore.setState({ bySession: { s1: views } });
    t.render(<RecoveryBanner sessionId="s1" />);
    expect(buttons()).toEqual(want);
  });

  it('ends the run with finish_incomplete and ends the turn the page shows of it', async () => {
    useRunsStore.setState({ bySession: { s1: [view({})] } });
    useChatStore.setState({
      live: { s1: newTurn(2, 0) },
      followed: { s1: view({}).execution },
    });
    t.render(<RecoveryBanner sessionId="s1" />);
    act(() => t.host.querySelector<HTMLButtonElement>('[data-testid="recover-finish"]')!.click());
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_execution_recover', args: { session_id: 's1', run_id: 'r1', revision: 4, finish_incomplete: true } });
    await act(async () => {
      ipc.answerLast({ ok: true, result: view({ phase: 'closed', terminal: { eventId: 'e', reason: 'interrupted_incomplete' } }) });
      await flush();
    });
    expect(useChatStore.getState().live.s1?.done).toBe(true);
    // The read-back of what the closed run received follows.
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_execution_state', args: { session_id: 's1', run_id: 'r1', with_events: true } });
  });
});
