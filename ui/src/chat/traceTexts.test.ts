import { describe, expect, it } from 'vitest';
import { readableError, readablePayload, refusedCalls, rowStatus, shownToolTitle, traceEventType, traceReason, traceStatus } from './traceTexts';
import { rowLabel } from '../views/project/TraceTab';
import type { TraceEvent } from '../store/trace';

const row = (summary: Record<string, unknown>): TraceEvent => ({
  seq: 1, sessionId: 's', runtimeInstanceId: null, sourceSeq: null, eventType: 'turn/end', occurredAtMs: 0, timeSource: 'native', turnId: null,
  turnNo: null, stepNo: null, callId: null, parentCallId: null, status: null, summary, payloadBytes: 0, truncated: false,
});

describe('trace words', () => {
  it.each([
    [traceEventType('turn/end'), '回合结束'],
    [traceStatus('outcome_unknown'), '结果未知'],
    [traceReason('corvane_restart'), '应用重启，回合未正常结束'],
    [traceReason('durable_run_recovery'), '由已保存的执行记录恢复收尾'],
    [traceReason('legacy'), '旧版记录'],
    [traceReason('endturn'), '回合完成'],
  ])('%j reads %s', (w, text) => {
    expect(w).toEqual({ text });
  });

  it('keeps a value it has no word for, marked as code', () => {
    expect(traceStatus('brand_new')).toEqual({ text: 'brand_new', raw: 'brand_new' });
  });

  it('labels a row by its tool, its title in the page language, or its reason', () => {
    expect(rowLabel(row({ toolName: 'Write', title: 'Preparing file…' }))).toBe('Write · 正在准备文件…');
    expect(rowLabel(row({ reason: 'corvane_restart' }))).toBe('应用重启，回合未正常结束');
    expect(shownToolTitle('Write src/a.ts')).toBe('Write src/a.ts');
    expect(shownToolTitle('mcp__corvane__register_artifact')).toBe('登记成果');
    expect(shownToolTitle('mcp__other__register_artifact')).toBe('mcp__other__register_artifact');
  });
});

describe("the user's refusal in the trace", () => {
  const at = (eventType: string, callId: string | null, status: string | null, summary: Record<string, unknown> = {}): TraceEvent => ({ ...row(summary), eventType, callId, status });
  const rows = [
    at('permission', 'call-1', 'resolved', { decision: 'rejected' }),
    at('tool/result', 'call-1', 'failed'),
    at('permission', 'call-2', 'resolved'),
    at('tool/result', 'call-2', 'failed'),
  ];
  it.each([
    ['the refusing answer', rows[0], 'refused'],
    ['the call it turned down', rows[1], 'refused'],
    ['an allowed answer', rows[2], 'resolved'],
    ['a call that failed by itself', rows[3], 'failed'],
  ])('%s reads as %s', (_, r, status) => {
    expect(rowStatus(r, refusedCalls(rows))).toBe(status);
  });
  it('names the refusal in Chinese', () => {
    expect(traceStatus('refused')).toEqual({ text: '已拒绝' });
  });
});

describe("a row's error as one line", () => {
  it.each([
    ['text', 'Command failed', 'Command failed'],
    ['an error record', { code: -32603, message: 'Internal error' }, 'Internal error（-32603）'],
    ['other fields', { exitCode: 2, stderr: 'no such file' }, 'exitCode：2；stderr：no such file'],
  ])('%s', (_, err, shown) => {
    expect(readableError(err)).toBe(shown);
  });
});

describe('payloads for reading', () => {
  it.each([
    ['{"a":1,"b":[2]}', '{\n  "a": 1,\n  "b": [\n    2\n  ]\n}', true],
    [{ a: 1 }, '{\n  "a": 1\n}', true],
    ['[1, 2', '[1, 2', false],
    ['plain output', 'plain output', false],
    // An MCP tool's content blocks: the JSON text inside reads indented; plain text as it came.
    ['[{"type":"text","text":"{\\"files\\":2}"}]', '{\n  "files": 2\n}', true],
    [[{ type: 'text', text: 'echo: hi' }], 'echo: hi', false],
  ])('%j', (value, text, json) => {
    expect(readablePayload(value)).toEqual({ text, json });
  });
});
