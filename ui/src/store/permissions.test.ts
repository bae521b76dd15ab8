import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import type { AcpEnvelope } from '../chat/types';
import { toolRecording } from '../installedAgentFixture';
import {
  afterReply,
  answerEffect,
  canAnswer,
  isQuestion,
  reducePermissionEvent,
  usePermissionsStore,
  type PermissionRequest,
} from './permissions';

const options = [
  { optionId: 'allow', name: '允许', kind: 'allow_once' },
  { optionId: 'always', name: '总是允许', kind: 'allow_always' },
  { optionId: 'reject', name: '拒绝', kind: 'reject_once' },
];

function request(id: string, members: Record<string, unknown> = {}, session = 's1'): AcpEnvelope {
  return {
    seq: 1,
    connectionId: session,
    instanceId: 3,
    type: 'permission_request',
    requestId: id,
    toolCall: { toolCallId: 'call-1', title: 'Write a.txt', kind: 'edit' },
    options,
    ...members,
  };
}

function resolved(id: string): AcpEnvelope {
  return { seq: 2, connectionId: 's1', instanceId: 3, type: 'permission_resolved', requestId: id };
}

// The installed agent's own requests, as recorded and as the window receives them.
const recorded = (name: string): AcpEnvelope => {
  const { permission } = toolRecording(name);
  return request(name, { toolCall: permission!.toolCall, options: permission!.options });
};

const empty: { requests: Record<string, PermissionRequest>; resolved: string[] } = { requests: {}, resolved: [] };

describe('permission events', () => {
  it('shows a request once, removes it on its resolution, and never shows one resolved first', () => {
    const cases: { name: string; events: [AcpEnvelope, boolean][]; open: string[]; background?: string[] }[] = [
      { name: 'a request is shown', events: [[request('r1'), false]], open: ['r1'] },
      { name: 'a repeat changes nothing', events: [[request('r1'), false], [request('r1', { title: 'x' }), false]], open: ['r1'] },
      { name: 'its resolution removes it', events: [[request('r1'), false], [resolved('r1'), false]], open: [] },
      { name: 'a resolution that overtook its request', events: [[resolved('r1'), false], [request('r1'), false]], open: [] },
      { name: 'another request stays', events: [[request('r1'), false], [request('r2'), false], [resolved('r1'), false]], open: ['r2'] },
      { name: 'background work is marked', events: [[request('r1'), true]], open: ['r1'], background: ['r1'] },
      { name: 'without a request id nothing is shown', events: [[request(''), false]], open: [] },
      { name: 'a null tool call is still shown', events: [[request('r1', { toolCall: null }), false]], open: ['r1'] },
    ];
    for (const c of cases) {
      let held = empty;
      for (const [env, bg] of c.events) held = reducePermissionEvent(held, env, bg, 100);
      expect(Object.keys(held.requests).sort(), c.name).toEqual(c.open);
      const bg = Object.values(held.requests).filter((r) => r.background).map((r) => r.requestId);
      expect(bg, c.name).toEqual(c.background ?? []);
    }
  });

  it('keeps the options in the agent order and reads the tool call', () => {
    const held = reducePermissionEvent(empty, request('r1'), false, 5);
    const r = held.requests.r1;
    expect(r.options.map((o) => o.optionId)).toEqual(['allow', 'always', 'reject']);
    expect(r).toMatchObject({ sessionId: 's1', instanceId: 3, toolCallId: 'call-1', title: 'Write a.txt', question: false, state: 'open' });
  });

  it('tells a question by its marker or its exact title', () => {
    const cases: [unknown, boolean][] = [
      [{ title: 'AskUserQuestion' }, true],
      [{ title: 'askuserquestion' }, false],
      [{ title: 'AskUserQuestion now' }, false],
      [{ title: 'Anything', _meta: { corvaneQuestion: 1 } }, true],
      [{ title: 'Anything', _meta: { corvaneQuestion: '1' } }, false],
      [{ title: 'Anything', _meta: { corvaneQuestion: true } }, false],
      [{ title: 'Anything', _meta: { corvaneQuestion: 2 } }, false],
      [null, false],
    ];
    for (const [call, q] of cases) expect(isQuestion(call), JSON.stringify(call)).toBe(q);
  });

  it('a resolution during an answer keeps the card until the reply', () => {
    let held = reducePermissionEvent(empty, request('r1'), false, 1);
    held = { ...held, requests: { r1: { ...held.requests.r1, state: 'sending' } } };
    held = reducePermissionEvent(held, resolved('r1'), false, 2);
    expect(held.requests.r1?.resolved).toBe(true);
  });
});

describe('the reply of an answer', () => {
  const base = reducePermissionEvent(empty, request('r1'), false, 1).requests.r1;
  it('decides what the card shows', () => {
    const cases: { name: string; req: PermissionRequest; error: string | null; expect: Partial<PermissionRequest> | null; again?: boolean }[] = [
      { name: 'delivered, resolution still to come', req: { ...base, state: 'sending' }, error: null, expect: { state: 'sent' }, again: false },
      { name: 'delivered after its resolution', req: { ...base, state: 'sending', resolved: true }, error: null, expect: null },
      { name: 'already settled', req: { ...base, state: 'sending' }, error: 'NOT_PENDING: 请求已经回答、取消或过期', expect: null },
      {
        name: 'no connection (may be tried again)',
        req: { ...base, state: 'sending' },
        error: 'No ACP connection for session: s1',
        expect: { state: 'failed', error: 'No ACP connection for session: s1' },
        again: true,
      },
      {
        name: 'the runtime ended',
        req: { ...base, state: 'sending' },
        error: 'PERMISSION_CONNECTION_CLOSED: 原运行时已经退出',
        expect: { state: 'failed', error: '原运行时已经退出' },
        again: true,
      },
      {
        name: 'settled but not saved',
        req: { ...base, state: 'sending', resolved: true },
        error: 'PERMISSION_STATE_SAVE_FAILED: 答复已处理，持久状态需要核对',
        expect: { state: 'failed', error: '答复已处理，持久状态需要核对' },
        again: false,
      },
      {
        name: 'delivery unknown',
        req: { ...base, state: 'sending', resolved: true },
        error: 'PERMISSION_DELIVERY_UNKNOWN: 答复提交结果需要核对',
        expect: { state: 'failed', error: '答复提交结果需要核对' },
        again: false,
      },
    ];
    for (const c of cases) {
      const next = afterReply(c.req, c.error);
      if (c.expect === null) expect(next, c.name).toBeNull();
      else {
        expect(next, c.name).toMatchObject(c.expect);
        expect(canAnswer(next!), c.name).toBe(c.again);
      }
    }
  });
});

describe('what an answer leaves behind', () => {
  it('marks a refused tool call and edits the agent now approves itself', () => {
    const held = (env: AcpEnvelope) => Object.values(reducePermissionEvent(empty, env, false, 0).requests)[0];
    const cases: { name: string; env: AcpEnvelope; option: string; want: ReturnType<typeof answerEffect> }[] = [
      { name: 'an edit allowed for the session', env: recorded('Edit'), option: 'allow-with-updates', want: { refusedTool: undefined, autoEdits: true } },
      { name: 'a write allowed for the session', env: recorded('Write'), option: 'allow-with-updates', want: { refusedTool: undefined, autoEdits: true } },
      { name: 'an edit allowed once', env: recorded('Edit'), option: 'allow-once', want: { refusedTool: undefined, autoEdits: false } },
      // "don't ask again for Echo commands" is a rule for that tool, not the agent's edit mode.
      { name: 'an MCP tool allowed always', env: recorded('mcp'), option: 'allow-with-updates', want: { refusedTool: undefined, autoEdits: false } },
      { name: 'a refused write', env: recorded('Write'), option: 'reject', want: { refusedTool: 'toolu_record_Write', autoEdits: false } },
      { name: 'a refused command', env: recorded('Bash'), option: 'reject', want: { refusedTool: 'toolu_record_Bash', autoEdits: false } },
      { name: 'an option the card does not have', env: recorded('Write'), option: 'nope', want: { autoEdits: false } },
      { name: 'a declined question', env: request('q', { toolCall: { toolCallId: 'q', title: 'AskUserQuestion' } }), option: 'reject', want: { autoEdits: false } },
    ];
    for (const c of cases) expect(answerEffect(held(c.env), c.option), c.name).toEqual(c.want);
  });
});

describe('permissions store with the native side', () => {
  const initial = usePermissionsStore.getState();
  const ipc = useFakeIpc(() => usePermissionsStore.setState(initial, true));

  it('answers through chat_respond_permission once and shows a refusal as text', async () => {
    const st = usePermissionsStore.getState();
    st.apply(request('r1'), false);
    const done = usePermissionsStore.getState().respond('r1', 'reject');
    await flush();
    expect(usePermissionsStore.getState().requests.r1.state).toBe('sending');
    // A second click while the first is on its way sends nothing.
    void usePermissionsStore.getState().respond('r1', 'allow');
    await flush();
    const frames = ipc.socket().frames().filter((f) => f.cmd === 'chat_respond_permission');
    expect(frames).toHaveLength(1);
    expect(frames[0].args).toEqual({ session_id: 's1', project_path: '', request_id: 'r1', option_id: 'reject' });
    ipc.socket().receive({ id: frames[0].id, ok: false, error: 'PERMISSION_RESULT_UNKNOWN: 答复结果需要核对' });
    await done;
    expect(usePermissionsStore.getState().requests.r1).toMatchObject({ state: 'failed', error: '答复结果需要核对' });
  });

  it('keeps a refusal and the session\'s auto-approved edits only once the agent took the answer', async () => {
    const answer = async (id: string, option: string, reply: { ok: true; result: null } | { ok: false; error: string }) => {
      const done = usePermissionsStore.getState().respond(id, option);
      await flush();
      ipc.socket().receive({ id: ipc.socket().lastFrame().id, ...reply });
      await done;
    };
    usePermissionsStore.getState().apply(recorded('Write'), false);
    await answer('Write', 'allow-with-updates', { ok: false, error: 'PERMISSION_DELIVERY_UNKNOWN: 答复提交结果需要核对' });
    expect(usePermissionsStore.getState().autoEdits).toEqual({});
    usePermissionsStore.setState({ requests: {} });
    usePermissionsStore.getState().apply(recorded('Write'), false);
    await answer('Write', 'allow-with-updates', { ok: true, result: null });
    expect(usePermissionsStore.getState().autoEdits).toEqual({ s1: true });
    usePermissionsStore.getState().apply(recorded('Bash'), false);
    await answer('Bash', 'reject', { ok: true, result: null });
    expect(usePermissionsStore.getState().refusedTools).toEqual({ toolu_record_Bash: true });
  });

  it('ends the auto-approved edits through the agent\'s mode, and keeps them when the agent refuses', async () => {
    usePermissionsStore.setState({ autoEdits: { s1: true, s2: true } });
    let ending = usePermissionsStore.getState().endAutoEdits('s1');
    await flush();
    let f = ipc.socket().lastFrame();
    expect(f).toMatchObject({ cmd: 'chat_set_mode', args: { session_id: 's1', mode_id: 'default' } });
    ipc.socket().receive({ id: f.id, ok: false, error: 'MODE_SWITCH_FAILED: 智能体未及时答复' });
    expect(await ending).toBe('智能体未及时答复');
    expect(usePermissionsStore.getState().autoEdits).toEqual({ s1: true, s2: true });
    ending = usePermissionsStore.getState().endAutoEdits('s1');
    await flush();
    f = ipc.socket().lastFrame();
    ipc.socket().receive({ id: f.id, ok: true, result: null });
    expect(await ending).toBeNull();
    expect(usePermissionsStore.getState().autoEdits).toEqual({ s2: true });
  });

  it('sends a question answer with its answers and removes it on resolution', async () => {
    usePermissionsStore.getState().apply(request('q1', { toolCall: { toolCallId: 'q', title: 'AskUserQuestion' } }), false);
    const done = usePermissionsStore.getState().respond('q1', 'answer', { 'Which?': 'blue' });
    await flush();
    const f = ipc.socket().lastFrame();
    expect(f.args).toMatchObject({ option_id: 'answer', answers: { 'Which?': 'blue' } });
    usePermissionsStore.getState().apply(resolved('q1'), false);
    ipc.socket().receive({ id: f.id, ok: true, result: null });
    await done;
    expect(usePermissionsStore.getState().requests.q1).toBeUndefined();
  });
});
