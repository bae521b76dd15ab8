// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { usePermissionKeys } from './PermissionCard';
import { ToolCard } from './ToolCard';
import { useTestRoot } from '../test-root';
import { usePermissionsStore } from '../store/permissions';
import type { AcpEnvelope } from '../chat/types';

const card: AcpEnvelope = {
  seq: 1,
  connectionId: 's1',
  instanceId: 1,
  type: 'permission_request',
  requestId: 'r1',
  toolCall: { toolCallId: 'call-1', title: 'Write a.txt', kind: 'edit' },
  options: [
    { optionId: 'allow-once', name: 'Yes', kind: 'allow_once' },
    { optionId: 'allow-with-updates', name: 'Yes, allow all edits during this session', kind: 'allow_always' },
    { optionId: 'reject', name: 'No', kind: 'reject_once' },
  ],
};

function Page() {
  usePermissionKeys('s1');
  return (
    <>
      <div className="composer">
        <textarea data-testid="composer-input" />
      </div>
      <input data-testid="search" />
    </>
  );
}

describe('the keys of a waiting card', () => {
  const t = useTestRoot();

  it('takes 1…n from the composer and the page, never from another field or past its options', () => {
    const sent: string[] = [];
    usePermissionsStore.setState({
      requests: {},
      resolved: [],
      respond: async (_id, option) => {
        sent.push(option);
      },
    });
    usePermissionsStore.getState().apply(card, false);
    t.render(<Page />);
    const press = (el: Element, key: string) => {
      const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
      act(() => void el.dispatchEvent(e));
      return e.defaultPrevented;
    };
    const composer = t.host.querySelector('textarea')!;
    const search = t.host.querySelector('input')!;
    const cases: { name: string; el: Element; key: string; taken: boolean; sends?: string }[] = [
      { name: 'a digit in the composer', el: composer, key: '1', taken: true, sends: 'allow-once' },
      { name: 'the third option from the page', el: document.body, key: '3', taken: true, sends: 'reject' },
      // Neither an answer nor typed: a digit in the composer belongs to the waiting card.
      { name: 'a digit past the options', el: composer, key: '4', taken: true },
      { name: 'a letter', el: composer, key: 'a', taken: false },
      { name: 'a digit in another field', el: search, key: '2', taken: false },
    ];
    for (const c of cases) {
      const before = sent.length;
      expect(press(c.el, c.key), c.name).toBe(c.taken);
      expect(sent.slice(before), c.name).toEqual(c.sends ? [c.sends] : []);
    }
  });
});

describe('a refused tool', () => {
  const t = useTestRoot();

  it('reads 已拒绝 once the user refused it, 失败 otherwise', () => {
    const tool = { k: 'tool' as const, seq: 1, id: 'call-1', name: 'write', exact: 'Write', title: 'Write a.txt', status: 'failed' as const, startedAt: 1, endedAt: 2 };
    usePermissionsStore.setState({ refusedTools: {} });
    t.render(<ToolCard tool={tool} />);
    const status = () => t.host.querySelector('[data-testid="tool-status"]')!.textContent;
    expect(status()).toBe('失败');
    act(() => usePermissionsStore.setState({ refusedTools: { 'call-1': true } }));
    expect(status()).toBe('已拒绝');
    t.render(<ToolCard tool={{ ...tool, status: 'completed' }} />);
    expect(status()).toBe('已完成');
  });
});
