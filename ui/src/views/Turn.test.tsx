// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { TurnItem } from '../chat/turn';
import { TurnView } from './Turn';
import { useTestRoot } from '../test-root';

const page = useTestRoot();

const OVERLOADED = 'Internal error: API Error: 529 Overloaded: {"errorKind":"server_error"}';

describe("a turn's error", () => {
  const items: TurnItem[] = [
    { k: 'error', seq: 1, text: 'first' },
    { k: 'text', seq: 2, text: 'partial' } as TurnItem,
    { k: 'error', seq: 3, text: OVERLOADED },
  ];

  it('reads in Chinese with the agent text below, and offers 重试 on the last error only', () => {
    const retry = vi.fn();
    page.render(<TurnView items={items} onRetry={retry} />);
    const notes = [...page.host.querySelectorAll('[data-testid="turn-error"]')];
    expect(notes.map((n) => n.querySelector('[data-testid="turn-retry"]') !== null)).toEqual([false, true]);
    expect(notes[1].querySelector('p')!.textContent).toBe('模型 API 返回错误 529（服务过载），智能体重试后仍未成功，请稍后重试');
    expect(notes[1].querySelector('[data-testid="turn-error-detail"]')!.textContent).toBe('API Error: 529 Overloaded: {"errorKind":"server_error"}');
    act(() => (notes[1].querySelector('[data-testid="turn-retry"]') as HTMLButtonElement).click());
    expect(retry).toHaveBeenCalledTimes(1);
  });

  it('offers nothing without a way to retry', () => {
    page.render(<TurnView items={items} />);
    expect(page.host.querySelector('[data-testid="turn-retry"]')).toBeNull();
  });
});
