import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { QueueStripView } from './QueueStrip';
import type { QueuedInput, QueueSnapshot } from '../store/queue';

const input = (id: string, over: Partial<QueuedInput> = {}): QueuedInput => ({
  sequence: 1,
  revision: 0,
  status: 'pending',
  runId: null,
  dispatched: false,
  draft: { inputId: id, sessionId: 's1', content: `第一行 ${id}\n第二行`, blocks: null, config: { projectPath: '/p', endpointId: 'e', modelId: 'm', auto: false, fingerprint: 'f' } },
  createdAt: '2026-12-17 07:00:00',
  unsettled: true,
  reviewed: false,
  ...over,
});

function render(snapshot: QueueSnapshot | undefined, error?: string, underReview = false): string {
  return renderToStaticMarkup(
    <QueueStripView sessionId="s1" snapshot={snapshot} error={error} underReview={underReview} currentSelection={async () => null} />,
  );
}

const base: QueueSnapshot = { sessionId: 's1', revision: 4, paused: false, pauseReason: null, inputs: [] };

describe('QueueStrip', () => {
  it('shows nothing for an idle queue', () => {
    expect(render(undefined)).toBe('');
    expect(render({ ...base, inputs: [input('a', { status: 'cancelled', unsettled: false })] })).toBe('');
  });

  it.each<[string, Partial<QueuedInput>, string, string[], string[]]>([
    ['a pending input is edited or cancelled', {}, '待发送', ['queue-edit', 'queue-cancel'], ['queue-review']],
    ['one being sent offers nothing', { status: 'dispatching' }, '发送中', [], ['queue-edit', 'queue-cancel', 'queue-review']],
    ['one of unknown delivery is reviewed', { status: 'delivery_unknown' }, '需核对', ['queue-review'], ['queue-edit']],
    ['one never sent stays in view and is let go', { status: 'failed', unsettled: false }, '未发送', ['queue-cancel'], ['queue-edit', 'queue-review']],
  ])('%s', (_name, over, chip, present, absent) => {
    const html = render({ ...base, inputs: [input('a', over)] });
    expect(html).toContain('排队中（1）');
    expect(html).toContain(chip);
    // The row shows the first line; the whole text is its tooltip.
    expect(html).toMatch(/<span class="queue-text"[^>]*>第一行 a<\/span>/);
    for (const id of present) expect(html).toContain(`data-testid="${id}"`);
    for (const id of absent) expect(html).not.toContain(`data-testid="${id}"`);
  });

  it.each<[string, string | null, QueuedInput[], boolean]>([
    // The next send resumes such a queue by itself: there is nothing to go on with.
    ['a stop with nothing waiting', 'user', [], false],
    ['a stopped turn with nothing waiting', 'cancelled', [], false],
    ['a stop with settled inputs only', 'user', [input('a', { status: 'delivered', unsettled: false })], false],
    ['a stop with an input never sent', 'user', [input('a', { status: 'failed', unsettled: false })], true],
    ['a stop with a pending input', 'user', [input('a')], true],
  ])('paused by the user: %s', (_name, reason, inputs, shown) => {
    const html = render({ ...base, paused: true, pauseReason: reason, inputs });
    expect(html.includes('data-testid="queue-paused"')).toBe(shown);
  });

  it('shows a queue error even when nothing waits', () => {
    expect(render(base, '队列状态需要重新读取')).toContain('data-testid="queue-error"');
  });

  it.each<[string, string | null, QueuedInput[], string, string]>([
    ['a restart pause, even without inputs', 'restart', [], 'Corvane 重新启动', 'queue-resume'],
    ['the user pause', 'user', [input('a')], '已暂停', 'queue-resume'],
    ['a changed configuration with waiting inputs', 'configuration_changed', [input('a')], '配置已变更', 'queue-resume-current'],
    ['a changed configuration with nothing waiting', 'configuration_changed', [], '配置已变更', 'queue-resume'],
  ])('paused: %s', (_name, reason, inputs, text, button) => {
    const html = render({ ...base, paused: true, pauseReason: reason, inputs });
    expect(html).toContain('data-testid="queue-paused"');
    expect(html).toContain(text);
    expect(html).toContain(`data-testid="${button}"`);
    expect(html).not.toContain('data-testid="queue-pause"');
    if (button === 'queue-resume-current') expect(html).toContain('按当前配置继续');
  });
});

describe('a running queue that waits', () => {
  it.each<[string, QueueSnapshot, boolean, boolean]>([
    ['for a run under review', { ...base, inputs: [input('a')] }, true, true],
    ['for nothing', { ...base, inputs: [input('a')] }, false, false],
    ['with nothing to send', { ...base, inputs: [input('a', { status: 'failed', unsettled: false })] }, true, false],
    // A paused queue says why it is paused instead.
    ['paused', { ...base, paused: true, pauseReason: 'user', inputs: [input('a')] }, true, false],
  ])('%s', (_name, snapshot, underReview, shown) => {
    const html = render(snapshot, undefined, underReview);
    expect(html.includes('等待上一回合核对')).toBe(shown);
  });
});
