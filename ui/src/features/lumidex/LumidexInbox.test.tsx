import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { type LumidexInteraction } from './lumidexInbox';
import { LumidexInboxList, type InboxListProps } from './LumidexInbox';

const base: LumidexInteraction = {
  interactionId: 'a',
  projectId: 'p',
  workItemTitle: '修复登录',
  kind: 'confirm',
  status: 'open',
  question: '可以合并吗？',
  reasonCode: '',
  canCancel: true,
  deepLinkPath: '/hi/a',
  createdAt: '',
  updatedAt: '',
};

describe('the to-do inbox', () => {
  it('shows each to-do with open and, where allowed, cancel, under the status line', () => {
    const props: InboxListProps = {
      items: [base, { ...base, interactionId: 'b', canCancel: false, question: '请补充说明' }],
      status: { connected: false, mode: 'polling', error: 'push_eof' },
      cancelling: null,
      cancelError: null,
      onOpen: () => undefined,
      onCancel: () => undefined,
    };
    const html = renderToStaticMarkup(<LumidexInboxList {...props} />);
    expect(html).toContain('推送连接失败，正在重试');
    expect(html).toContain('可以合并吗？');
    expect(html).toContain('修复登录 · confirm · open');
    expect(html.match(/在平台中打开/g)).toHaveLength(2);
    expect(html.match(/data-testid="lumidex-todo-cancel"/g)).toHaveLength(1);
    expect(renderToStaticMarkup(<LumidexInboxList {...props} items={[]} status={null} />)).toContain('没有待办');
  });
});
