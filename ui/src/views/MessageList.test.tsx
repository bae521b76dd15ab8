// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { MessageList } from './MessageList';
import { useTestRoot } from '../test-root';
import { newTurn, type LiveTurn } from '../chat/turn';
import { newMessage } from '../chat/types';
import { useChatStore } from '../store/chat';

const chat0 = useChatStore.getState();

describe('a remote device turn in the message list', () => {
  const t = useTestRoot();
  const prompt = newMessage({ id: 'u1', sessionId: 's1', role: 'user', content: 'desktop prompt' });
  const failed = (remote: boolean): LiveTurn => ({
    ...newTurn(1, 0),
    done: true,
    stopReason: 'end_turn',
    items: [{ k: 'error', seq: 1, text: '模型请求失败' }],
    ...(remote ? { remote: true } : {}),
  });
  const shown = () => ({
    marks: t.host.querySelectorAll('[data-testid="turn-remote"]').length,
    retry: t.host.querySelector('[data-testid="turn-retry"]') !== null,
  });

  it.each([
    ["the window's own turn", false, { marks: 0, retry: true }],
    ["a paired device's turn", true, { marks: 1, retry: false }],
  ])('%s: marked as remote only when it is one, and "again" only for a prompt of this window', (_, remote, want) => {
    t.render(<MessageList sessionId="s1" messages={[prompt]} live={failed(remote)} onRetry={() => undefined} />);
    expect(shown()).toEqual(want);
  });

  it('keeps the mark once the finished turn took the live row\'s place', () => {
    const live: LiveTurn = { ...newTurn(1, 0), remote: true };
    t.render(<MessageList sessionId="s1" messages={[prompt]} live={live} />);
    expect(shown().marks).toBe(1);
    const kept = newMessage({ id: 'a1', sessionId: 's1', role: 'assistant', content: 'x', remote: true });
    act(() => useChatStore.setState({ finalise: { s1: { state: 'done', message: kept } } }));
    const actions = () => <button data-testid="hand-off">交给专家</button>;
    t.render(<MessageList sessionId="s1" messages={[prompt, kept]} actions={actions} />);
    expect(t.host.querySelector('[data-testid="message"][data-remote="true"] [data-testid="turn-remote"]')?.textContent).toBe('远程');
    // A hand-off takes a stored message.
    expect(t.host.querySelector('[data-remote="true"] [data-testid="hand-off"]')).toBeNull();
    act(() => useChatStore.setState(chat0, true));
  });
});

describe('an input sent into a running turn in the message list', () => {
  const t = useTestRoot();
  const prompt = newMessage({ id: 'u1', sessionId: 's1', role: 'user', content: 'first question' });
  const steer = newMessage({ id: 'in2', sessionId: 's1', role: 'user', content: '改用增量构建' });

  it('stands inside the running turn, between the text before it and its answer', () => {
    act(() => useChatStore.setState({ history: { s1: [prompt, steer] } }));
    const live: LiveTurn = {
      ...newTurn(1, 0),
      items: [
        { k: 'text', seq: 1, text: 'Before.', leg: 'l1' },
        { k: 'text', seq: 2, text: 'After.', leg: 'l2' },
      ],
      steers: [{ inputId: 'in2', legId: 'l2' }],
    };
    t.render(<MessageList sessionId="s1" messages={[prompt, steer]} live={live} />);
    const turn = t.host.querySelector('[data-testid="live-turn"] .turn')!;
    expect([...turn.children].map((n) => (n.matches('[data-testid="steer-message"]') ? `steer:${n.querySelector('.user-text')?.textContent}` : n.textContent?.trim()))).toEqual([
      'Before.',
      'steer:改用增量构建',
      'After.',
    ]);
    act(() => useChatStore.setState(chat0, true));
  });
});
