import { describe, expect, it } from 'vitest';
import { commandsOf, useFakeIpc } from '../test-socket';
import { modelOptions, selectedOption, useModelSwitchStore } from './modelSwitch';
import { useQueueStore } from './queue';
import { useSessionsStore } from './sessions';
import type { ApiEndpoint, ApiModel } from './endpoints';

const model = (id: string, contextWindow: number, over: Partial<ApiModel> = {}): ApiModel => ({
  id,
  name: id.toUpperCase(),
  contextWindow,
  isActive: true,
  source: 'manual',
  supportsImages: false,
  routingRole: 'balanced',
  supports1m: false,
  ...over,
});
const endpoint = (id: string, models: ApiModel[]): ApiEndpoint => ({
  id,
  name: `端点 ${id}`,
  url: 'http://127.0.0.1:1',
  protocol: 'anthropic',
  status: 'connected',
  latency: null,
  models,
  defaultModel: '',
  defaultSubagentModel: '',
});

describe('what the model picker offers', () => {
  const endpoints = [endpoint('e1', [model('big', 200000), model('off', 150000, { isActive: false }), model('small', 100000)]), endpoint('e2', [model('big', 1000000)])];

  it('lists the active models of every endpoint with their windows, in stored order', () => {
    const got = modelOptions(endpoints, [{ id: 'agent-only', name: 'Agent' }], 'e1');
    expect(got.map((o) => [o.endpointId, o.modelId, o.label, o.endpointName])).toEqual([
      ['e1', 'big', 'BIG · 200k', '端点 e1'],
      ['e1', 'small', 'SMALL · 100k', '端点 e1'],
      ['e2', 'big', 'BIG · 1M', '端点 e2'],
    ]);
  });

  it('leaves out a model whose window is below the floor a switch can take, and keeps one of unknown window', () => {
    const got = modelOptions([endpoint('e3', [model('tiny', 63999), model('floor', 64000), model('unknown', 0)])], undefined, 'e3');
    expect(got.map((o) => o.modelId)).toEqual(['floor', 'unknown']);
  });

  it("falls back to the agent's models under the session's endpoint when no endpoint lists one", () => {
    expect(modelOptions([endpoint('e1', [model('x', 1, { isActive: false })])], [{ id: 'sonnet', name: 'Sonnet' }], 'e1').map((o) => [o.endpointId, o.modelId, o.label])).toEqual([
      ['e1', 'sonnet', 'Sonnet'],
    ]);
    expect(modelOptions([], undefined, null)).toEqual([]);
  });

  it.each<[string, string | null, string | null, [string, string] | undefined]>([
    ['the model of the known endpoint', 'big', 'e2', ['e2', 'big']],
    ['the first endpoint listing it when the endpoint is not known', 'big', null, ['e1', 'big']],
    ['the first listing it when the known endpoint does not', 'small', 'e2', ['e1', 'small']],
    ['none for a model no one lists', 'gone', 'e1', undefined],
    ['none without a model', null, 'e1', undefined],
  ])('shows as selected %s', (_name, modelId, endpointId, want) => {
    const got = selectedOption(modelOptions(endpoints, undefined, null), modelId, endpointId);
    expect(got ? [got.endpointId, got.modelId] : undefined).toEqual(want);
  });
});

describe('switching a session to another model', () => {
  const switch0 = useModelSwitchStore.getState();
  const queue0 = useQueueStore.getState();
  const sessions0 = useSessionsStore.getState();
  const ipc = useFakeIpc(() => {
    useModelSwitchStore.setState(switch0, true);
    useQueueStore.setState(queue0, true);
    useSessionsStore.setState(sessions0, true);
  });
  const sent = commandsOf(ipc);
  const st = () => useModelSwitchStore.getState();
  const paused = { sessionId: 's1', revision: 4, paused: true, pauseReason: 'configuration_changed', inputs: [] };
  const session = (modelId: string) => ({ id: 's1', title: 't', projectPath: '/p', model: modelId, createdAt: '', updatedAt: '', pinned: false, pinnedAt: null, archivedAt: null });

  it('tells the queue first, then switches, and takes the new model only on success', async () => {
    const done = st().switchModel('s1', '/p', { endpointId: 'e1', modelId: 'small' });
    expect(st().switching.s1).toEqual({ endpointId: 'e1', modelId: 'small' });
    await sent.answer('chat_queue_configuration_changed', { ok: true, result: paused });
    expect(useQueueStore.getState().queues.s1?.pauseReason).toBe('configuration_changed');
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_set_model', args: { session_id: 's1', project_path: '/p', model_id: 'small', endpoint_id: 'e1' } });
    // Still under way: nothing is taken before the answer.
    expect(st().selected.s1).toBeUndefined();
    await sent.answer('chat_set_model', { ok: true, result: null });
    expect(st().selected.s1).toEqual({ endpointId: 'e1', modelId: 'small' });
    await sent.answer('session_get', { ok: true, result: session('small') });
    expect(await done).toBe(true);
    expect(st().switching.s1).toBeUndefined();
    expect(useSessionsStore.getState().known.s1?.model).toBe('small');
  });

  it.each<[string, string, string, string | null]>([
    [
      'a conversation still too large after compaction',
      'CONTEXT_WINDOW_TOO_LARGE: 原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择',
      '原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择',
      'CONTEXT_WINDOW_TOO_LARGE',
    ],
    ['an agent that cannot compact', 'CONTEXT_WINDOW_UNCONFIRMED: 原会话尚未空闲或不支持可靠整理', '原会话尚未空闲或不支持可靠整理', 'CONTEXT_WINDOW_UNCONFIRMED'],
    ['a changed endpoint configuration (a bare code)', 'CONTEXT_TRANSITION_CONFIG_CHANGED', '端点配置已变化，保留原模型，请重新选择', 'CONTEXT_TRANSITION_CONFIG_CHANGED'],
    ['a stopped transition (a bare code)', 'CONTEXT_TRANSITION_STOPPED', '模型切换已停止，保留原模型', 'CONTEXT_TRANSITION_STOPPED'],
    ['a chain ending in a bare code', 'MODEL_SELECTION_CHANGED', '会话的模型选择已变化，请重新选择', 'MODEL_SELECTION_CHANGED'],
    ['a lost switch acknowledgement', 'Model switch acknowledgement lost: timed out', '智能体未确认模型切换：timed out', null],
    ['an unavailable selection', '所选端点或模型已不可用，请重新选择', '所选端点或模型已不可用，请重新选择', null],
  ])('a refusal for %s keeps the old model and says why', async (_name, error, text, detail) => {
    useModelSwitchStore.setState({ selected: { s1: { endpointId: 'e1', modelId: 'big' } } });
    const done = st().switchModel('s1', '/p', { endpointId: 'e1', modelId: 'small' });
    await sent.answer('chat_queue_configuration_changed', { ok: true, result: paused });
    await sent.answer('chat_set_model', { ok: false, error });
    expect(await done).toBe(false);
    expect(st().selected.s1).toEqual({ endpointId: 'e1', modelId: 'big' });
    expect(st().error.s1).toEqual({ text, detail });
    expect(sent.frames('session_get')).toHaveLength(0);
    expect(st().switching.s1).toBeUndefined();
  });

  it('does not switch when the queue could not be told', async () => {
    const done = st().switchModel('s1', '/p', { endpointId: 'e1', modelId: 'small' });
    await sent.answer('chat_queue_configuration_changed', { ok: false, error: 'QUEUE_READ_FAILED: 队列状态需要重新读取' });
    expect(await done).toBe(false);
    expect(sent.frames('chat_set_model')).toHaveLength(0);
    expect(st().error.s1?.text).toBe('队列状态需要重新读取');
  });

  it('takes one switch at a time and clears the last error when the next starts', async () => {
    useModelSwitchStore.setState({ error: { s1: { text: 'old', detail: null } } });
    const first = st().switchModel('s1', '/p', { endpointId: 'e1', modelId: 'small' });
    expect(st().error.s1).toBeUndefined();
    expect(await st().switchModel('s1', '/p', { endpointId: 'e1', modelId: 'other' })).toBe(false);
    await sent.answer('chat_queue_configuration_changed', { ok: true, result: paused });
    expect(sent.frames('chat_set_model').map((f) => f.args.model_id)).toEqual(['small']);
    await sent.answer('chat_set_model', { ok: true, result: null });
    await sent.answer('session_get', { ok: true, result: session('small') });
    expect(await first).toBe(true);
  });

  it("asks for the session's endpoint when the model came without one", async () => {
    const done = st().switchModel('s1', '/p', { endpointId: '', modelId: 'sonnet' });
    await sent.answer('chat_current_endpoint', { ok: true, result: 'e7' });
    await sent.answer('chat_queue_configuration_changed', { ok: true, result: paused });
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_set_model', args: { model_id: 'sonnet', endpoint_id: 'e7' } });
    await sent.answer('chat_set_model', { ok: true, result: null });
    await sent.answer('session_get', { ok: true, result: session('sonnet') });
    expect(await done).toBe(true);
    expect(st().selected.s1).toEqual({ endpointId: 'e7', modelId: 'sonnet' });
  });
});
