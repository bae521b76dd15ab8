import { describe, expect, it } from 'vitest';
import { commandsOf, flush, useFakeIpc } from '../test-socket';
import {
  FOREIGN_ANSWER_TEXT,
  maintenanceText,
  mergeOperation,
  readTransition,
  readOperation,
  readState,
  requestKey,
  useCompactionStore,
  type CompactionOperation,
} from './compaction';
import { op, record, transition } from './compactionFixture';
import { useChatStore } from './chat';
import { pauseText } from './queue';
import { shownError } from '../chat/errors';
import type { AcpEnvelope } from '../chat/types';

const initial = useCompactionStore.getState();
const chat0 = useChatStore.getState();
const st = () => useCompactionStore.getState();

describe('reading compaction records', () => {
  it.each<[string, unknown, boolean]>([
    ['a whole record', op(), true],
    ['with a failure reason', op({ failureReason: 'x' }), true],
    ['without fenced', { ...op(), fenced: undefined }, false],
    ['a negative generation', op({ generation: -1 }), false],
    ['a fractional revision', op({ revision: 1.5 }), false],
    ['a capital mode', { ...op(), mode: 'Manual' }, false],
    ['an unknown status', { ...op(), status: 'done' }, false],
    ['a token count as text', { ...op(), beforeTokens: '9' }, false],
  ])('%s', (_name, v, ok) => {
    expect(readOperation(v) !== null).toBe(ok);
  });

  it('takes a state only with its own operation', () => {
    expect(readState(record({}, op()))).not.toBeNull();
    expect(readState(record({}, op({ operationId: 'other' })))).toBeNull();
    expect(readState(record({}, op({ sessionId: 's2' })))).toBeNull();
    expect(readState({ maintenance: { operationId: 'op1' }, operation: null })).toBeNull();
  });

  it('builds the command text the native side fingerprints', () => {
    expect(requestKey('  \n ')).toBe('/compact');
    expect(requestKey('\n keep the API notes  ')).toBe('/compact keep the API notes');
  });
});

describe('the history keeps the highest revision of each operation', () => {
  const list = [op({ operationId: 'a', revision: 2 }), op({ operationId: 'b' })];
  it.each<[string, CompactionOperation, string[], number]>([
    ['a higher revision, in its place', op({ operationId: 'a', revision: 3 }), ['a', 'b'], 3],
    ['a lower revision dropped', op({ operationId: 'a', revision: 1 }), ['a', 'b'], 2],
    ['the same revision dropped', op({ operationId: 'a', revision: 2, status: 'failed' }), ['a', 'b'], 2],
    ['another instance dropped', op({ operationId: 'a', revision: 5, instanceId: '4' }), ['a', 'b'], 2],
    ['another run dropped', op({ operationId: 'a', revision: 5, runId: 'r9' }), ['a', 'b'], 2],
    ['another generation dropped', op({ operationId: 'a', revision: 5, generation: 2 }), ['a', 'b'], 2],
    ['a new operation at the end', op({ operationId: 'c' }), ['a', 'b', 'c'], 2],
  ])('%s', (_name, next, ids, revA) => {
    const out = mergeOperation(list, next);
    expect(out.map((o) => o.operationId)).toEqual(ids);
    expect(out[0].revision).toBe(revA);
  });
});

describe('compaction store', () => {
  const ipc = useFakeIpc(() => {
    useCompactionStore.setState(initial, true);
    useChatStore.setState(chat0, true);
  });
  const { frames, answer } = commandsOf(ipc);

  it('keeps the newer copy of a record and lets an open record stand against a closed one of another request', () => {
    expect(st().acceptState(record({ revision: 3 }))).toBe(true);
    expect(st().acceptState(record({ revision: 2, closed: true }))).toBe(false);
    expect(st().record.s1?.maintenance.revision).toBe(3);
    expect(st().acceptState(record({ operationId: 'old', revision: 9, closed: true }))).toBe(false);
    expect(st().acceptState(record({ revision: 4, requestEnded: true, closed: true }, op({ revision: 2, fenced: true, status: 'succeeded', installation: 'installed' })))).toBe(true);
    expect(st().record.s1?.maintenance.closed).toBe(true);
    expect(st().history.s1?.map((o) => o.revision)).toEqual([2]);
  });

  it('a request gets a fresh id; its retry after a failure the same one; other instructions a new one', async () => {
    const first = st().compact('s1', '/p', ' keep X ');
    await flush();
    const sent = frames('chat_compact')[0];
    expect(sent.args).toMatchObject({ session_id: 's1', project_path: '/p', instructions: ' keep X ' });
    const id = sent.args.operation_id as string;
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    await answer('chat_compact', { ok: false, error: 'IPC connection lost' });
    // The window asks what became of that id: nothing stored, so the request was not taken.
    expect(frames('chat_compaction_maintenance_state')[0].args).toEqual({ session_id: 's1', operation_id: id });
    await answer('chat_compaction_maintenance_state', { ok: false, error: 'COMPACTION_QUERY_FAILED' });
    expect(await first).toBe(false);
    expect(st().error.s1).toBe('IPC connection lost');

    const again = st().compact('s1', '/p', 'keep X');
    await flush();
    expect(frames('chat_compact')[1].args.operation_id).toBe(id);
    await answer('chat_compact', { ok: false, error: 'COMPACTION_MAINTENANCE_BUSY: 会话仍在执行、维护或等待回答' });
    await answer('chat_compaction_maintenance_state', { ok: false, error: 'COMPACTION_QUERY_FAILED' });
    expect(await again).toBe(false);
    expect(st().error.s1).toBe('会话仍在执行、维护或等待回答');

    void st().compact('s1', '/p', 'keep Y');
    await flush();
    expect(frames('chat_compact')[2].args.operation_id).not.toBe(id);
  });

  it('a failed call whose request was stored and dispatched counts as delivered', async () => {
    const done = st().compact('s1', '/p', '');
    await flush();
    const id = frames('chat_compact')[0].args.operation_id as string;
    await answer('chat_compact', { ok: false, error: 'IPC connection lost' });
    await answer('chat_compaction_maintenance_state', { ok: true, result: record({ operationId: id, revision: 2 }) });
    expect(await done).toBe(true);
    expect(st().error.s1).toBeUndefined();
    expect(st().record.s1?.maintenance.operationId).toBe(id);
    expect(st().unanswered.s1).toBeUndefined();
  });

  it('refuses an answer about another request, and shows a record closed without a command', async () => {
    const foreign = st().compact('s1', '/p', '');
    await answer('chat_compact', { ok: true, result: record({ operationId: 'someone-else' }) });
    expect(await foreign).toBe(false);
    expect(st().error.s1).toBe(FOREIGN_ANSWER_TEXT);
    expect(st().record.s1).toBeUndefined();

    const refused = st().compact('s1', '/p', '');
    await flush();
    const id = frames('chat_compact')[1].args.operation_id as string;
    await answer('chat_compact', { ok: true, result: record({ operationId: id, dispatched: false, closed: true, error: '压缩准备未完成，原生命令尚未派发' }) });
    expect(await refused).toBe(false);
    expect(st().record.s1?.maintenance.error).toBe('压缩准备未完成，原生命令尚未派发');
  });

  it('recovers at the revision shown, shows a refusal as its sentence and reads the record again', async () => {
    st().acceptState(record({ recoveryPending: true, revision: 5, error: '压缩执行或保存尚未确认，请核对原实例' }));
    const wait = st().recover('s1', false);
    await flush();
    expect(frames('chat_compaction_recover')[0].args).toEqual({ session_id: 's1', operation_id: 'op1', revision: 5, finish_incomplete: false });
    await answer('chat_compaction_recover', { ok: false, error: 'RUN_STILL_RUNNING: 原执行组仍在运行，可明确结束不完整恢复' });
    await answer('chat_compaction_maintenance_state', { ok: true, result: record({ recoveryPending: true, revision: 6, error: '正在核对压缩原执行，维护占用保持中' }) });
    expect(await wait).toBe(false);
    expect(st().error.s1).toBe('原执行组仍在运行，可明确结束不完整恢复');
    expect(st().record.s1?.maintenance.revision).toBe(6);

    const finish = st().recover('s1', true);
    await flush();
    expect(frames('chat_compaction_recover')[1].args).toMatchObject({ revision: 6, finish_incomplete: true });
    const closed = record(
      { revision: 7, closed: true, recoveryPending: false, error: '原压缩执行已结束，保留已确认的上下文证据' },
      op({ revision: 3, fenced: true, status: 'interrupted', installation: 'unverified' }),
    );
    await answer('chat_compaction_recover', { ok: true, result: closed });
    await answer('chat_compaction_list', { ok: true, result: [closed.operation] });
    expect(await finish).toBe(true);
    expect(st().record.s1?.maintenance.closed).toBe(true);
    expect(st().error.s1).toBeUndefined();
  });

  it('loads capability and the open record together, then the other records it held open, then the history', async () => {
    st().acceptState(record({ operationId: 'gone', revision: 2 }));
    const done = st().load('s1');
    await flush();
    expect(frames('chat_compaction_supported')).toHaveLength(1);
    expect(frames('chat_compaction_active')).toHaveLength(1);
    expect(frames('chat_compaction_maintenance_state')).toHaveLength(0);
    await answer('chat_compaction_supported', { ok: true, result: true });
    await answer('chat_compaction_active', { ok: true, result: null });
    expect(frames('chat_compaction_maintenance_state')[0].args).toEqual({ session_id: 's1', operation_id: 'gone' });
    await answer('chat_compaction_maintenance_state', { ok: true, result: record({ operationId: 'gone', revision: 3, closed: true, requestEnded: true }) });
    await answer('chat_compaction_list', { ok: true, result: [op({ operationId: 'gone', fenced: true, status: 'succeeded', installation: 'installed' }), { bad: 1 }] });
    await done;
    expect(st().supported.s1).toBe(true);
    expect(st().record.s1?.maintenance.closed).toBe(true);
    expect(st().history.s1?.map((o) => o.operationId)).toEqual(['gone']);
  });

  it("tells a model switch's compaction from a manual one by its record, also for a record the page never held", async () => {
    const done = st().load('s1');
    await answer('chat_compaction_supported', { ok: true, result: true });
    await answer('chat_compaction_active', { ok: true, result: null });
    await answer('chat_compaction_list', { ok: true, result: [op({ operationId: 'switch' }), op({ operationId: 'asked' }), op({ operationId: 'own', mode: 'auto' })] });
    expect(frames('chat_compaction_maintenance_state')[0].args).toEqual({ session_id: 's1', operation_id: 'switch' });
    await answer('chat_compaction_maintenance_state', { ok: true, result: record({ operationId: 'switch', closed: true, contextTransition: transition({ phase: 'completed' }) }) });
    await answer('chat_compaction_maintenance_state', { ok: true, result: record({ operationId: 'asked', closed: true }) });
    await done;
    expect(frames('chat_compaction_maintenance_state')).toHaveLength(2);
    expect(st().switchCompactions).toEqual({ switch: true });
  });

  it('marks an open record found at load as one to settle', async () => {
    const done = st().load('s1');
    await answer('chat_compaction_supported', { ok: true, result: false });
    await answer('chat_compaction_active', { ok: true, result: record({ operationId: 'left', revision: 4 }) });
    await answer('chat_compaction_list', { ok: true, result: [] });
    await done;
    expect(st().found.left).toBe(true);
    expect(st().supported.s1).toBe(false);
  });

  it('a capability event beats the answer of an earlier call, and an older instance is dropped', async () => {
    const done = st().load('s1');
    await flush();
    st().applyCapability({ sessionId: 's1', instanceId: 4, supported: true });
    await answer('chat_compaction_supported', { ok: true, result: false });
    await answer('chat_compaction_active', { ok: true, result: null });
    await answer('chat_compaction_list', { ok: true, result: [] });
    await done;
    expect(st().supported.s1).toBe(true);
    st().applyCapability({ sessionId: 's1', instanceId: 3, supported: false });
    expect(st().supported.s1).toBe(true);
    st().applyCapability({ sessionId: 's1', instanceId: 5, supported: false });
    expect(st().supported.s1).toBe(false);
  });

  it('keeps the uncertain text at its operation', () => {
    st().applyError({ operationId: 'op1', message: '压缩状态尚未确认，请核对原执行' });
    st().applyError({ message: 'no id' });
    expect(st().uncertain).toEqual({ op1: '压缩状态尚未确认，请核对原执行' });
  });

  it('the context figure takes the installed size, in order with the usage reports', () => {
    let seq = 10;
    const env = (type: string, members: Record<string, unknown>): AcpEnvelope => ({ seq: seq++, connectionId: 's1', instanceId: 3, type, ...members });
    const chat = useChatStore.getState();
    chat.applyAcp([env('usage_update', { used: 150000, size: 200000 })]);
    chat.applyAcp([env('compaction_update', { operation: op({ status: 'succeeded', installation: 'pending', afterTokens: 20000 }) })]);
    expect(useChatStore.getState().meta.s1?.usage).toEqual({ used: 150000, size: 200000 });
    const late = env('usage_update', { used: 151000, size: 200000 });
    chat.applyAcp([env('compaction_update', { operation: op({ revision: 2, fenced: true, status: 'succeeded', installation: 'installed', afterTokens: 20000 }) })]);
    expect(useChatStore.getState().meta.s1?.usage).toEqual({ used: 20000, size: 200000 });
    // A usage report the agent sent before the compaction ended is older than the new size.
    chat.applyAcp([late]);
    expect(useChatStore.getState().meta.s1?.usage?.used).toBe(20000);
    chat.applyAcp([env('compaction_update', { operation: op({ sessionId: 's2', revision: 3, fenced: true, status: 'succeeded', installation: 'installed', afterTokens: 5 }) })]);
    expect(useChatStore.getState().meta.s1?.usage?.used).toBe(20000);
  });
});

describe('compaction texts the window shows', () => {
  it.each<[string, string]>([
    ['COMPACTION_MAINTENANCE_BUSY: 会话压缩尚未结束，请在桌面端继续', '会话压缩尚未结束，请在桌面端继续'],
    ['COMPACTION_STILL_RUNNING: 压缩请求仍在运行，请先停止或明确结束不完整恢复', '压缩请求仍在运行，请先停止或明确结束不完整恢复'],
    ['COMPACTION_RECOVERY_STALE: 压缩状态已更新，请重新核对', '压缩状态已更新，请重新核对'],
    ['RUN_CHECKPOINT_SAVE_FAILED: 压缩状态尚未持久确认，请保留当前会话并核对执行', '压缩状态尚未持久确认，请保留当前会话并核对执行'],
    ['COMPACTION_QUERY_FAILED', '无法读取压缩状态，请重试'],
    ['COMPACTION_OWNER_MISMATCH', '该压缩记录不属于当前会话'],
    ['COMPACTION_REQUEST_CONFLICT', '该压缩请求已用于其他内容，请重新发起'],
    ['RUN_RECOVERY_OWNER_UNKNOWN', '无法核实原执行的归属'],
    ['Already streaming', '会话正在运行中，请等待当前任务结束'],
  ])('%s', (text, shown) => {
    expect(shownError(text)).toBe(shown);
  });

  it('says the queue waits for a compaction that was not sent', () => {
    expect(pauseText('compaction_not_dispatched')).toBe('上下文压缩未派发，队列已暂停');
  });
});

describe('a context transition in a record', () => {
  const runtime = { instanceId: '7', windowsJobName: null, unixProcessGroup: { pgid: 4321, bootId: 'b', leaderStartedMicros: 99 } };
  it.each<[string, unknown, boolean]>([
    ['without parent and target runtime', transition(), true],
    ['with a target runtime and its process group', transition({ phase: 'applying', targetRuntime: runtime }), true],
    ['with a target runtime written with nulls', { ...transition(), targetRuntime: { instanceId: '7', windowsJobName: null, unixProcessGroup: null } }, true],
    ['with a target runtime without its optional keys', { ...transition(), targetRuntime: { instanceId: '7' } }, true],
    ['with the reserved parent', { ...transition(), parent: { runId: 'r', inputId: 'i', revision: 2 } }, true],
    ['without a native session id', { ...transition(), nativeSessionId: undefined }, false],
    ['with an unknown phase', { ...transition(), phase: 'done' }, false],
    ['with a capacity as text', { ...transition(), target: { ...transition().target, capacity: '100000' } }, false],
    ['without a fingerprint', { ...transition(), source: { endpointId: 'e1', modelId: 'big', capacity: 200000 } }, false],
    ['with a target runtime numbered as a number', { ...transition(), targetRuntime: { ...runtime, instanceId: 7 } }, false],
    ['with a half process group', { ...transition(), targetRuntime: { ...runtime, unixProcessGroup: { pgid: 1 } } }, false],
  ])('%s', (_name, v, ok) => {
    expect(readTransition(v) !== null).toBe(ok);
  });

  it('reads a target runtime without its optional keys as having none', () => {
    expect(readTransition({ ...transition(), targetRuntime: { instanceId: '7' } })?.targetRuntime).toEqual({ instanceId: '7', windowsJobName: null, unixProcessGroup: null });
  });

  it('takes no record whose transition it cannot read, and a manual record without one', () => {
    expect(readState(record({ contextTransition: transition() }))?.maintenance.contextTransition?.phase).toBe('preparing');
    expect(readState(record({ contextTransition: { ...transition(), phase: 'later' } as never }))).toBeNull();
    expect(readState(record())?.maintenance.contextTransition).toBeUndefined();
  });

  it('keeps the phases it saw in order, once each, and only from copies it took', () => {
    const at = (revision: number, phase: ReturnType<typeof transition>['phase'], over = {}) =>
      record({ revision, dispatched: phase !== 'preparing', contextTransition: transition({ phase }), ...over });
    useCompactionStore.setState(initial, true);
    st().acceptState(at(1, 'preparing', { dispatched: false }));
    st().acceptState(at(2, 'compacting'));
    // The same phase again (a later revision of it) and an older copy add no line.
    st().acceptState(at(3, 'compacting', { requestEnded: true }));
    st().acceptState(at(2, 'preparing'));
    st().acceptState(at(4, 'checking', { requestEnded: true }));
    st().acceptState(at(5, 'applying', { requestEnded: true }));
    st().acceptState(at(6, 'completed', { requestEnded: true, closed: true }));
    expect(st().phases.op1).toEqual(['preparing', 'compacting', 'checking', 'applying', 'completed']);
  });

  it.each<[string, Partial<Parameters<typeof record>[0]>, string]>([
    ['preparing', { contextTransition: transition(), dispatched: false }, '正在核对原会话与目标模型'],
    ['compacting', { contextTransition: transition({ phase: 'compacting' }) }, '正在整理原会话上下文'],
    ['checking', { contextTransition: transition({ phase: 'checking' }) }, '正在核对整理后的上下文是否放得下'],
    ['applying', { contextTransition: transition({ phase: 'applying' }) }, '正在切换到目标模型'],
    ['cancelling', { contextTransition: transition({ phase: 'cancelling' }) }, '正在取消模型切换'],
    ['completed', { contextTransition: transition({ phase: 'completed' }), closed: true }, '已切换到目标模型'],
    ['cancelled', { contextTransition: transition({ phase: 'cancelled' }), closed: true }, '模型切换已取消，保留原模型'],
    ['failed', { contextTransition: transition({ phase: 'failed' }), closed: true }, '模型切换未完成，保留原模型'],
    [
      'rejected for its budget',
      { contextTransition: transition({ phase: 'failed' }), closed: true, error: 'CONTEXT_WINDOW_TOO_LARGE: 原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择' },
      '原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择',
    ],
  ])('says of a transition %s', (_name, over, text) => {
    expect(maintenanceText(record(over))).toBe(text);
  });
});
