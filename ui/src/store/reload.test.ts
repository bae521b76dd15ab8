import { describe, expect, it } from 'vitest';
import { commandsOf, flush, useFakeIpc } from '../test-socket';
import { useChatStore } from './chat';
import { readReloadOnce, receiveReload, retryReload } from './reload';

const chatInitial = useChatStore.getState();
const state = (generation: number, status: string, error: string | null = null) => ({ generation, status, error });
const shown = (sid: string) => useChatStore.getState().meta[sid]?.reload;

describe('reload store', () => {
  const ipc = useFakeIpc(() => useChatStore.setState(chatInitial, true));
  const { frames, answer } = commandsOf(ipc);

  it('reads the state once when a session opens and asks nothing more', async () => {
    readReloadOnce('s1');
    await answer('chat_runtime_reload_status', { ok: true, result: state(2, 'waitingForTurn') });
    expect(shown('s1')).toEqual(state(2, 'waitingForTurn'));
    await new Promise((r) => setTimeout(r, 50));
    expect(frames('chat_runtime_reload_status')).toHaveLength(1);
  });

  // The session opens (its state is asked for), then these arrive in this order.
  it.each([
    ['a change pushed after the answer follows it', [['answer', 1, 'pending'], ['event', 1, 'switching']], state(1, 'switching')],
    ['an event that came in before the answer wins over it', [['event', 1, 'switching'], ['answer', 1, 'pending']], state(1, 'switching')],
    ['an older generation pushed late is dropped', [['answer', 3, 'failed'], ['event', 2, 'ready']], state(3, 'failed')],
    ['each pushed change is shown in turn', [['answer', 4, 'waitingForTurn'], ['event', 4, 'pending'], ['event', 4, 'switching'], ['event', 4, 'ready']], state(4, 'ready')],
  ] as const)('%s', async (_, steps, want) => {
    readReloadOnce('s2');
    for (const [kind, generation, status] of steps) {
      if (kind === 'event') receiveReload('s2', state(generation, status));
      else await answer('chat_runtime_reload_status', { ok: true, result: state(generation, status) });
    }
    await flush();
    expect(shown('s2')).toEqual(want);
  });

  it('a closed session drops the answer of its read', async () => {
    const stop = readReloadOnce('s3');
    stop();
    await answer('chat_runtime_reload_status', { ok: true, result: state(1, 'failed', 'x') });
    expect(shown('s3')).toBeUndefined();
  });

  it('a retry reads nothing back: the pushed change shows it', async () => {
    const done = retryReload('s4');
    await answer('chat_runtime_reload_retry', { ok: true, result: null });
    expect(await done).toBeNull();
    expect(frames('chat_runtime_reload_status')).toHaveLength(0);
    receiveReload('s4', state(5, 'pending'));
    expect(shown('s4')).toEqual(state(5, 'pending'));
  });

  it('a refused retry gives its error text', async () => {
    const done = retryReload('s5');
    await answer('chat_runtime_reload_retry', { ok: false, error: 'ACP_RELOAD_NOT_REQUIRED: 当前会话无待恢复配置' });
    expect(await done).toBe('当前会话无待恢复配置');
  });
});
