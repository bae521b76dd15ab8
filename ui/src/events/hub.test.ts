import { afterEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { EventHub, frameScheduler } from './hub';
import { useChatStore } from '../store/chat';
import { isBusy, shownStatus } from '../chat/status';
import { useRuntimeStore } from '../store/runtime';
import { usePermissionsStore } from '../store/permissions';
import { useSteeringStore } from '../store/steering';
import { useCompactionStore } from '../store/compaction';
import { op, record } from '../store/compactionFixture';
import { textOf } from '../chat/streamText';
import { useGitStore } from '../store/git';
import { useSessionsStore } from '../store/sessions';

const chatInitial = useChatStore.getState();
const runtimeInitial = useRuntimeStore.getState();

describe('EventHub', () => {
  const ipc = useFakeIpc(() => {
    useChatStore.setState(chatInitial, true);
    useRuntimeStore.setState(runtimeInitial, true);
  });
  let hub: EventHub | null = null;
  const queued: (() => void)[] = [];
  afterEach(() => hub?.stop());

  const start = (onReconnect: () => void = () => undefined) => {
    hub = new EventHub((cb) => queued.push(cb));
    hub.start(onReconnect);
  };
  const frame = () => {
    for (const cb of queued.splice(0)) cb();
  };

  it('collects agent events of one frame into one store update, parsed from their text', async () => {
    start();
    let updates = 0;
    const stop = useChatStore.subscribe(() => updates++);
    const sock = ipc.socket();
    for (let i = 0; i < 50; i++)
      sock.receive({ event: 'acp://event', payload: JSON.stringify({ seq: i, connectionId: 's1', instanceId: 1, type: 'content_delta', text: 'x' }) });
    sock.receive({ event: 'acp://event', payload: 'not json' });
    expect(useChatStore.getState().live.s1).toBeUndefined();
    frame();
    stop();
    expect(updates).toBe(1);
    const items = useChatStore.getState().live.s1?.items ?? [];
    expect(items.map((i) => (i.k === 'text' ? { ...i, text: textOf(i.text) } : i))).toEqual([{ k: 'text', seq: 0, text: 'x'.repeat(50) }]);
  });

  it("hands the file watcher's changes to the git panel watching that project: one refresh per burst", async () => {
    vi.useFakeTimers();
    onTestFinished(() => {
      vi.useRealTimers();
    });
    start();
    const sock = ipc.socket();
    const overviews = () => sock.frames().filter((f) => f.cmd === 'project_git_review_overview').length;
    useGitStore.getState().open('/p');
    const stop = useGitStore.getState().watchFiles('/p');
    await flush();
    const before = overviews();
    const changed = (projectRoot: string) => ({ event: 'project-files://changed', payload: { projectRoot, changedPaths: ['a.ts'] } });
    sock.receive([changed('/other'), changed('/p'), changed('/p')]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(overviews()).toBe(before + 1);
    stop();
    sock.receive(changed('/p'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(overviews()).toBe(before + 1);
  });

  it('routes start-up progress, runtime status and reload state to their stores', async () => {
    start();
    const sock = ipc.socket();
    const st = (instance_id: number, sequence: number, phase: string) => ({
      event: 'chat://startup',
      payload: { session_id: 's1', instance_id, generation: 1, sequence, status: { phase, failure_code: null } },
    });
    sock.receive([st(1, 1, 'resources'), st(1, 0, 'connecting'), st(2, 0, 'connecting'), st(1, 5, 'ready')]);
    // A batch is handled a share of a task at a time: a loaded machine may leave the rest for the
    // next task.
    await vi.waitFor(() => expect(useChatStore.getState().meta.s1.startup).toMatchObject({ instance_id: 2, sequence: 0 }));
    sock.receive({ event: 'sidecar-status', payload: { state: 'error', error: 'x', errorCode: 'E001' } });
    await vi.waitFor(() => expect(useRuntimeStore.getState().sidecar).toMatchObject({ state: 'error', errorCode: 'E001' }));
    sock.receive({ event: 'chat://runtime-reload', payload: { sessionId: 's1', state: { generation: 3, status: 'failed', error: null } } });
    sock.receive({ event: 'chat://runtime-reload', payload: { sessionId: 's1', state: { generation: 2, status: 'ready', error: null } } });
    // Events are handled in order: once the status sent after them is in, both reload states are.
    sock.receive({ event: 'sidecar-status', payload: { state: 'ready' } });
    await vi.waitFor(() => expect(useRuntimeStore.getState().sidecar).toMatchObject({ state: 'ready' }));
    expect(useChatStore.getState().meta.s1.reload).toMatchObject({ generation: 3, status: 'failed' });
  });

  it('routes the compaction events to the compaction controls, and a compaction report there at once', async () => {
    useCompactionStore.setState({ supported: {}, capabilityInstance: {}, record: {}, history: {}, uncertain: {} });
    start();
    const sock = ipc.socket();
    sock.receive({ event: 'compaction://capability', payload: { sessionId: 's1', instanceId: 2, supported: true } });
    sock.receive({ event: 'compaction://maintenance', payload: record({ revision: 2 }) });
    sock.receive({ event: 'compaction://error', payload: { operationId: 'op1', message: '压缩状态尚未确认，请核对原执行' } });
    sock.receive({ event: 'acp://event', payload: JSON.stringify({ seq: 1, connectionId: 's1', instanceId: 2, type: 'compaction_update', operation: op({ revision: 4 }) }) });
    const c = useCompactionStore.getState();
    expect(c.supported.s1).toBe(true);
    expect(c.record.s1?.maintenance.revision).toBe(2);
    expect(c.uncertain.op1).toBe('压缩状态尚未确认，请核对原执行');
    // Before any frame ran.
    expect(c.history.s1?.map((o) => o.revision)).toEqual([4]);
  });

  it('hands permission events to their store at once, from both channels; other background work is no turn of the window', async () => {
    start();
    const sock = ipc.socket();
    const env = (seq: number, type: string, m: Record<string, unknown>) =>
      JSON.stringify({ seq, connectionId: 's9', instanceId: 1, type, ...m });
    sock.receive({ event: 'acp://event', payload: env(1, 'permission_request', { requestId: 'p1', toolCall: { toolCallId: 't' }, options: [] }) });
    sock.receive({ event: 'acp://background-event', payload: env(2, 'permission_request', { requestId: 'p2', toolCall: null, options: [] }) });
    sock.receive({ event: 'acp://background-event', payload: env(3, 'content_delta', { text: 'hidden' }) });
    // No frame has run: permissions do not wait for one.
    const reqs = usePermissionsStore.getState().requests;
    expect([reqs.p1?.background, reqs.p2?.background]).toEqual([false, true]);
    frame();
    expect(useChatStore.getState().live.s9).toBeUndefined();
    sock.receive({ event: 'acp://event', payload: env(4, 'permission_resolved', { requestId: 'p1' }) });
    expect(usePermissionsStore.getState().requests.p1).toBeUndefined();
  });

  it('adds a stored background result to its session as a reply once, and shows one not saved as a notice', () => {
    start();
    useChatStore.setState({ history: { s1: [] } });
    const sock = ipc.socket();
    const result = {
      id: 'background:s1:u1',
      sessionId: 's1',
      role: 'assistant',
      content: '**后台任务结果**\n\nbuild finished',
      tokensUsed: 7,
      createdAt: '2025-12-17T07:00:00+00:00',
      model: null,
      durationMs: null,
      timing: null,
      usage: { inputTokens: 3, outputTokens: 4 },
      blocks: null,
    };
    sock.receive({ event: 'chat://background-result', payload: result });
    sock.receive({ event: 'chat://background-result', payload: result });
    // A session whose history is not read yet gets it with its history; a payload that is no
    // reply is left alone.
    sock.receive({ event: 'chat://background-result', payload: { ...result, id: 'background:s2:u1', sessionId: 's2' } });
    sock.receive({ event: 'chat://background-result', payload: { ...result, id: 'x', role: 'user' } });
    sock.receive({ event: 'chat://background-error', payload: 's1' });
    const st = useChatStore.getState();
    expect(st.history.s1).toEqual([result]);
    expect(st.history.s2).toBeUndefined();
    expect(st.notice.s1).toBe('后台任务结果未能保存');
  });

  it("shows the agent's own cycle from its background work, busy until it ends, then the stored result in its place", () => {
    start();
    useChatStore.setState({ history: { s1: [] } });
    const sock = ipc.socket();
    const env = (seq: number, type: string, m: Record<string, unknown> = {}) =>
      JSON.stringify({ seq, connectionId: 's1', instanceId: 3, type, ...m });
    sock.receive({ event: 'acp://background-event', payload: env(1, 'tool_call', { toolCallId: 'r1', toolName: 'read', toolTitle: 'Read /p/out.txt' }) });
    sock.receive({ event: 'acp://background-event', payload: env(2, 'content_delta', { text: 'The job finished.' }) });
    let st = useChatStore.getState();
    expect(st.cycle.s1?.items.map((i) => i.k)).toEqual(['tool', 'text']);
    expect(st.live.s1).toBeUndefined();
    expect(isBusy(st, 's1')).toBe(true);
    const result = { id: 'background:s1:u2', sessionId: 's1', role: 'assistant', content: '**后台任务结果**\n\nThe job finished.', blocks: [{ type: 'text', text: 'The job finished.' }] };
    sock.receive({ event: 'chat://background-result', payload: result });
    // The end that follows the stored result finds nothing left to close.
    sock.receive({ event: 'acp://background-event', payload: env(3, 'turn_complete', { stopReason: 'end_turn', usage: null }) });
    st = useChatStore.getState();
    expect(st.cycle.s1).toBeUndefined();
    expect(st.history.s1?.map((m) => m.id)).toEqual(['background:s1:u2']);
    expect(isBusy(st, 's1')).toBe(false);
    // A cycle whose result could not be stored ends with its end all the same.
    sock.receive({ event: 'acp://background-event', payload: env(4, 'content_delta', { text: 'Again.' }) });
    expect(isBusy(useChatStore.getState(), 's1')).toBe(true);
    sock.receive({ event: 'chat://background-error', payload: 's1' });
    sock.receive({ event: 'acp://background-event', payload: env(5, 'turn_complete', { stopReason: 'cancelled', usage: null }) });
    expect(useChatStore.getState().cycle.s1).toBeUndefined();
    expect(isBusy(useChatStore.getState(), 's1')).toBe(false);
    // A page that started while a cycle ran knew the session only as in a turn: its end says no more.
    useChatStore.getState().restoreActive(['s1']);
    expect(shownStatus(useChatStore.getState().meta.s1)).toBe('prompting');
    sock.receive({ event: 'acp://background-event', payload: env(6, 'turn_complete', { stopReason: 'end_turn', usage: null }) });
    expect(shownStatus(useChatStore.getState().meta.s1)).toBe('connected');
  });

  it('hands a steering snapshot to its store for a run the window asked about', () => {
    start();
    const steering = useSteeringStore.getState();
    useSteeringStore.setState({ asked: { r1: 's1' } });
    const payload = (revision: number) => ({ run: { runId: 'r1', sessionId: 's1', inputId: 'i', origin: 'local_ui', phase: 'running', revision }, inputs: [] });
    ipc.socket().receive({ event: 'chat://steering', payload: payload(3) });
    expect(useSteeringStore.getState().runs.r1?.run.revision).toBe(3);
    useSteeringStore.setState(steering, true);
  });

  it('asks for a re-read after the link came back, not at the first connection', async () => {
    let reads = 0;
    start(() => reads++);
    expect(reads).toBe(0);
    const first = ipc.socket();
    first.drop();
    await new Promise((r) => setTimeout(r, 80));
    expect(reads).toBe(0);
    const second = ipc.socket();
    expect(second).not.toBe(first);
    second.open();
    await flush();
    expect(reads).toBe(1);
  });

  it("opens the session a paired device names, and lets one it deleted go everywhere", async () => {
    vi.stubGlobal('location', { hash: '#/' });
    onTestFinished(() => {
      vi.unstubAllGlobals();
    });
    useSessionsStore.setState({ known: { s4: { id: 's4', title: 't', projectPath: '/p', model: null, createdAt: '', updatedAt: '', pinned: false, pinnedAt: null, archivedAt: null } } });
    useChatStore.setState({ history: { s4: [] } });
    start();
    const sock = ipc.socket();
    sock.receive({ event: 'gateway-open-session', payload: 's4' });
    await vi.waitFor(() => expect(location.hash).toBe('#/s/s4'));
    sock.receive({ event: 'gateway-open-session', payload: 42 });
    sock.receive({ event: 'gateway-session-deleted', payload: 's4' });
    await vi.waitFor(() => expect(location.hash).toBe('#/'));
    expect(useSessionsStore.getState().known.s4).toBeUndefined();
    expect(useChatStore.getState().history.s4).toBeUndefined();
  });
});

describe('frameScheduler', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('applies a batch at the next frame, and one that follows closely only after the gap', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    // A frame every 16 ms, on the fake clock; the task a frame callback sets runs 1 ms after it
    // (a fake timer set inside another's callback waits at least that).
    vi.stubGlobal('requestAnimationFrame', (cb: (t: number) => void) => setTimeout(() => cb(performance.now()), 16));
    const schedule = frameScheduler();
    const ran: number[] = [];
    const at = () => ran.push(Math.round(performance.now()));
    schedule(at);
    vi.advanceTimersByTime(16);
    expect(ran).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(ran).toEqual([17]);
    // The next batch comes at once: it waits for 50 ms after the first, then for a frame.
    schedule(at);
    vi.advanceTimersByTime(40);
    expect(ran).toEqual([17]);
    vi.advanceTimersByTime(40);
    expect(ran).toHaveLength(2);
    expect(ran[1]).toBeGreaterThanOrEqual(17 + 50);
    expect(ran[1]).toBeLessThanOrEqual(17 + 50 + 16 + 1);
    // After a quiet spell a batch is applied at the next frame again, and only once.
    vi.advanceTimersByTime(1000);
    schedule(at);
    vi.advanceTimersByTime(300);
    expect(ran).toHaveLength(3);
    expect(ran[2] - ran[1]).toBeLessThanOrEqual(1000 + 16 + 16);
  });

  it('applies a batch in a task after the frame callback, not inside it', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    const frames: ((t: number) => void)[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: (t: number) => void) => frames.push(cb));
    const schedule = frameScheduler();
    let inFrame = false;
    const ran: boolean[] = [];
    schedule(() => ran.push(inFrame));
    expect(frames).toHaveLength(1);
    inFrame = true;
    frames[0](performance.now());
    inFrame = false;
    // The frame's own task ends before the batch is rendered into the page.
    expect(ran).toEqual([]);
    vi.advanceTimersByTime(0);
    expect(ran).toEqual([false]);
    // The fallback timer of a hidden page does not apply it a second time.
    vi.advanceTimersByTime(300);
    expect(ran).toEqual([false]);
  });
});
