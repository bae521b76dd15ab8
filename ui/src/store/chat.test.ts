import { describe, expect, it, vi } from 'vitest';
import { commandsOf, flush, useFakeIpc, type Reply } from '../test-socket';
import { useChatStore } from './chat';
import { addSendGate, SEND_GATE_LIMIT_MS } from './chatSend';
import { isBusy, shownStatus } from '../chat/status';
import { newMessage, type AcpEnvelope, type ExecutionView, type Message, type RunEventContext } from '../chat/types';
import { blocksToItems, turnItems, turnText } from '../chat/turn';
import { textOf } from '../chat/streamText';
import { useSteeringStore } from './steering';
import { useQueueStore } from './queue';
import { usePermissionsStore } from './permissions';

const initial = useChatStore.getState();

describe('chat store: send road and turn finaliser', () => {
  const ipc = useFakeIpc(() => useChatStore.setState(initial, true));
  const { frames, answer } = commandsOf(ipc);

  let seq = 0;
  const exec = (inputId: string, extra: Partial<RunEventContext> = {}): RunEventContext => ({
    lease: { runId: 'run1', legId: 'leg1', instanceId: '4' },
    inputId,
    resultMessageIds: ['result1'],
    ...extra,
  });
  const ev = (type: string, members: Record<string, unknown>, execution?: RunEventContext): AcpEnvelope => ({
    seq: seq++,
    connectionId: 's1',
    instanceId: 4,
    type,
    ...(execution ? { execution } : {}),
    ...members,
  });

  async function sendAndStream(): Promise<string> {
    const done = useChatStore.getState().send({ sessionId: 's1', projectPath: '/p', text: '  hi  ', modelId: 'm', endpointId: 'ep' });
    await answer('chat_save_message', { ok: true, result: null });
    const saved = frames('chat_save_message')[0].args as { message: { id: string; content: string; role: string }; input_selection: unknown };
    expect(saved.message).toMatchObject({ role: 'user', content: 'hi' });
    expect(saved.input_selection).toEqual({ endpointId: 'ep', modelId: 'm', auto: false });
    const id = saved.message.id;
    await answer('chat_send', { ok: true, result: { run: { runId: 'run1', sessionId: 's1', phase: 'preparing' }, execution: null, runtimeActive: true } });
    expect(frames('chat_send')[0].args).toMatchObject({ session_id: 's1', user_message_id: id, model_id: 'm', endpoint_id: 'ep' });
    expect(await done).toBe(true);
    const st = useChatStore.getState();
    st.applyAcp([
      ev('content_delta', { text: 'foreign' }, exec('other-input')),
      ev('content_delta', { text: 'Hello' }, exec(id)),
      ev('tool_call', { toolCallId: 't', toolName: 'bash', toolTitle: 'ls' }, exec(id)),
    ]);
    expect(useChatStore.getState().live.s1?.items.map((i) => i.k)).toEqual(['text', 'tool']);
    expect(isBusy(useChatStore.getState(), 's1')).toBe(true);
    useChatStore.getState().applyAcp([ev('turn_complete', { stopReason: 'end_turn', usage: { inputTokens: 3, outputTokens: 5, cacheTokens: null } }, exec(id, { terminalEventId: 'term1' }))]);
    return id;
  }

  it('saves the answer under the run lease, then closes the run', async () => {
    seq = 0;
    await sendAndStream();
    await answer('chat_save_message', { ok: true, result: null });
    const save = frames('chat_save_message')[1].args as { message: Record<string, unknown>; run_lease: unknown };
    expect(save.run_lease).toEqual({ runId: 'run1', legId: 'leg1', instanceId: '4' });
    expect(save.message).toMatchObject({ id: 'result1', role: 'assistant', content: 'Hello', usage: { inputTokens: 3, outputTokens: 5 } });
    expect((save.message.blocks as { type: string }[]).map((b) => b.type)).toEqual(['text', 'tool_call', 'turn_end']);
    expect(save.message.timing).toMatchObject({ toolMs: expect.any(Number) });
    await answer('chat_run_finalize', { ok: true, result: { runId: 'run1', sessionId: 's1', phase: 'closed', terminal: { eventId: 'term1' } } });
    expect(frames('chat_run_finalize')[0].args).toEqual({ session_id: 's1', lease: { runId: 'run1', legId: 'leg1', instanceId: '4' }, terminal_event_id: 'term1' });
    const st = useChatStore.getState();
    expect(st.history.s1?.map((m) => m.id)).toEqual([expect.any(String), 'result1']);
    expect(st.live.s1).toBeUndefined();
    expect(isBusy(st, 's1')).toBe(false);
  });

  it('keeps the answer after its question when the next queued turn is followed while it is saved', async () => {
    seq = 0;
    const asked = await sendAndStream();
    await answer('chat_save_message', { ok: true, result: null });
    const next = newMessage({ id: 'queued2', sessionId: 's1', role: 'user', content: 'next' });
    useChatStore.getState().adoptQueued({ run: { runId: 'run2', sessionId: 's1', inputId: 'queued2' }, message: next });
    await answer('chat_run_finalize', { ok: true, result: { runId: 'run1', sessionId: 's1', phase: 'closed', terminal: { eventId: 'term1' } } });
    expect(useChatStore.getState().history.s1?.map((m) => m.id)).toEqual([asked, 'result1', 'queued2']);
  });

  it('saves and closes again when the store says the result was not kept whole', async () => {
    seq = 0;
    await sendAndStream();
    await answer('chat_save_message', { ok: true, result: null });
    await answer('chat_run_finalize', { ok: false, error: 'RUN_RESULT_NOT_SAVED: 结果尚未完整保存' });
    await answer('chat_save_message', { ok: true, result: null });
    await answer('chat_run_finalize', { ok: true, result: { runId: 'run1', sessionId: 's1', phase: 'closed', terminal: { eventId: 'term1' } } });
    expect(frames('chat_save_message')).toHaveLength(3);
    expect(frames('chat_run_finalize')).toHaveLength(2);
    expect(useChatStore.getState().finalise.s1?.state).toBe('done');
  });

  it('refuses a closing answer of another run and repeats with the same ids on request', async () => {
    seq = 0;
    await sendAndStream();
    await answer('chat_save_message', { ok: true, result: null });
    await answer('chat_run_finalize', { ok: true, result: { runId: 'run1', sessionId: 's1', phase: 'finalizing', terminal: { eventId: 'term1' } } });
    expect(useChatStore.getState().finalise.s1).toMatchObject({ state: 'failed', error: '收尾结果与本回合不符，请重新收尾' });
    const again = useChatStore.getState().retryFinalise('s1');
    await answer('chat_save_message', { ok: true, result: null });
    await answer('chat_run_finalize', { ok: true, result: { runId: 'run1', sessionId: 's1', phase: 'closed', terminal: { eventId: 'term1' } } });
    await again;
    const saves = frames('chat_save_message').slice(1).map((f) => (f.args as { message: { id: string } }).message.id);
    expect(saves).toEqual(['result1', 'result1']);
    expect(useChatStore.getState().finalise.s1?.state).toBe('done');
  });

  it('keeps a failed send with its message id and repeats it with the same id', async () => {
    const done = useChatStore.getState().send({ sessionId: 's1', projectPath: '/p', text: 'x', modelId: 'm', endpointId: 'ep' });
    await answer('chat_save_message', { ok: true, result: null });
    await answer('chat_send', { ok: false, error: 'RUN_NOT_SENT: 原输入已停止，未向模型派发' });
    await done;
    expect(useChatStore.getState().pending.s1).toMatchObject({ state: 'failed', error: '原输入已停止，未向模型派发' });
    const again = useChatStore.getState().resend('s1');
    await answer('chat_send', { ok: true, result: { run: { runId: 'r' }, execution: null, runtimeActive: true } });
    await again;
    const ids = frames('chat_send').map((f) => f.args.user_message_id);
    expect(ids[0]).toBe(ids[1]);
  });

  it('sends the prompt once the send gates are through, and past a stuck one after its limit', async () => {
    let open!: () => void;
    const remove = addSendGate((sid) => (sid === 's1' ? new Promise<void>((r) => (open = r)) : undefined));
    try {
      const done = useChatStore.getState().send({ sessionId: 's1', projectPath: '/p', text: 'x', modelId: 'm', endpointId: 'ep' });
      await answer('chat_save_message', { ok: true, result: null });
      await flush();
      expect(frames('chat_send')).toHaveLength(0);
      open();
      await answer('chat_send', { ok: true, result: { run: { runId: 'r' }, execution: null, runtimeActive: true } });
      expect(await done).toBe(true);
    } finally {
      remove();
    }
    const stuck = addSendGate(() => new Promise(() => {}));
    vi.useFakeTimers();
    try {
      useChatStore.setState(initial, true);
      const done = useChatStore.getState().send({ sessionId: 's2', projectPath: '/p', text: 'y', modelId: 'm', endpointId: 'ep' });
      await answer('chat_save_message', { ok: true, result: null });
      expect(frames('chat_send')).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(SEND_GATE_LIMIT_MS);
      await answer('chat_send', { ok: true, result: { run: { runId: 'r2' }, execution: null, runtimeActive: true } });
      expect(frames('chat_send')).toHaveLength(2);
      expect(await done).toBe(true);
    } finally {
      vi.useRealTimers();
      stuck();
    }
  });

  it('puts the text back when the message could not be stored', async () => {
    const done = useChatStore.getState().send({ sessionId: 's1', projectPath: '/p', text: 'x', modelId: 'm', endpointId: 'ep' });
    await answer('chat_save_message', { ok: false, error: 'RUN_INPUT_PENDING: 会话正在执行或等待恢复核对，请等待完成或核对原回合' });
    expect(await done).toBe(false);
    expect(frames('chat_send')).toHaveLength(0);
    expect(useChatStore.getState().notice.s1).toBe('会话正在执行或等待恢复核对，请等待完成或核对原回合');
  });

  it('drops session-state reports that arrive after newer ones, and older instances', () => {
    const st = useChatStore.getState();
    st.applyAcp([
      { seq: 5, connectionId: 's2', instanceId: 2, type: 'usage_update', used: 50, size: 100 },
      { seq: 3, connectionId: 's2', instanceId: 2, type: 'usage_update', used: 10, size: 100 },
      { seq: 9, connectionId: 's2', instanceId: 1, type: 'status_changed', status: 'disconnected' },
      { seq: 6, connectionId: 's2', instanceId: 2, type: 'model_changed', modelId: 'opus', modelName: 'Opus' },
    ]);
    const meta = useChatStore.getState().meta.s2;
    expect(meta.usage).toEqual({ used: 50, size: 100 });
    expect(meta.status).toBeUndefined();
    expect(meta.currentModel).toBe('opus');
  });

  it.each([
    ['the turn end takes "prompting" back to connected', [[1, 'status_changed', 'prompting'], [2, 'turn_complete']], 'connected'],
    ['a status newer than the turn end stays', [[1, 'status_changed', 'prompting'], [3, 'status_changed', 'prompting'], [2, 'turn_complete']], 'prompting'],
    ['a status older than the turn end is dropped', [[1, 'status_changed', 'prompting'], [3, 'turn_complete'], [2, 'status_changed', 'prompting']], 'connected'],
    ['a disconnect is not undone by a turn end', [[1, 'status_changed', 'disconnected'], [2, 'turn_complete']], 'disconnected'],
  ])('connection indicator: %s', (_, events, want) => {
    useChatStore.getState().applyAcp(
      (events as [number, string, string?][]).map(([n, type, status]) => ({
        seq: n,
        connectionId: 's3',
        instanceId: 1,
        type,
        ...(status ? { status } : { stopReason: 'end_turn', usage: null }),
      })),
    );
    expect(useChatStore.getState().meta.s3.status).toBe(want);
  });

  // After a page reload the status events are gone: the window reads the state back from the
  // start-up snapshot that opening the session brings and from the sessions in a turn.
  const startup = (sequence: number, phase: string) => ({
    session_id: 's4',
    instance_id: 7,
    generation: 1,
    sequence,
    status: { phase, nodes: 0, entries: 0, metadata_reads: 0, failure_code: null },
  });
  it.each([
    ['a ready runtime shows as connected', [['startup', 3, 'ready']], 'connected'],
    ['a runtime still starting shows as connecting', [['startup', 0, 'restoring']], 'connecting'],
    ['a failed start-up shows as disconnected', [['startup', 2, 'failed']], 'disconnected'],
    ['a repeated older snapshot does not win', [['startup', 4, 'ready'], ['startup', 1, 'connecting']], 'connected'],
    ['a turn under way stays shown when the start-up says ready', [['active'], ['startup', 3, 'ready']], 'prompting'],
    ['the turn end takes a read-back turn to connected', [['active'], ['startup', 3, 'ready'], ['end', 9]], 'connected'],
    ['a status event of the agent wins over the read-back', [['startup', 3, 'ready'], ['status', 8, 'disconnected']], 'disconnected'],
  ])('connection read back: %s', (_, steps, want) => {
    useChatStore.setState({ meta: {} });
    const st = useChatStore.getState();
    for (const [kind, n, phase] of steps as [string, number?, string?][]) {
      if (kind === 'startup') st.applyStartup(startup(n!, phase!));
      else if (kind === 'active') st.restoreActive(['s4']);
      else if (kind === 'end') st.applyAcp([{ seq: n!, connectionId: 's4', instanceId: 7, type: 'turn_complete', stopReason: 'end_turn', usage: null }]);
      else st.applyAcp([{ seq: n!, connectionId: 's4', instanceId: 7, type: 'status_changed', status: phase }]);
    }
    expect(shownStatus(useChatStore.getState().meta.s4)).toBe(want);
  });
});

describe('chat store: how a turn ends and a late page joins it', () => {
  const ipc = useFakeIpc(() => {
    useChatStore.setState(initial, true);
    useQueueStore.setState({ queues: {}, error: {} });
  });
  const { frames, answer } = commandsOf(ipc);

  const ctx = (extra: Partial<RunEventContext> = {}): RunEventContext => ({
    lease: { runId: 'run7', legId: 'leg7', instanceId: '3' },
    inputId: 'in7',
    resultMessageIds: ['answer7'],
    ...extra,
  });
  const env = (seq: number, type: string, members: Record<string, unknown> = {}, execution: RunEventContext | null = ctx()): AcpEnvelope => ({
    seq,
    connectionId: 's7',
    instanceId: 3,
    type,
    ...(execution ? { execution } : {}),
    ...members,
  });
  const chunk = (seq: number) => env(seq, 'content_delta', { text: `c${seq} ` });
  const end = (seq: number) => env(seq, 'turn_complete', { stopReason: 'end_turn', usage: null }, ctx({ terminalEventId: 'term7' }));
  const view = (phase: string, extra: Partial<ExecutionView['run']> = {}): ExecutionView => ({
    run: { runId: 'run7', sessionId: 's7', inputId: 'in7', phase, revision: 2, modelId: 'model-x', origin: 'local_ui', ...extra },
    execution: ctx(),
    runtimeActive: phase !== 'closed',
  });
  const kept = (envs: AcpEnvelope[], complete: boolean, startedAtMs = Date.now() - 4000) => ({
    ok: true as const,
    result: { ...view('running'), turnEvents: { events: envs.map((e) => JSON.stringify(e)), complete, startedAtMs, live: true } },
  });
  /** The window has sent input in7 of session s7 and waits for its turn. */
  const sentInput = () =>
    useChatStore.setState({ expect: { s7: { inputId: 'in7' } }, pending: { s7: { message: newMessage({ id: 'in7', sessionId: 's7', role: 'user', content: 'q' }), projectPath: '/p', modelId: 'm', endpointId: 'e', state: 'sent', startedAt: 0 } } });
  const savedAnswer = () =>
    frames('chat_save_message').map((f) => (f.args as { message: Message }).message).find((m) => m.role === 'assistant');

  it.each([
    ['disconnected then error', ['disconnected', 'error']],
    ['error then disconnected', ['error', 'disconnected']],
  ])('a turn that ends %s closes once and leaves the window ready', async (_, order) => {
    sentInput();
    const st = useChatStore.getState();
    st.applyAcp([chunk(1)]);
    let n = 2;
    for (const step of order) {
      if (step === 'disconnected') st.applyAcp([env(n++, 'status_changed', { status: 'disconnected' }, null)]);
      else st.applyAcp([env(n++, 'error', { error: 'ACP_PROCESS_EXITED: 智能体进程已退出' })]);
    }
    const after = useChatStore.getState();
    expect(after.live.s7).toMatchObject({ done: true, stopReason: 'disconnected' });
    expect(after.live.s7?.items.map((i) => i.k)).toEqual(['text', 'error']);
    expect(isBusy(after, 's7')).toBe(false);
    // Closed once: one question to the native side about the run, no save of a second turn.
    await flush();
    expect(frames('chat_execution_state')).toHaveLength(1);
    expect(frames('chat_save_message')).toHaveLength(0);
  });

  it.each([
    ['its end told before the loss', ['error', 'disconnected']],
    ['its end told after the loss', ['disconnected', 'error']],
  ])('a turn whose agent died (%s) reads its open calls as interrupted, is saved once and its run closed', async (_, order) => {
    sentInput();
    const st = useChatStore.getState();
    st.applyAcp([chunk(1), env(2, 'tool_call', { toolCallId: 'agent', toolName: 'Agent', toolTitle: 'review', toolInput: { subagent_type: 'reviewer' } })]);
    let n = 3;
    for (const step of order) {
      if (step === 'disconnected') st.applyAcp([env(n++, 'status_changed', { status: 'disconnected' })]);
      else st.applyAcp([env(n++, 'error', { error: 'ACP_AGENT_SESSION_LOST: 智能体进程意外退出' }, ctx({ terminalEventId: 'term7' }))]);
    }
    const after = useChatStore.getState();
    expect(after.live.s7?.items.find((i) => i.k === 'tool')).toMatchObject({ status: 'interrupted' });
    await answer('chat_save_message', { ok: true, result: null });
    expect(savedAnswer()).toMatchObject({ id: 'answer7', blocks: expect.arrayContaining([expect.objectContaining({ type: 'tool_call', status: 'error', endedBy: 'interrupted' })]) });
    await answer('chat_run_finalize', { ok: true, result: { runId: 'run7', sessionId: 's7', phase: 'closed', terminal: { eventId: 'term7' } } });
    expect(frames('chat_run_finalize')[0].args).toMatchObject({ session_id: 's7', terminal_event_id: 'term7' });
    expect(frames('chat_save_message')).toHaveLength(1);
    expect(isBusy(useChatStore.getState(), 's7')).toBe(false);
  });

  it('a turn whose connection is lost before it shows anything (a model 401) ends with its error', async () => {
    sentInput();
    const st = useChatStore.getState();
    st.applyAcp([env(1, 'status_changed', { status: 'prompting' }, null), env(2, 'status_changed', { status: 'disconnected' }, null)]);
    st.applyAcp([env(3, 'error', { error: 'Authentication required' })]);
    const after = useChatStore.getState();
    expect(after.live.s7).toMatchObject({ done: true, stopReason: 'disconnected' });
    expect(after.live.s7?.items).toMatchObject([{ k: 'error', text: 'Authentication required' }]);
    expect(isBusy(after, 's7')).toBe(false);
  });

  it.each([
    ['with nothing before it', [] as string[]],
    ['after the connection was reported lost', ['disconnected']],
    ['after a turn that ended', ['turn']],
  ])('an error of an idle session (%s) opens no turn and leaves the window ready', (_, before) => {
    const st = useChatStore.getState();
    let n = 1;
    for (const step of before) {
      if (step === 'disconnected') st.applyAcp([env(n++, 'status_changed', { status: 'disconnected' }, null)]);
      else st.applyAcp([chunk(n++), end(n++)]);
    }
    // The window has nothing on its way: the turn before it, if any, is saved.
    useChatStore.setState({ pending: {}, finalise: {} });
    const held = useChatStore.getState().live.s7;
    st.applyAcp([env(n++, 'error', { error: 'ACP_PROCESS_EXITED: 智能体进程已退出' }, null)]);
    const after = useChatStore.getState();
    expect(after.live.s7).toBe(held);
    expect(isBusy(after, 's7')).toBe(false);
    expect(after.notice.s7).toBe('智能体进程已退出');
  });

  const snapshot = (status: string, dispatched: boolean) => ({
    sessionId: 's7',
    revision: 5,
    paused: true,
    pauseReason: null,
    inputs: [{ sequence: 1, revision: 1, status, runId: 'run7', dispatched, draft: { inputId: 'in7', sessionId: 's7', content: 'q', blocks: null, config: {} }, createdAt: '', unsettled: true, reviewed: false }],
  });
  it.each([
    ['a queue error before its turn began', () => useQueueStore.getState().applyError({ sessionId: 's7', error: 'QUEUE_DISPATCH_FAILED: 派发失败' }), false],
    ['a snapshot showing it failed', () => useQueueStore.getState().apply(snapshot('failed', false)), false],
    ['a snapshot showing it was not dispatched', () => useQueueStore.getState().apply(snapshot('pending', false)), false],
    ['a snapshot showing it on its way', () => useQueueStore.getState().apply(snapshot('dispatching', true)), true],
    ['a queue error of the session after its turn began', () => {
      useChatStore.getState().applyAcp([chunk(1)]);
      useQueueStore.getState().applyError({ sessionId: 's7', error: 'QUEUE_READ_FAILED: 读取失败' });
    }, true],
  ])('an adopted queued input: %s', (_, happen, busy) => {
    useChatStore.getState().adoptQueued({ run: { runId: 'run7', sessionId: 's7', inputId: 'in7' }, message: newMessage({ id: 'in7', sessionId: 's7', role: 'user', content: 'q' }) });
    expect(isBusy(useChatStore.getState(), 's7')).toBe(true);
    happen();
    expect(isBusy(useChatStore.getState(), 's7')).toBe(busy);
  });

  it('a page that joins mid-turn rebuilds the turn from its first event, streams on and saves the whole answer as the run', async () => {
    const st = useChatStore.getState();
    // The page came up while chunks 1-6 had been sent; it sees 5 and 6 live.
    st.applyAcp([chunk(5), chunk(6)]);
    expect(useChatStore.getState().live.s7?.whole).toBe(false);
    const joined = st.rejoin([view('running')]);
    await flush();
    expect(frames('chat_execution_state')[0].args).toEqual({ session_id: 's7', run_id: 'run7', with_events: true });
    const before = [
      env(0, 'model_list_ready', { models: [{ id: 'model-x', name: 'X' }, { id: 'model-y', name: 'Y' }], currentModel: 'model-x' }, null),
      env(1, 'usage_update', { used: 1200, size: 200000 }),
      env(2, 'status_changed', { status: 'prompting' }),
      chunk(3),
      chunk(4),
      chunk(5),
    ];
    await answer('chat_execution_state', kept(before, true));
    await joined;
    const mid = useChatStore.getState();
    expect(turnText(mid.live.s7!.items)).toBe('c3 c4 c5 c6 ');
    expect(mid.meta.s7).toMatchObject({ currentModel: 'model-x', usage: { used: 1200, size: 200000 }, status: 'prompting' });
    expect(mid.meta.s7.models?.map((m) => m.id)).toEqual(['model-x', 'model-y']);
    expect(isBusy(mid, 's7')).toBe(true);
    st.applyAcp([chunk(7), end(8)]);
    await flush();
    const saved = savedAnswer();
    expect(saved).toMatchObject({ id: 'answer7', content: 'c3 c4 c5 c6 c7 ', model: 'model-x' });
    expect(saved!.durationMs).toBeGreaterThanOrEqual(4000);
  });

  it.each([
    ['still pending', false, ['req-a']],
    ['answered before the page came back', true, []],
  ])('a request of a rejoined turn that is %s is shown to be answered, or not', async (_, resolved, shown) => {
    usePermissionsStore.setState({ requests: {}, resolved: [] });
    const st = useChatStore.getState();
    const joined = st.rejoin([view('running')]);
    await flush();
    const request = env(2, 'permission_request', {
      requestId: 'req-a',
      toolCall: { toolCallId: 'tool-a', name: 'Bash', kind: 'execute', title: 'touch x' },
      options: [{ optionId: 'allow-once', name: 'Yes', kind: 'allow_once' }],
    });
    const events = [chunk(1), request, ...(resolved ? [env(3, 'permission_resolved', { requestId: 'req-a' })] : [])];
    await answer('chat_execution_state', kept(events, true));
    await joined;
    expect(Object.keys(usePermissionsStore.getState().requests)).toEqual(shown);
  });

  it.each([
    ['never read back', null],
    ['read back without its first events', false],
  ])('a late page whose turn is %s does not save its tail as the answer', async (_, complete) => {
    const st = useChatStore.getState();
    st.applyAcp([chunk(5)]);
    if (complete !== null) {
      const joined = st.rejoin([view('running')]);
      await answer('chat_execution_state', kept([chunk(4), chunk(5)], complete));
      await joined;
    }
    st.applyAcp([end(6)]);
    await flush();
    expect(savedAnswer()).toBeUndefined();
    expect(isBusy(useChatStore.getState(), 's7')).toBe(false);
    // Left to recovery: the window asks what became of the run.
    expect(frames('chat_execution_state').length).toBe(complete === null ? 1 : 2);
  });

  it('a turn that ends while it is read back is saved once, whole', async () => {
    const st = useChatStore.getState();
    st.applyAcp([chunk(2)]);
    const joined = st.rejoin([view('running')]);
    st.applyAcp([end(3)]);
    await flush();
    expect(savedAnswer()).toBeUndefined();
    await answer('chat_execution_state', kept([chunk(1), chunk(2)], true));
    await joined;
    await flush();
    const saves = frames('chat_save_message');
    expect(saves).toHaveLength(1);
    expect(savedAnswer()).toMatchObject({ id: 'answer7', content: 'c1 c2 ' });
  });

  it.each([
    ['a run closed as interrupted', view('closed', { recoveryPending: true, terminal: { eventId: 'e', reason: 'interrupted_incomplete' } })],
    ['a run left open by a process that is gone', { ...view('running'), runtimeActive: false }],
  ])('%s shows what it had received, for recovery to keep, and leaves the window ready', async (_, run) => {
    const joined = useChatStore.getState().rejoin([run, view('closed', { runId: 'old', inputId: 'old-in' })]);
    await flush();
    expect(frames('chat_execution_state')).toHaveLength(1);
    await answer('chat_execution_state', { ok: true, result: { ...run, turnEvents: { events: [chunk(1), chunk(2)].map((e) => JSON.stringify(e)), complete: true, startedAtMs: 0, live: false } } });
    await joined;
    const st = useChatStore.getState();
    expect(st.live.s7).toMatchObject({ done: true, stopReason: 'interrupted' });
    expect(isBusy(st, 's7')).toBe(false);
    expect(frames('chat_save_message')).toHaveLength(0);
    const partial = st.partialFor('s7', 'run7');
    expect(partial?.lease).toEqual(ctx().lease);
    expect(partial?.message).toMatchObject({ id: 'answer7', content: 'c1 c2 ' });
  });

  // An input sent into the turn opens a new leg of the run; the agent's answer to it comes on that leg.
  const steerLeg = ctx({ lease: { runId: 'run7', legId: 'leg8', instanceId: '3' }, handoffFrom: ctx().lease });
  const delivered = () =>
    useSteeringStore.getState().accept('s7', 'run7', {
      run: { runId: 'run7', sessionId: 's7', inputId: 'in7', phase: 'running', revision: 3, origin: 'local_ui', legs: [{ legId: 'leg7', instanceId: '3' }, { legId: 'leg8', instanceId: '3', inputId: 'steer1' }] },
      inputs: [
        {
          sequence: 1, revision: 2, status: 'delivered', runId: 'run7', dispatched: true, createdAt: '', unsettled: false, reviewed: false,
          draft: { inputId: 'steer1', sessionId: 's7', content: '改用增量构建', blocks: null, config: { projectPath: '/p', endpointId: 'e', modelId: 'm', auto: false, fingerprint: '' } },
        },
      ],
    });
  it.each([
    ['taken before its answer streams', ['steer', 'answer']],
    ['taken after its answer began', ['answer', 'steer']],
  ])('an input %s stands between the text before it and its answer, live and as saved', async (_, order) => {
    sentInput();
    useSteeringStore.setState({ runs: {}, asked: {} });
    useChatStore.setState({ history: { s7: [newMessage({ id: 'in7', sessionId: 's7', role: 'user', content: 'q' })] } });
    useChatStore.getState().applyAcp([env(1, 'content_delta', { text: 'Before the steer.' })]);
    for (const step of order) {
      if (step === 'steer') expect(delivered()).toBe(true);
      else useChatStore.getState().applyAcp([env(2, 'content_delta', { text: 'After it.' }, steerLeg), env(3, 'content_delta', { text: ' Done.' }, steerLeg)]);
    }
    const st = useChatStore.getState();
    const shown = turnItems(st.live.s7!);
    expect(shown.map((i) => (i.k === 'text' ? textOf(i.text) : i.k === 'steer' ? `steer:${i.inputId}` : i.k))).toEqual(['Before the steer.', 'steer:steer1', 'After it. Done.']);
    // The input is the session's message, under its own id; the turn shows it in place.
    expect(st.history.s7?.map((m) => m.id)).toEqual(['in7', 'steer1']);
    st.applyAcp([env(4, 'turn_complete', { stopReason: 'end_turn', usage: null }, { ...steerLeg, terminalEventId: 'term7' })]);
    await answer('chat_save_message', { ok: true, result: null });
    const saved = savedAnswer()!;
    expect(saved.content).toBe('Before the steer.\n\nAfter it. Done.');
    // Read back after a reload, the stored turn keeps the same order.
    const read = blocksToItems(saved.blocks, saved.content).items;
    expect(read.map((i) => (i.k === 'text' ? i.text : i.k === 'steer' ? `steer:${i.inputId}` : i.k))).toEqual(['Before the steer.', 'steer:steer1', 'After it. Done.']);
  });
});

describe('chat store: a notice the native side saved into the chat', () => {
  const ipc = useFakeIpc(() => useChatStore.setState(initial, true));
  const msg = (id: string, role: string, createdAt: string) => newMessage({ id, sessionId: 's1', role, content: id, createdAt });

  const { answer } = commandsOf(ipc);

  it('takes its place by its time, once, also when it came before the history it belongs to', async () => {
    const old = msg('old', 'assistant', '2026-01-01T00:00:00.000Z');
    const sending = msg('sending', 'user', '2026-01-02T00:00:00.000Z');
    const notice = { ...msg('n1', 'system', '2026-01-01T23:59:59.999Z'), content: '智能体已开始新的对话' };
    const loading = useChatStore.getState().loadHistory('s1');
    useChatStore.getState().receiveNotice(notice);
    expect(useChatStore.getState().history.s1).toBeUndefined();
    await answer('chat_history', { ok: true, result: [old, sending] });
    await loading;
    expect(useChatStore.getState().history.s1?.map((m) => m.id)).toEqual(['old', 'n1', 'sending']);
    const receive = useChatStore.getState().receiveNotice;
    receive(notice);
    receive(notice);
    receive({ ...notice, id: 'n2', role: 'assistant' });
    receive('not a message');
    expect(useChatStore.getState().history.s1?.map((m) => m.id)).toEqual(['old', 'n1', 'sending']);
  });
});

describe('chat store: a turn a paired remote device started', () => {
  const ipc = useFakeIpc(() => useChatStore.setState(initial, true));
  const { frames, answer } = commandsOf(ipc);
  const remote = (seq: number, type: string, members: Record<string, unknown> = {}): AcpEnvelope => ({
    seq, connectionId: 's9', instanceId: 2, origin: 'gateway', type, ...members,
  });
  const local = (seq: number, type: string, members: Record<string, unknown> = {}): AcpEnvelope => ({
    seq, connectionId: 's9', instanceId: 2, type, ...members,
  });
  const turnEnd = { stopReason: 'end_turn', usage: { inputTokens: 2, outputTokens: 3, cacheTokens: null } };
  const saves = () => ipc.socket().frames().filter((f) => f.cmd === 'chat_save_message' || f.cmd === 'chat_run_finalize');

  it('streams marked as remote, stays in the column when it ends, and nothing of it is saved', async () => {
    const st = useChatStore.getState();
    st.applyAcp([local(1, 'status_changed', { status: 'prompting' }), remote(2, 'content_delta', { text: 'Remote ' }), remote(3, 'content_delta', { text: 'answer' })]);
    const live = useChatStore.getState().live.s9;
    expect(live).toMatchObject({ remote: true, done: false });
    expect(isBusy(useChatStore.getState(), 's9')).toBe(true);
    st.applyAcp([remote(4, 'turn_complete', turnEnd)]);
    await flush();
    expect(saves()).toHaveLength(0);
    const after = useChatStore.getState();
    expect(after.live.s9).toBeUndefined();
    expect(isBusy(after, 's9')).toBe(false);
    const kept = after.history.s9 ?? [];
    expect(kept).toHaveLength(1);
    expect(kept[0]).toMatchObject({ role: 'assistant', content: 'Remote answer', remote: true, usage: turnEnd.usage });
    // The finished turn keeps the live row's place (and nodes) as a saved one would.
    expect(after.finalise.s9).toMatchObject({ state: 'done', message: { id: kept[0].id } });
  });

  it('an error it begins with is its own, not a notice of an idle session', async () => {
    const st = useChatStore.getState();
    st.applyAcp([remote(1, 'error', { error: 'Authentication required' })]);
    expect(useChatStore.getState().notice.s9).toBeUndefined();
    expect(useChatStore.getState().live.s9).toMatchObject({ remote: true, items: [{ k: 'error', text: 'Authentication required' }] });
    st.applyAcp([remote(2, 'turn_complete', turnEnd)]);
    await flush();
    expect(saves()).toHaveLength(0);
    expect(useChatStore.getState().history.s9?.[0]).toMatchObject({ remote: true, blocks: expect.any(Array) });
  });

  it("the next turn without the mark is the window's own again and is saved", async () => {
    const st = useChatStore.getState();
    st.applyAcp([remote(1, 'content_delta', { text: 'far' }), remote(2, 'turn_complete', turnEnd)]);
    st.applyAcp([local(3, 'content_delta', { text: 'near' }), local(4, 'turn_complete', turnEnd)]);
    await answer('chat_save_message', { ok: true, result: null });
    const saved = frames('chat_save_message').map((f) => (f.args as { message: Message }).message);
    expect(saved.map((m) => m.content)).toEqual(['near']);
    expect(saved[0].remote).toBeUndefined();
    expect(useChatStore.getState().history.s9?.map((m) => [m.content, m.remote === true])).toEqual([
      ['far', true],
      ['near', false],
    ]);
  });

  it('stays in its place by its time when the history is read again, and goes with the session', async () => {
    useChatStore.setState({ history: { s9: [] } });
    useChatStore.getState().applyAcp([remote(1, 'content_delta', { text: 'far' }), remote(2, 'turn_complete', turnEnd)]);
    const shown = useChatStore.getState().history.s9![0];
    const before = newMessage({ id: 'old', sessionId: 's9', role: 'user', content: 'q', createdAt: '2000-01-01T00:00:00.000Z' });
    const after = newMessage({ id: 'new', sessionId: 's9', role: 'user', content: 'q2', createdAt: '2999-01-01T00:00:00.000Z' });
    const loading = useChatStore.getState().loadHistory('s9');
    await answer('chat_history', { ok: true, result: [before, after] });
    await loading;
    expect(useChatStore.getState().history.s9?.map((m) => m.id)).toEqual(['old', shown.id, 'new']);
    useChatStore.getState().forget(['s9']);
    expect(useChatStore.getState().history.s9).toBeUndefined();
  });
});

describe('chat store: a send refused before the agent got it, after the page was read again', () => {
  const ipc = useFakeIpc(() => useChatStore.setState(initial, true));
  const { frames, answer } = commandsOf(ipc);
  const user = newMessage({ id: 'u1', sessionId: 's1', role: 'user', content: '你好', model: 'haiku', createdAt: '2026-01-02T00:00:00.000Z' });
  const reply = newMessage({ id: 'a1', sessionId: 's1', role: 'assistant', content: 'ok', createdAt: '2026-01-02T00:00:01.000Z' });
  const closed = (reason: string) => ({ run: { runId: 'r1', sessionId: 's1', inputId: 'u1', phase: 'closed', revision: 2, modelId: 'haiku', endpointId: 'ep', terminal: { reason } }, execution: null, runtimeActive: false });

  async function reread(history: Message[], inputState?: Reply) {
    const loading = useChatStore.getState().loadHistory('s1');
    await answer('chat_history', { ok: true, result: history });
    await loading;
    const restoring = useChatStore.getState().restoreUnsent('s1', '/p');
    if (inputState) await answer('chat_execution_input_state', inputState);
    await restoring;
    return useChatStore.getState().pending.s1;
  }

  it.each<[string, Reply, string]>([
    ['no run and no record of a send', { ok: false, error: 'RUN_INPUT_STATE_UNKNOWN: 缺少本次输入的派发证明，不能确认未发送' }, ''],
    ['a run closed as not sent', { ok: true, result: closed('not_sent') }, 'ep'],
  ])('marks the last user message as not sent: %s', async (_name, inputState, endpointId) => {
    const p = await reread([user], inputState);
    expect(frames('chat_execution_input_state')[0].args).toEqual({ session_id: 's1', input_id: 'u1' });
    expect(p).toMatchObject({ state: 'failed', projectPath: '/p', modelId: 'haiku', endpointId });
    expect(p?.message.id).toBe('u1');
  });

  it.each<[string, Reply]>([
    ['a run that went out and failed', { ok: true, result: closed('error') }],
    ['a busy session', { ok: false, error: 'RUN_INPUT_PENDING: 会话正在执行或等待恢复核对，请等待完成或核对原回合' }],
  ])('leaves a message alone: %s', async (_name, inputState) => {
    expect(await reread([user], inputState)).toBeUndefined();
  });

  it('asks nothing when the last message is an answer, or an input that went out inside the answer before it', async () => {
    expect(await reread([user, reply])).toBeUndefined();
    // Stored when the agent took it, after the turn it was sent into began.
    const steered = { ...reply, blocks: [{ type: 'text', text: 'ok' }, { type: 'steer', inputId: 'u2' }, { type: 'text', text: 'then' }] };
    const input = newMessage({ id: 'u2', sessionId: 's1', role: 'user', content: '改用增量构建', createdAt: '2026-01-02T00:00:02.000Z' });
    expect(await reread([user, steered, input])).toBeUndefined();
    expect(frames('chat_execution_input_state')).toHaveLength(0);
  });

  it('sends a copy when the input was closed as not sent, since that one never starts a turn', async () => {
    await reread([user], { ok: true, result: closed('not_sent') });
    const resending = useChatStore.getState().resend('s1');
    await answer('chat_send', { ok: true, result: closed('not_sent') });
    await answer('chat_save_message', { ok: true, result: null });
    await answer('chat_send', { ok: true, result: { run: { runId: 'r2', sessionId: 's1', phase: 'preparing' }, execution: null, runtimeActive: true } });
    await resending;
    const copy = frames('chat_save_message')[0].args as { message: { id: string; content: string }; input_selection: unknown };
    expect(copy.message.content).toBe('你好');
    expect(copy.message.id).not.toBe('u1');
    expect(copy.input_selection).toEqual({ endpointId: 'ep', modelId: 'haiku', auto: false });
    expect(useChatStore.getState().pending.s1).toMatchObject({ state: 'sent' });
    expect(useChatStore.getState().pending.s1?.message.id).toBe(copy.message.id);
  });
});
