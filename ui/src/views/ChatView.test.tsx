// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { ChatView } from './ChatView';
import { RecoveryBanner } from './RecoveryBanner';
import { useRunsStore } from '../store/runs';
import { useChatStore } from '../store/chat';
import { commandsOf, flush, useFakeIpc } from '../test-socket';
import { useSessionsStore } from '../store/sessions';
import { useEndpointsStore } from '../store/endpoints';
import { useModelSwitchStore } from '../store/modelSwitch';
import { useQueueStore } from '../store/queue';
import { useCompactionStore } from '../store/compaction';
import { record, transition } from '../store/compactionFixture';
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

  it('with a part received, one click ends the run and keeps the part; the other lets it go', async () => {
    const sent = commandsOf(ipc);
    const part = { ...newTurn(2, 0), items: [{ k: 'text' as const, seq: 1, text: '已写到一半' }] };
    const closed = view({ phase: 'closed', terminal: { eventId: 'e', reason: 'interrupted_incomplete' } });
    for (const [button, kept] of [['recover-keep', true], ['recover-finish', false]] as const) {
      useRunsStore.setState({ bySession: { s1: [view({})] } });
      useChatStore.setState({ live: { s1: part }, followed: { s1: view({}).execution } });
      t.render(<RecoveryBanner sessionId="s1" />);
      expect(buttons()).toEqual(['recover', 'recover-keep', 'recover-finish']);
      expect(t.host.textContent).toContain('已收到部分回答');
      act(() => t.host.querySelector<HTMLButtonElement>(`[data-testid="${button}"]`)!.click());
      await act(async () => {
        await sent.answer('chat_execution_recover', { ok: true, result: closed });
        await flush();
        await sent.answer('chat_execution_state', { ok: true, result: closed });
        await flush();
      });
      const preserves = ipc.socket().frames().filter((f) => f.cmd === 'chat_run_preserve_output');
      if (kept) {
        expect(preserves.at(-1)).toMatchObject({ args: { session_id: 's1', lease: { runId: 'r1' }, message: { id: 'a1', content: '已写到一半' } } });
        await act(async () => {
          await sent.answer('chat_run_preserve_output', { ok: true, result: null });
          await flush();
          await sent.answer('chat_execution_state', { ok: true, result: { ...closed, run: { ...closed.run, recoveryPending: false } } });
          await flush();
        });
      } else {
        expect(preserves).toHaveLength(1);
      }
      expect(useChatStore.getState().live.s1).toBeUndefined();
      expect(t.host.querySelector('[data-testid="recovery-banner"]')).toBeNull();
    }
  });
});

describe("the session's model picker", () => {
  const sessions0 = useSessionsStore.getState();
  const endpoints0 = useEndpointsStore.getState();
  const switch0 = useModelSwitchStore.getState();
  const queue0 = useQueueStore.getState();
  const compaction0 = useCompactionStore.getState();
  const session = (model: string) => ({ id: 's1', title: '会话', projectPath: '/p', model, createdAt: '', updatedAt: '', pinned: false, pinnedAt: null, archivedAt: null });
  const model = (id: string, name: string, contextWindow: number) => ({ id, name, contextWindow, isActive: true, source: 'manual', supportsImages: false, routingRole: 'balanced', supports1m: false });
  const ipc = useFakeIpc(() => {
    useRunsStore.setState(runs0, true);
    useChatStore.setState(chat0, true);
    useSessionsStore.setState(sessions0, true);
    useEndpointsStore.setState(endpoints0, true);
    useModelSwitchStore.setState(switch0, true);
    useQueueStore.setState(queue0, true);
    useCompactionStore.setState(compaction0, true);
    // Listed in its project, as the sidebar holds it.
    useSessionsStore.setState({ byProject: { '/p': { sessions: [session('big')], total: 1, loading: false } } });
    useEndpointsStore.setState({
      loaded: true,
      endpoints: [
        { id: 'e1', name: 'Mock', url: 'http://127.0.0.1:1', protocol: 'anthropic', status: 'connected', latency: null, models: [model('big', 'Big', 200000), model('small', 'Small', 100000)], defaultModel: '', defaultSubagentModel: '' },
      ],
    });
  });
  const t = useTestRoot();
  const sent = commandsOf(ipc);
  const picker = () => t.host.querySelector<HTMLSelectElement>('[data-testid="model-picker"]')!;
  const q = (id: string) => t.host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
  const choose = (modelId: string) =>
    act(() => {
      const value = [...picker().options].find((o) => o.value.endsWith(`\n${modelId}`))!.value;
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!.call(picker(), value);
      picker().dispatchEvent(new Event('change', { bubbles: true }));
    });
  const answer = (cmd: string, reply: Parameters<typeof sent.answer>[1]) =>
    act(async () => {
      await sent.answer(cmd, reply);
      await flush();
    });
  const paused = { sessionId: 's1', revision: 2, paused: true, pauseReason: 'configuration_changed', inputs: [] };

  it('keeps the old model when the switch is refused, and shows the refusal in Chinese', async () => {
    t.render(<ChatView sessionId="s1" />);
    expect(picker().dataset.model).toBe('big');
    expect([...picker().options].map((o) => o.textContent)).toEqual(['Big · 200k', 'Small · 100k']);
    choose('small');
    expect(picker().disabled).toBe(true);
    expect(q('model-switching')?.textContent).toBe('正在切换到 Small · 100k…');
    await answer('chat_queue_configuration_changed', { ok: true, result: paused });
    // Still the old model while the switch runs (a transition may compact first).
    expect(picker().dataset.model).toBe('big');
    await answer('chat_set_model', { ok: false, error: 'CONTEXT_WINDOW_TOO_LARGE: 原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择' });
    expect(picker().disabled).toBe(false);
    expect(picker().dataset.model).toBe('big');
    expect(picker().selectedOptions[0].textContent).toBe('Big · 200k');
    expect(q('model-error')?.textContent).toBe('原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择 CONTEXT_WINDOW_TOO_LARGE');
    expect(q('model-switching')).toBeNull();
  });

  it('offers no other switch while a transition of the session is open', async () => {
    t.render(<ChatView sessionId="s1" />);
    expect(picker().disabled).toBe(false);
    act(() => void useCompactionStore.getState().acceptState(record({ revision: 2, contextTransition: transition({ phase: 'compacting' }) })));
    expect(picker().disabled).toBe(true);
    act(() => void useCompactionStore.getState().acceptState(record({ revision: 3, closed: true, contextTransition: transition({ phase: 'failed' }) })));
    expect(picker().disabled).toBe(false);
  });

  it('takes the new model once the switch succeeded', async () => {
    t.render(<ChatView sessionId="s1" />);
    choose('small');
    await answer('chat_queue_configuration_changed', { ok: true, result: paused });
    await answer('chat_set_model', { ok: true, result: null });
    await answer('session_get', { ok: true, result: session('small') });
    await answer('session_list_paginated', { ok: true, result: { sessions: [session('small')], total: 1, offset: 0, limit: 50 } });
    expect(picker().dataset.model).toBe('small');
    expect(picker().dataset.endpoint).toBe('e1');
    expect(picker().selectedOptions[0].textContent).toBe('Small · 100k');
    expect(q('model-error')).toBeNull();
  });
});

describe('the model a first send uses', () => {
  const queue0 = useQueueStore.getState();
  const sessions0 = useSessionsStore.getState();
  const endpoints0 = useEndpointsStore.getState();
  const model = (id: string, name: string) => ({ id, name, contextWindow: 200000, isActive: true, source: 'manual', supportsImages: false, routingRole: 'balanced', supports1m: false });
  const endpoint = (id: string, models: ReturnType<typeof model>[]) => ({ id, name: id, url: 'http://127.0.0.1:1', protocol: 'anthropic', status: 'connected', latency: null, models, defaultModel: '', defaultSubagentModel: '' });
  const made = { id: 'n1', title: '你好', projectPath: '/p', model: null, createdAt: '', updatedAt: '', pinned: false, pinnedAt: null, archivedAt: null };
  const ipc = useFakeIpc(() => {
    useChatStore.setState(chat0, true);
    useSessionsStore.setState(sessions0, true);
    useEndpointsStore.setState(endpoints0, true);
    useQueueStore.setState(queue0, true);
    // No default model in the settings: the header's model must still be the one sent.
    useEndpointsStore.setState({ loaded: true, endpoints: [endpoint('e1', [model('big', 'Big'), model('small', 'Small')]), endpoint('e2', [model('other', 'Other')])] });
  });
  const t = useTestRoot();
  const sent = commandsOf(ipc);
  const picker = () => t.host.querySelector<HTMLSelectElement>('[data-testid="model-picker"]');
  const choose = (key: string) =>
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!.call(picker()!, key);
      picker()!.dispatchEvent(new Event('change', { bubbles: true }));
    });
  const type = (value: string) =>
    act(() => {
      const el = t.host.querySelector<HTMLTextAreaElement>('[data-testid="composer-input"]')!;
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const send = () => act(() => t.host.querySelector<HTMLButtonElement>('[data-testid="send"]')!.click());
  const answer = (cmd: string, reply: Parameters<typeof sent.answer>[1]) =>
    act(async () => {
      await sent.answer(cmd, reply);
      await flush();
    });

  it.each<[string, string | null, [string, string]]>([
    ['the first model offered', null, ['e1', 'big']],
    ['the model chosen in the picker, of another endpoint', 'e2\nother', ['e2', 'other']],
  ])("a draft's picker is there before the first message, and its first send names %s", async (_name, key, [endpointId, modelId]) => {
    t.render(<ChatView sessionId={null} draftProject="/p" />);
    expect(picker()).not.toBeNull();
    if (key) choose(key);
    expect([picker()!.dataset.endpoint, picker()!.dataset.model]).toEqual([endpointId, modelId]);
    type('你好');
    send();
    await answer('session_create', { ok: true, result: made });
    await answer('session_list_paginated', { ok: true, result: { sessions: [made], total: 1, offset: 0, limit: 50 } });
    await answer('chat_history', { ok: true, result: [] });
    await flush();
    expect(t.host.querySelector('[data-testid="composer-notice"]')).toBeNull();
    const saved = sent.frames('chat_save_message').at(-1)!;
    expect(saved.args).toMatchObject({ input_selection: { endpointId, modelId } });
  });

  it('a session without a model of its own sends the model its header shows', async () => {
    useSessionsStore.setState({ byProject: { '/p': { sessions: [{ ...made, id: 's1' }], total: 1, loading: false } } });
    t.render(<ChatView sessionId="s1" />);
    await answer('chat_history', { ok: true, result: [] });
    expect(picker()!.dataset.model).toBe('big');
    type('继续');
    send();
    await act(() => vi.waitFor(() => expect(sent.frames('chat_current_endpoint')).toHaveLength(1)));
    await answer('chat_current_endpoint', { ok: true, result: 'e1' });
    expect(t.host.querySelector('[data-testid="composer-notice"]')).toBeNull();
    expect(sent.frames('chat_save_message').at(-1)!.args).toMatchObject({ input_selection: { endpointId: 'e1', modelId: 'big' } });
  });

  it('with no model offered anywhere, the draft says what to do and stores no session', async () => {
    useEndpointsStore.setState({ loaded: true, endpoints: [] });
    t.render(<ChatView sessionId={null} draftProject="/p" />);
    type('你好');
    send();
    await flush();
    expect(t.host.querySelector('[data-testid="composer-notice"]')?.textContent).toBe('尚无可用模型，请先在设置中添加端点并启用模型');
    expect(sent.frames('session_create')).toEqual([]);
  });
});
