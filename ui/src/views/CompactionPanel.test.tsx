// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { CompactionPanel, RETRY_HINT_MS } from './CompactionPanel';
import { RecoveryBanner } from './RecoveryBanner';
import { useCompactionStore } from '../store/compaction';
import { useRuntimeStore } from '../store/runtime';
import { useChatStore } from '../store/chat';
import { op, record } from '../store/compactionFixture';
import { commandsOf, flush, useFakeIpc, type Reply } from '../test-socket';
import { useTestRoot } from '../test-root';

const compaction0 = useCompactionStore.getState();
const runtime0 = useRuntimeStore.getState();
const chat0 = useChatStore.getState();

describe('the compaction controls', () => {
  const t = useTestRoot();
  const ipc = useFakeIpc(() => {
    useCompactionStore.setState(compaction0, true);
    useRuntimeStore.setState(runtime0, true);
    useChatStore.setState(chat0, true);
  });
  const q = (id: string) => t.host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
  const sent = commandsOf(ipc);
  const answer = (cmd: string, reply: Reply) =>
    act(async () => {
      await sent.answer(cmd, reply);
      await flush();
    });
  const open = async (supported: boolean, active: unknown, list: unknown[] = []) => {
    t.render(<CompactionPanel sessionId="s1" projectPath="/p" />);
    await answer('chat_compaction_supported', { ok: true, result: supported });
    await answer('chat_compaction_active', { ok: true, result: active });
    await answer('chat_compaction_list', { ok: true, result: list });
  };
  const type = (value: string) =>
    act(() => {
      const box = q('compact-instructions') as HTMLTextAreaElement;
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(box, value);
      box.dispatchEvent(new Event('input', { bubbles: true }));
    });

  it('offers the manual entry only where the runtime supports it and the switch is on', async () => {
    await open(false, null);
    expect(q('compact-open')).toBeNull();
    act(() => useCompactionStore.getState().applyCapability({ sessionId: 's1', instanceId: 2, supported: true }));
    expect(q('compact-open')).not.toBeNull();
    act(() => useRuntimeStore.setState({ features: { queue: true, manualCompaction: false, steering: true } }));
    expect(q('compact-open')).toBeNull();
  });

  it('sends the instructions, shows the compaction under way, then the closed record with its sizes', async () => {
    await open(true, null);
    act(() => q('compact-open')!.click());
    type('keep the API notes');
    await act(async () => q('compact-submit')!.click());
    const sent = ipc.socket().lastFrame();
    expect(sent).toMatchObject({ cmd: 'chat_compact', args: { session_id: 's1', project_path: '/p', instructions: 'keep the API notes' } });
    const id = sent.args.operation_id as string;
    await answer('chat_compact', { ok: true, result: record({ operationId: id, revision: 3 }) });
    expect(q('compact-form')).toBeNull();
    expect(q('compaction-indicator')?.textContent).toContain('正在压缩上下文…');
    expect(q('compact-open')).toBeNull();

    act(() => useCompactionStore.getState().applyOperation('s1', op({ operationId: id, revision: 2, status: 'succeeded', installation: 'installed', fenced: true, afterTokens: 12000 })));
    act(
      () =>
        void useCompactionStore
          .getState()
          .acceptState(record({ operationId: id, revision: 5, requestEnded: true, closed: true }, op({ operationId: id, revision: 2, status: 'succeeded', installation: 'installed', fenced: true, afterTokens: 12000 }))),
    );
    expect(q('compaction-indicator')).toBeNull();
    expect(q('compaction-closed')?.textContent).toContain('上下文已压缩');
    expect(q('compaction-closed')?.textContent).toContain('压缩前 90,000 词元 → 压缩后 12,000 词元');
    expect(q('compaction-history')?.textContent).toContain('压缩记录（1）');
    act(() => q('compaction-dismiss')!.click());
    expect(q('compaction-closed')).toBeNull();
    expect(q('compact-open')).not.toBeNull();
  });

  it('does not offer compaction of a session without messages, and says why; nor one not yet read', async () => {
    await open(true, null);
    expect((q('compact-open') as HTMLButtonElement).disabled).toBe(false);
    act(() => useChatStore.setState({ history: { s1: [] } }));
    const button = q('compact-open') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe('会话还没有消息，没有可压缩的内容');
    expect(q('compact-unavailable')?.textContent).toBe('会话还没有消息，没有可压缩的内容');
    act(() => useChatStore.setState({ history: { s1: [{ id: 'm1', role: 'user', content: 'hi', createdAt: '2026-12-28T00:00:00Z' } as never] } }));
    expect((q('compact-open') as HTMLButtonElement).disabled).toBe(false);
    expect(q('compact-unavailable')).toBeNull();
  });

  it('shows a request the agent found nothing to compact in as settled, not as one to check', async () => {
    await open(true, null);
    const nothing = op({ revision: 3, status: 'succeeded', installation: 'skipped', fenced: true, startedAt: null });
    act(() => void useCompactionStore.getState().acceptState(record({ revision: 6, requestEnded: true, closed: true }, nothing)));
    expect(q('compaction-closed')?.textContent).toContain('没有可压缩的内容，上下文保持不变');
    expect(q('compaction-recover')).toBeNull();
    // A skip after a compaction that did start is the agent keeping its context.
    act(() => void useCompactionStore.getState().acceptState(record({ revision: 7, requestEnded: true, closed: true }, { ...nothing, revision: 4, startedAt: '2026-12-28T00:00:00Z' })));
    expect(q('compaction-closed')?.textContent).toContain('压缩已完成，智能体保留了原上下文');
  });

  it('says a compaction running past the retry hint may be retrying, and stops saying it once it ends', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    try {
      vi.setSystemTime(new Date('2026-12-28T06:00:00Z'));
      await open(true, null);
      const running = op({ operationId: 'auto1', mode: 'auto', runId: null, startedAt: '2026-12-28T06:00:00Z' });
      act(() => useCompactionStore.getState().applyOperation('s1', running));
      expect(q('compaction-indicator')?.textContent).toBe('智能体正在自动压缩上下文…');
      act(() => void vi.advanceTimersByTime(RETRY_HINT_MS + 1000));
      expect(q('compaction-retrying')?.textContent).toBe('已进行 21 秒，模型请求可能失败，智能体正在重试');
      act(() => useCompactionStore.getState().applyOperation('s1', { ...running, revision: 2, status: 'failed', fenced: true }));
      expect(q('compaction-retrying')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows why a record closed without a command', async () => {
    await open(true, null);
    act(() => q('compact-open')!.click());
    await act(async () => q('compact-submit')!.click());
    const id = ipc.socket().lastFrame().args.operation_id as string;
    await answer('chat_compact', { ok: true, result: record({ operationId: id, dispatched: false, closed: true, error: '压缩准备未完成，原生命令尚未派发' }) });
    expect(q('compaction-closed')?.textContent).toContain('压缩准备未完成，原生命令尚未派发');
  });

  it('settles an uncertain record: a refusal as its sentence, then finishing it as incomplete', async () => {
    await open(true, null);
    act(() => void useCompactionStore.getState().acceptState(record({ revision: 4 })));
    expect(q('compaction-recover')).toBeNull();
    await act(async () => q('compaction-stop')!.click());
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_stop', args: { session_id: 's1', project_path: '/p' } });
    await answer('chat_stop', { ok: false, error: 'RUN_SESSION_UNAVAILABLE' });
    expect(q('compaction-error')?.textContent).toBe('会话不存在或已归档');
    act(() => {
      useCompactionStore.getState().acceptState(record({ revision: 5, recoveryPending: true, error: '压缩执行或保存尚未确认，请核对原实例' }));
      useCompactionStore.getState().applyError({ operationId: 'op1', message: '压缩状态尚未确认，请核对原执行' });
    });
    expect(q('compaction-indicator')?.textContent).toContain('压缩执行或保存尚未确认，请核对原实例');
    expect(q('compaction-uncertain')?.textContent).toBe('压缩状态尚未确认，请核对原执行');
    await act(async () => q('compaction-recover')!.click());
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_compaction_recover', args: { operation_id: 'op1', revision: 5, finish_incomplete: false } });
    await answer('chat_compaction_recover', { ok: false, error: 'COMPACTION_STILL_RUNNING: 压缩请求仍在运行，请先停止或明确结束不完整恢复' });
    await answer('chat_compaction_maintenance_state', { ok: true, result: record({ revision: 5, recoveryPending: true, error: '压缩执行或保存尚未确认，请核对原实例' }) });
    expect(q('compaction-error')?.textContent).toBe('压缩请求仍在运行，请先停止或明确结束不完整恢复');
    await act(async () => q('compaction-finish')!.click());
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_compaction_recover', args: { finish_incomplete: true } });
    await answer('chat_compaction_recover', {
      ok: true,
      result: record({ revision: 7, closed: true, recoveryPending: false, error: '原压缩执行已结束，保留已确认的上下文证据' }),
    });
    expect(q('compaction-error')).toBeNull();
    expect(q('compaction-closed')?.textContent).toContain('原压缩执行已结束，保留已确认的上下文证据');
    await answer('chat_compaction_list', { ok: true, result: [] });
  });

  it('offers settling for an open record it found when it opened, and shows the agent compacting by itself', async () => {
    await open(true, record({ operationId: 'left', revision: 2 }));
    expect(q('compaction-recover')).not.toBeNull();
    act(() => useCompactionStore.setState(compaction0, true));
    t.render(<CompactionPanel sessionId="s2" projectPath="/p" />);
    act(() => useCompactionStore.getState().applyOperation('s2', op({ operationId: 'auto1', sessionId: 's2', mode: 'auto', runId: 'r1' })));
    expect(q('compaction-indicator')?.textContent).toBe('智能体正在自动压缩上下文…');
    await answer('chat_compaction_supported', { ok: true, result: false });
    await answer('chat_compaction_active', { ok: true, result: null });
    await answer('chat_compaction_list', { ok: true, result: [op({ operationId: 'auto1', sessionId: 's2', mode: 'auto', runId: 'r1' })] });
    expect(q('compaction-indicator')?.textContent).toBe('智能体正在自动压缩上下文…');
  });

  it('says a compaction of the turn that could not be saved, as a turn to check', () => {
    t.render(<RecoveryBanner sessionId="s1" />);
    act(() =>
      useChatStore.getState().applyAcp([
        { seq: 1, connectionId: 's1', instanceId: 3, type: 'content_delta', text: 'working' },
        { seq: 2, connectionId: 's1', instanceId: 3, type: 'error', error: 'RUN_CHECKPOINT_SAVE_FAILED: 压缩状态尚未持久确认，请保留当前会话并核对执行' },
      ]),
    );
    expect(q('recovery-banner')?.textContent).toContain('上一回合需要核对：压缩状态尚未持久确认，请保留当前会话并核对执行');
    expect(q('recovery-banner')?.textContent).not.toContain('RUN_CHECKPOINT_SAVE_FAILED');
  });
});
