// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { CompactionPanel } from './CompactionPanel';
import { useCompactionStore, type ContextTransitionPhase } from '../store/compaction';
import { useEndpointsStore } from '../store/endpoints';
import { useQueueStore } from '../store/queue';
import { useRuntimeStore } from '../store/runtime';
import { useChatStore } from '../store/chat';
import { record, transition } from '../store/compactionFixture';
import { commandsOf, flush, useFakeIpc } from '../test-socket';
import { useTestRoot } from '../test-root';

const compaction0 = useCompactionStore.getState();
const endpoints0 = useEndpointsStore.getState();
const queue0 = useQueueStore.getState();
const runtime0 = useRuntimeStore.getState();
const chat0 = useChatStore.getState();

const TOO_LARGE = 'CONTEXT_WINDOW_TOO_LARGE: 原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择';
const model = (id: string, name: string, contextWindow: number) => ({ id, name, contextWindow, isActive: true, source: 'manual', supportsImages: false, routingRole: 'balanced', supports1m: false });

describe('the transition view', () => {
  const t = useTestRoot();
  const ipc = useFakeIpc(() => {
    useCompactionStore.setState(compaction0, true);
    useEndpointsStore.setState(endpoints0, true);
    useQueueStore.setState(queue0, true);
    useRuntimeStore.setState(runtime0, true);
    useChatStore.setState(chat0, true);
    useEndpointsStore.setState({
      loaded: true,
      endpoints: [
        { id: 'e1', name: 'Mock', url: 'http://127.0.0.1:1', protocol: 'anthropic', status: 'connected', latency: null, models: [model('big', 'Big', 200000), model('small', 'Small', 100000)], defaultModel: '', defaultSubagentModel: '' },
      ],
    });
  });
  const sent = commandsOf(ipc);
  const q = (id: string) => t.host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
  const lines = () => [...t.host.querySelectorAll<HTMLElement>('[data-testid="transition-phase"]')].map((li) => [li.dataset.phase, li.dataset.state, li.textContent]);
  const open = async () => {
    t.render(<CompactionPanel sessionId="s1" projectPath="/p" />);
    await act(async () => {
      await sent.answer('chat_compaction_supported', { ok: true, result: true });
      await sent.answer('chat_compaction_active', { ok: true, result: null });
      await sent.answer('chat_compaction_list', { ok: true, result: [] });
    });
  };
  // One copy of the record as an event brings it.
  let revision = 0;
  const event = (phase: ContextTransitionPhase, over: Parameters<typeof record>[0] = {}) =>
    act(() => {
      revision += 1;
      useCompactionStore.getState().acceptState(record({ revision, dispatched: phase !== 'preparing', contextTransition: transition({ phase }), ...over }));
    });
  const queue = (paused: boolean, pauseReason: string | null) =>
    act(() => useQueueStore.getState().apply({ sessionId: 's1', revision: ++revision, paused, pauseReason, inputs: [] }));

  it('follows a transition phase by phase to the target model, with no control that cancels it', async () => {
    await open();
    await event('preparing', { dispatched: false });
    expect(q('transition-selection')?.textContent).toBe('切换模型Big（200k）→Small（100k）');
    expect(lines()).toEqual([['preparing', 'current', '正在核对原会话与目标模型']]);
    // While the record is open the manual entry is not offered.
    expect(q('compact-open')).toBeNull();
    await event('compacting');
    await event('checking', { requestEnded: true });
    await event('applying', { requestEnded: true });
    expect(lines()).toEqual([
      ['preparing', 'done', '正在核对原会话与目标模型'],
      ['compacting', 'done', '正在整理原会话上下文'],
      ['checking', 'done', '正在核对整理后的上下文是否放得下'],
      ['applying', 'current', '正在切换到目标模型'],
    ]);
    // Nothing stops or cancels a transition: the only buttons come with its end.
    expect(t.host.querySelectorAll('button')).toHaveLength(0);
    expect(q('compaction-indicator')).toBeNull();
    expect(q('transition-queue')).toBeNull();

    await event('completed', { requestEnded: true, closed: true });
    await queue(false, null);
    // The session's row names the new model now: read back, whichever page asked for the switch.
    expect(sent.frames('session_get').map((f) => f.args)).toEqual([{ id: 's1' }]);
    expect(lines().at(-1)).toEqual(['completed', 'completed', '已切换到目标模型']);
    expect(q('transition-view')?.dataset.closed).toBe('true');
    expect(q('transition-reason')).toBeNull();
    expect(q('transition-queue')?.textContent).toBe('队列未暂停');
    expect(q('compaction-closed')).toBeNull();
    act(() => q('transition-dismiss')!.click());
    expect(q('transition-view')).toBeNull();
    expect(q('compact-open')).not.toBeNull();
  });

  it('shows the budget rejection with its reason and the queue it paused', async () => {
    await open();
    await event('preparing', { dispatched: false });
    await event('compacting');
    await event('checking', { requestEnded: true });
    await event('failed', { requestEnded: true, closed: true, error: TOO_LARGE });
    // The queue the rejection paused is read back when the record closes.
    await act(async () => {
      await sent.answer('chat_queue_list', { ok: true, result: { sessionId: 's1', revision: 2, paused: true, pauseReason: 'context_transition_budget_rejected', inputs: [] } });
    });
    expect(lines().map(([p, s]) => [p, s])).toEqual([
      ['preparing', 'done'],
      ['compacting', 'done'],
      ['checking', 'done'],
      ['failed', 'ended'],
    ]);
    expect(lines().at(-1)?.[2]).toBe('模型切换未完成，保留原模型');
    const reason = q('transition-reason')!;
    expect(reason.dataset.code).toBe('CONTEXT_WINDOW_TOO_LARGE');
    expect(reason.textContent).toContain('原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择');
    expect(reason.textContent).toContain('CONTEXT_WINDOW_TOO_LARGE');
    expect(q('transition-queue')?.textContent).toBe('上下文迁移超出预算，队列已暂停');
    expect(q('transition-queue')?.dataset.paused).toBe('true');
    // The old model stays: nothing to read back.
    expect(sent.frames('session_get')).toHaveLength(0);
  });

  it('a transition found open after a reload is only checked until it is known uncertain', async () => {
    t.render(<CompactionPanel sessionId="s1" projectPath="/p" />);
    await act(async () => {
      await sent.answer('chat_compaction_supported', { ok: true, result: true });
      await sent.answer('chat_compaction_active', { ok: true, result: record({ revision: 4, contextTransition: transition({ phase: 'compacting' }) }) });
      await sent.answer('chat_compaction_list', { ok: true, result: [] });
    });
    expect(lines()).toEqual([['compacting', 'current', '正在整理原会话上下文']]);
    expect([...t.host.querySelectorAll('button')].map((b) => b.dataset.testid)).toEqual(['compaction-recover']);
    await act(async () => {
      q('compaction-recover')!.click();
      await sent.answer('chat_compaction_recover', { ok: false, error: 'COMPACTION_STILL_RUNNING: 压缩请求仍在运行，请先停止或明确结束不完整恢复' });
    });
    expect(sent.frames('chat_compaction_recover')[0].args).toMatchObject({ finish_incomplete: false, revision: 4 });
    expect(q('compaction-error')?.textContent).toBe('压缩请求仍在运行，请先停止或明确结束不完整恢复');
    // The transition goes on and ends as usual.
    await event('checking', { revision: 5, requestEnded: true });
    expect(lines().map(([p, s]) => [p, s])).toEqual([
      ['compacting', 'done'],
      ['checking', 'current'],
    ]);
  });

  it('a transition found open after a reload starts at its phase; an uncertain one is settled, not stopped', async () => {
    t.render(<CompactionPanel sessionId="s1" projectPath="/p" />);
    const found = record({ revision: 8, instanceId: '3', recoveryPending: true, error: '压缩执行或保存尚未确认，请核对原实例', contextTransition: transition({ phase: 'compacting' }) });
    await act(async () => {
      await sent.answer('chat_compaction_supported', { ok: true, result: true });
      await sent.answer('chat_compaction_active', { ok: true, result: found });
      await sent.answer('chat_compaction_list', { ok: true, result: [] });
    });
    expect(lines()).toEqual([['compacting', 'current', '正在整理原会话上下文']]);
    expect(q('transition-reason')?.textContent).toBe('压缩执行或保存尚未确认，请核对原实例');
    expect(q('compaction-stop')).toBeNull();
    expect([...t.host.querySelectorAll('button')].map((b) => b.dataset.testid)).toEqual(['compaction-recover', 'compaction-finish']);
    await act(async () => {
      q('compaction-finish')!.click();
      await flush();
    });
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_compaction_recover', args: { session_id: 's1', operation_id: 'op1', revision: 8, finish_incomplete: true } });
    const ended = record({ revision: 10, closed: true, error: '原压缩执行已结束，保留已确认的上下文证据', contextTransition: transition({ phase: 'cancelled' }) });
    await act(async () => {
      await sent.answer('chat_compaction_recover', { ok: true, result: ended });
      await sent.answer('chat_compaction_list', { ok: true, result: [] });
      await sent.answer('chat_queue_list', { ok: true, result: { sessionId: 's1', revision: 3, paused: true, pauseReason: 'compaction_interrupted', inputs: [] } });
    });
    expect(lines()).toEqual([
      ['compacting', 'done', '正在整理原会话上下文'],
      ['cancelled', 'ended', '模型切换已取消，保留原模型'],
    ]);
    expect(q('transition-queue')?.textContent).toBe('上下文压缩被中断，队列已暂停');
  });
});
