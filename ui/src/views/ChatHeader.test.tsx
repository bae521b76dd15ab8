import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { ChatHeader } from './ChatHeader';
import { shownTitle } from '../chat/titles';
import type { SessionMeta } from '../chat/status';

const failed = (failure_code: string | null): SessionMeta => ({
  seqs: {},
  phases: {},
  measurements: {},
  startup: {
    session_id: 's',
    instance_id: 1,
    generation: 1,
    sequence: 1,
    status: { phase: 'failed', nodes: 0, entries: 0, metadata_reads: 0, failure_code },
  },
});

describe('the header of a session whose agent failed to start', () => {
  it.each([
    ['ACP_MODEL_CONFIRMATION_FAILED', '智能体启动失败：未能确认模型，请检查端点和模型设置后重试'],
    ['ACP_STARTUP_FAILED', '智能体启动失败，请重试'],
    [null, '智能体启动失败，请重试'],
  ])('%s reads as a sentence, the code on its details line', (code, sentence) => {
    const html = renderToStaticMarkup(<ChatHeader title="t" meta={failed(code)} />);
    const line = /<p class="startup"[^>]*>(.*?)<\/p>/.exec(html)?.[1] ?? '';
    expect(line).toBe(`${sentence}<span class="notice-detail"> ${code ?? 'ACP_STARTUP_FAILED'}</span>`);
  });
});

describe('a session title', () => {
  it.each([
    ['New Chat', '新会话'],
    ['重构登录', '重构登录'],
    ['New Chat 2', 'New Chat 2'],
  ])('%s shows as %s', (stored, shown) => {
    expect(shownTitle(stored)).toBe(shown);
  });
});

describe('the context meter', () => {
  const meta: SessionMeta = { seqs: {}, phases: {}, measurements: {}, usage: { used: 12000, size: 200000 } };
  const option = (contextWindow: number | null) => ({ endpointId: 'e', modelId: 'haiku', key: 'e\nhaiku', label: 'haiku', endpointName: 'e', contextWindow });
  it.each([
    ['the selected model window', option(100000), '上下文 12k/100k'],
    ['the agent report for a model of unknown window', option(null), '上下文 12k/200k'],
    ['the agent report without a picker', undefined, '上下文 12k/200k'],
  ])('shows %s', (_name, selected, text) => {
    const picker = selected ? { options: [selected], selected, onChoose: () => undefined } : undefined;
    const html = renderToStaticMarkup(<ChatHeader title="t" meta={meta} picker={picker} />);
    expect(/data-testid="usage"[^>]*>([^<]*)</.exec(html)?.[1]).toBe(text);
  });
});
