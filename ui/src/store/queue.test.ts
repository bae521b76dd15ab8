import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { pauseText, PAUSE_TEXTS, resumesOnSend, shownInputs, useQueueStore, type QueueSnapshot, type QueuedInput } from './queue';
import { useChatStore } from './chat';

const input = (id: string, over: Partial<QueuedInput> = {}): QueuedInput => ({
  sequence: 1,
  revision: 0,
  status: 'pending',
  runId: null,
  dispatched: false,
  draft: { inputId: id, sessionId: 's1', content: `text ${id}`, blocks: null, config: { projectPath: '/p', endpointId: 'e', modelId: 'm', auto: false, fingerprint: 'f' } },
  createdAt: '2026-12-17 07:00:00',
  unsettled: true,
  reviewed: false,
  ...over,
});
const snap = (revision: number, over: Partial<QueueSnapshot> = {}): QueueSnapshot => ({
  sessionId: 's1',
  revision,
  paused: false,
  pauseReason: null,
  inputs: [input('a')],
  ...over,
});

describe('queue snapshots', () => {
  const initial = useQueueStore.getState();
  const ipc = useFakeIpc(() => useQueueStore.setState(initial, true));

  it.each<[string, number[], number]>([
    ['in order', [1, 2, 3], 3],
    ['the newest first, older ones late', [3, 1, 2], 3],
    ['the same revision again', [2, 2], 2],
  ])('applies by revision: %s', (_name, revisions, want) => {
    for (const r of revisions) useQueueStore.getState().apply(snap(r, { inputs: [input(`i${r}`)] }));
    const held = useQueueStore.getState().queues.s1;
    expect(held?.revision).toBe(want);
    expect(held?.inputs[0]?.draft.inputId).toBe(`i${want}`);
  });

  it('ignores what is no snapshot', () => {
    useQueueStore.getState().apply({ sessionId: 's1', revision: 'x' });
    useQueueStore.getState().apply(null);
    expect(useQueueStore.getState().queues.s1).toBeUndefined();
  });

  it('reads every queue after subscribing and keeps a newer event over an older answer', async () => {
    const loading = useQueueStore.getState().loadAll();
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_queue_list_all' });
    useQueueStore.getState().apply(snap(5));
    ipc.answerLast({ ok: true, result: [snap(4, { paused: true, pauseReason: 'restart' }), { ...snap(1), sessionId: 's2', paused: true, pauseReason: 'restart' }] });
    await loading;
    expect(useQueueStore.getState().queues.s1?.revision).toBe(5);
    expect(useQueueStore.getState().queues.s2?.paused).toBe(true);
  });

  it('pauses with the snapshot revision and keeps a refusal for the session', async () => {
    useQueueStore.getState().apply(snap(7));
    const pausing = useQueueStore.getState().setPaused('s1', true);
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_queue_pause', args: { session_id: 's1', revision: 7, paused: true } });
    ipc.answerLast({ ok: false, error: 'QUEUE_STALE: 队列状态已更新，请重新查看' });
    expect(await pausing).toBe(false);
    expect(useQueueStore.getState().error.s1).toBe('队列状态已更新，请重新查看');
  });

  it('keeps a queue error event as its sentence and reads the queue again', async () => {
    useQueueStore.getState().applyError({ sessionId: 's1', error: 'QUEUE_READ_FAILED: 无法读取队列' });
    expect(useQueueStore.getState().error.s1).toBe('无法读取队列');
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_queue_list', args: { session_id: 's1' } });
  });

  it('confirms the current selection for exactly the pending inputs', async () => {
    useQueueStore.getState().apply(
      snap(3, { paused: true, pauseReason: 'configuration_changed', inputs: [input('a'), input('b', { status: 'cancelled', unsettled: false }), input('c')] }),
    );
    void useQueueStore.getState().resumeWithCurrent('s1', { projectPath: '/p', endpointId: 'e2', modelId: 'opus' });
    await flush();
    const frame = ipc.socket().lastFrame() as unknown as { cmd: string; args: { revision: number; requests: { inputId: string; modelId: string; content: string }[] } };
    expect(frame.cmd).toBe('chat_queue_resume_configuration');
    expect(frame.args.revision).toBe(3);
    expect(frame.args.requests.map((r) => r.inputId)).toEqual(['a', 'c']);
    expect(frame.args.requests[0]).toMatchObject({ modelId: 'opus', content: 'text a', endpointId: 'e2' });
  });

  it('hands a started queued turn to the chat store, which then follows its input', () => {
    useChatStore.setState({ history: { s1: [] } });
    const message = { id: 'a', sessionId: 's1', role: 'user', content: 'text a', tokensUsed: 0, createdAt: '', model: null, durationMs: null, timing: null, usage: null, blocks: null };
    useQueueStore.getState().onStarted({ run: { runId: 'r1', sessionId: 's1', inputId: 'a' }, message, input: input('a'), review: null });
    const chat = useChatStore.getState();
    expect(chat.expect.s1).toEqual({ inputId: 'a', runId: 'r1' });
    expect(chat.history.s1?.map((m) => m.id)).toEqual(['a']);
    expect(chat.pending.s1?.state).toBe('sent');
  });

  it('has a text for every pause reason the native side writes', () => {
    for (const reason of Object.keys(PAUSE_TEXTS)) expect(pauseText(reason)).not.toBe(reason);
    // Every line says the queue is paused once, whether or not the reason's own text does.
    expect(pauseText('会话恢复后等待继续')).toBe('队列已暂停：会话恢复后等待继续');
    expect(pauseText('restart')).toBe('Corvane 重新启动，队列已暂停，请核对后继续');
    // A reason that is its own sentence about the queue is shown as it is.
    expect(pauseText('已取消待答，队列保持暂停')).toBe('已取消待答，队列保持暂停');
    expect(pauseText('旧式问题回答未成功，请核对后继续')).toBe('队列已暂停：旧式问题回答未成功，请核对后继续');
    expect(pauseText('user')).toBe('队列已暂停');
    expect(pauseText(null)).toBe('队列已暂停');
  });
});

describe('what the next input does with a paused queue', () => {
  const settled = (id: string, status: QueuedInput['status']) => input(id, { status, unsettled: false });
  it.each<[string, Partial<QueueSnapshot>, boolean]>([
    ['paused by the user stop, nothing waiting', { paused: true, pauseReason: 'user', inputs: [settled('a', 'delivered')] }, true],
    ['paused after a stopped turn', { paused: true, pauseReason: 'cancelled', inputs: [] }, true],
    ['paused by the user with an input waiting', { paused: true, pauseReason: 'user', inputs: [input('a')] }, false],
    ['paused by the user with a delivery to review', { paused: true, pauseReason: 'user', inputs: [input('a', { status: 'delivery_unknown' })] }, false],
    ['paused by the user with a failed input kept in view', { paused: true, pauseReason: 'user', inputs: [settled('a', 'failed')] }, true],
    ['paused by a restart', { paused: true, pauseReason: 'restart', inputs: [] }, false],
    ['paused by an error', { paused: true, pauseReason: 'error', inputs: [] }, false],
    ['not paused', { inputs: [] }, false],
  ])('%s', (_name, over, want) => {
    expect(resumesOnSend(snap(3, over))).toBe(want);
  });

  it('keeps inputs that were never sent in view, and lets settled ones go', () => {
    const q = snap(3, { inputs: [input('a'), settled('b', 'failed'), settled('c', 'cancelled'), settled('d', 'delivered')] });
    expect(shownInputs(q).map((i) => i.draft.inputId)).toEqual(['a', 'b']);
  });
});
