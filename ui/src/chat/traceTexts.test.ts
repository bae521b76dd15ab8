import { describe, expect, it } from 'vitest';
import { readablePayload, shownToolTitle, traceEventType, traceReason, traceStatus } from './traceTexts';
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
