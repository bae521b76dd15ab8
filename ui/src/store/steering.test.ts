import { afterEach, describe, expect, it, vi } from 'vitest';
import { flush, useFakeIpc, type FakeSocket } from '../test-socket';
import { STEERING_POLL_MS, useSteeringStore, watchRun, type SteeringSnapshot } from './steering';
import type { QueuedInput } from './queue';
import { useChatStore } from './chat';

const input = (id: string, over: Partial<QueuedInput> = {}, draft: Partial<QueuedInput['draft']> = {}): QueuedInput => ({
  sequence: 1,
  revision: 1,
  status: 'pending',
  runId: 'r1',
  dispatched: false,
  draft: { inputId: id, sessionId: 's1', content: `text ${id}`, blocks: null, config: { projectPath: '/p', endpointId: 'e', modelId: 'm', auto: false, fingerprint: 'f' }, ...draft },
  createdAt: '2026-12-19 07:00:00',
  unsettled: true,
  reviewed: false,
  ...over,
});
const snap = (revision: number, inputs: QueuedInput[] = [input('a')], run: Partial<SteeringSnapshot['run']> = {}): SteeringSnapshot => ({
  run: { runId: 'r1', sessionId: 's1', inputId: 'i0', origin: 'local_ui', phase: 'running', revision, recoveryPending: false, retryOffer: false, ...run },
  inputs,
});

const initial = useSteeringStore.getState();

/** Answers the frame of a command, wherever it is among those sent. */
function answer(sock: FakeSocket, cmd: string, reply: { ok: true; result: unknown } | { ok: false; error: string }, nth = 0): void {
  const frames = sock.frames().filter((f) => f.cmd === cmd);
  const f = frames[nth];
  if (!f) throw new Error(`no ${cmd} sent`);
  sock.receive({ id: f.id, ...reply });
}

describe('steering snapshots', () => {
  useFakeIpc(() => useSteeringStore.setState(initial, true));
  const held = () => useSteeringStore.getState().runs.r1;

  it.each<[string, unknown, boolean]>([
    ['the run asked for', snap(5), true],
    ['another session', snap(5, [], { sessionId: 's2' }), false],
    ['another run', snap(5, [], { runId: 'r2' }), false],
    ['a run of the gateway', snap(5, [], { origin: 'gateway' }), false],
    ['a run without its origin', snap(5, [], { origin: undefined }), false],
    ['an input of another session', snap(5, [input('a', {}, { sessionId: 's2' })]), false],
    ['an input of another run', snap(5, [input('a', { runId: 'r9' })]), false],
    ['an input twice', snap(5, [input('a'), input('a', { sequence: 2 })]), false],
    ['no snapshot', { run: null, inputs: [] }, false],
  ])('accepts only its own: %s', (_name, s, want) => {
    expect(useSteeringStore.getState().accept('s1', 'r1', s)).toBe(want);
    expect(held() !== undefined).toBe(want);
  });

  it.each<[string, SteeringSnapshot, boolean]>([
    ['the same again', snap(4, [input('a', { revision: 2 })]), true],
    ['a newer run revision with a new input', snap(5, [input('a', { revision: 2 }), input('b', { sequence: 2 })]), true],
    ['a lower run revision', snap(3, [input('a', { revision: 2 })]), false],
    ['an input missing', snap(6, []), false],
    ['an input at a lower revision', snap(6, [input('a', { revision: 1 })]), false],
  ])('never goes back to an older one: %s', (_name, next, want) => {
    useSteeringStore.getState().accept('s1', 'r1', snap(4, [input('a', { revision: 2 })]));
    expect(useSteeringStore.getState().accept('s1', 'r1', next)).toBe(want);
    expect(held()?.run.revision).toBe(want ? next.run.revision : 4);
    expect(held()?.inputs).toEqual(want ? next.inputs : [input('a', { revision: 2 })]);
  });

  it('takes a pushed snapshot only for a run it asked about', () => {
    useSteeringStore.getState().apply(snap(1));
    expect(held()).toBeUndefined();
    useSteeringStore.getState().accept('s1', 'r1', snap(1));
    useSteeringStore.getState().apply(snap(2, [input('a', { status: 'delivered', dispatched: true, revision: 3 })]));
    expect(held()?.inputs[0].status).toBe('delivered');
    // A pushed snapshot is held to the same rules.
    useSteeringStore.getState().apply(snap(3, [], { origin: 'gateway' }));
    expect(held()?.run.revision).toBe(2);
  });
});

describe('asking about a running turn', () => {
  const ipc = useFakeIpc(() => useSteeringStore.setState(initial, true));
  afterEach(() => vi.useRealTimers());
  const asked = (cmd: string) => ipc.socket().frames().filter((f) => f.cmd === cmd);

  it('asks every 500 ms, one look at a time, until the runtime can steer and the run runs', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const stop = watchRun('s1', 'r1');
    await flush();
    expect(asked('chat_steering_supported').map((f) => f.args)).toEqual([{ session_id: 's1' }]);
    expect(asked('chat_steering_list').map((f) => f.args)).toEqual([{ session_id: 's1', run_id: 'r1' }]);
    // The first look is not answered yet: the next tick asks nothing.
    vi.advanceTimersByTime(STEERING_POLL_MS);
    await flush();
    expect(asked('chat_steering_supported')).toHaveLength(1);
    // Supported, but the run is still preparing: asked again.
    answer(ipc.socket(), 'chat_steering_supported', { ok: true, result: true });
    answer(ipc.socket(), 'chat_steering_list', { ok: true, result: snap(1, [], { phase: 'preparing' }) });
    await flush();
    vi.advanceTimersByTime(STEERING_POLL_MS);
    await flush();
    expect(asked('chat_steering_supported')).toHaveLength(2);
    answer(ipc.socket(), 'chat_steering_supported', { ok: true, result: true }, 1);
    answer(ipc.socket(), 'chat_steering_list', { ok: true, result: snap(2, []) }, 1);
    await flush();
    expect(useSteeringStore.getState().supported.s1).toBe(true);
    vi.advanceTimersByTime(STEERING_POLL_MS * 4);
    await flush();
    expect(asked('chat_steering_supported')).toHaveLength(2);
    stop();
  });

  it('keeps asking while the runtime says no, and stops when the turn ends', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const stop = watchRun('s1', 'r1');
    for (let n = 0; n < 3; n++) {
      await flush();
      answer(ipc.socket(), 'chat_steering_supported', { ok: true, result: false }, n);
      // A list that fails does not stop the asking.
      answer(ipc.socket(), 'chat_steering_list', { ok: false, error: 'STEER_QUERY_FAILED: 无法核对引导交付状态，请重试查询' }, n);
      await flush();
      vi.advanceTimersByTime(STEERING_POLL_MS);
    }
    await flush();
    expect(asked('chat_steering_supported')).toHaveLength(4);
    expect(useSteeringStore.getState().supported.s1).toBe(false);
    stop();
    vi.advanceTimersByTime(STEERING_POLL_MS * 4);
    await flush();
    expect(asked('chat_steering_supported')).toHaveLength(4);
  });
});

describe('steering commands', () => {
  const ipc = useFakeIpc(() => useSteeringStore.setState(initial, true));
  const request = { sessionId: 's1', inputId: 'n1', projectPath: '/p', content: '换个方向', blocks: null, endpointId: 'e', modelId: 'm', auto: false };
  const steered = (over: Partial<QueuedInput> = {}) => snap(3, [input('n1', over, { content: '换个方向' })]);

  it('is confirmed by an answer that holds the input with the same draft', async () => {
    const p = useSteeringStore.getState().steer('r1', request);
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_steer', args: { expected_run_id: 'r1', request } });
    ipc.answerLast({ ok: true, result: steered() });
    expect(await p).toBe(true);
    expect(useSteeringStore.getState().runs.r1?.inputs[0].draft.inputId).toBe('n1');
  });

  it('takes a hand-over that failed as an answer: the input is held, cancelled', async () => {
    const p = useSteeringStore.getState().steer('r1', request);
    await flush();
    ipc.answerLast({ ok: true, result: steered({ status: 'cancelled', unsettled: false }) });
    expect(await p).toBe(true);
    expect(useSteeringStore.getState().runs.r1?.inputs[0].status).toBe('cancelled');
  });

  it.each<[string, unknown, boolean, string | undefined]>([
    ['the run holds the input after all', steered(), true, undefined],
    ['the run holds another text under that id', snap(3, [input('n1', {}, { content: '别的' })]), false, '当前回合已结束或正在停止，请保留输入'],
    ['the run cannot be read', null, false, '当前回合已结束或正在停止，请保留输入'],
  ])('after a refusal checks the run: %s', async (_name, listed, want, error) => {
    const p = useSteeringStore.getState().steer('r1', request);
    await flush();
    ipc.answerLast({ ok: false, error: 'STEER_RUN_ENDED: 当前回合已结束或正在停止，请保留输入' });
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_steering_list', args: { session_id: 's1', run_id: 'r1' } });
    ipc.answerLast(listed ? { ok: true, result: listed } : { ok: false, error: 'STEER_QUERY_FAILED: 无法核对引导交付状态，请重试查询' });
    expect(await p).toBe(want);
    expect(useSteeringStore.getState().error.s1).toBe(error);
  });

  it('moves a queued input with its own revision, and reads the queue when it is gone', async () => {
    const queued = input('q1', { runId: null, revision: 7 });
    const p = useSteeringStore.getState().steerQueued('s1', 'r1', queued);
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_steer_queued', args: { session_id: 's1', expected_run_id: 'r1', input_id: 'q1', revision: 7 } });
    ipc.answerLast({ ok: false, error: 'STEER_QUEUE_MISSING: 待发输入已变化，请重新查看' });
    await flush();
    ipc.answerLast({ ok: true, result: snap(3, []) });
    expect(await p).toBe(false);
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_queue_list', args: { session_id: 's1' } });
    expect(useSteeringStore.getState().error.s1).toBe('待发输入已变化，请重新查看');
  });

  it.each<[string, 'cancel' | 'review', Partial<QueuedInput>, boolean]>([
    ['a cancel whose answer was lost', 'cancel', { status: 'cancelled', reviewed: true, unsettled: false }, true],
    ['a cancel refused: the input went out', 'cancel', { status: 'dispatching', dispatched: true }, false],
    ['a review whose answer was lost', 'review', { status: 'delivery_unknown', reviewed: true, dispatched: true }, true],
    ['a review refused', 'review', { status: 'delivery_unknown', dispatched: true }, false],
  ])('after a failed change checks the run: %s', async (_name, op, after, want) => {
    const held = input('a', { revision: 2 });
    useSteeringStore.getState().accept('s1', 'r1', snap(3, [held]));
    const p = useSteeringStore.getState()[op]('s1', 'r1', held);
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: `chat_steering_${op}`, args: { session_id: 's1', run_id: 'r1', input_id: 'a', revision: 2 } });
    ipc.answerLast({ ok: false, error: 'STEER_ALREADY_DISPATCHED: 引导已开始交付，不能单独撤销；可结束原回合后核对' });
    await flush();
    ipc.answerLast({ ok: true, result: snap(4, [input('a', { revision: 3, ...after })]) });
    expect(await p).toBe(want);
    expect(useSteeringStore.getState().error.s1).toBe(want ? undefined : '引导已开始交付，不能单独撤销；可结束原回合后核对');
  });

  it('reads every run it asked about again after the link came back', async () => {
    useSteeringStore.setState({ asked: { r1: 's1', r2: 's2' } });
    void useSteeringStore.getState().reread();
    await flush();
    expect(ipc.socket().frames().map((f) => [f.cmd, f.args])).toEqual([
      ['chat_steering_list', { session_id: 's1', run_id: 'r1' }],
      ['chat_steering_list', { session_id: 's2', run_id: 'r2' }],
    ]);
  });

  it('reads the runs still to review and keeps each under its own run', async () => {
    const p = useSteeringStore.getState().loadUnresolved('s1');
    await flush();
    ipc.answerLast({
      ok: true,
      result: [
        snap(9, [input('a', { status: 'delivery_unknown', dispatched: true, unsettled: true })], { phase: 'closed' }),
        snap(2, [input('b', { runId: 'r2' })], { runId: 'r2', phase: 'closed' }),
        snap(2, [], { runId: 'r3', sessionId: 's2' }),
      ],
    });
    await p;
    const runs = useSteeringStore.getState().runs;
    expect(Object.keys(runs).sort()).toEqual(['r1', 'r2']);
  });
});

describe('a steering input the agent took', () => {
  const chat0 = useChatStore.getState();
  useFakeIpc(() => {
    useSteeringStore.setState(initial, true);
    useChatStore.setState(chat0, true);
  });

  it('joins the history as the user message once, when it is delivered', () => {
    useChatStore.setState({ history: { s1: [] } });
    const accept = (s: SteeringSnapshot) => useSteeringStore.getState().accept('s1', 'r1', s);
    accept(snap(1, [input('a', { status: 'dispatching', dispatched: true })]));
    expect(useChatStore.getState().history.s1).toEqual([]);
    accept(snap(2, [input('a', { status: 'delivered', dispatched: true, revision: 2 })]));
    accept(snap(3, [input('a', { status: 'delivered', dispatched: true, revision: 2 }), input('b', { status: 'cancelled', revision: 2, sequence: 2 })]));
    expect(useChatStore.getState().history.s1?.map((m) => [m.id, m.role, m.content])).toEqual([['a', 'user', 'text a']]);
  });
});
