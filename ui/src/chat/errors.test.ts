import { describe, expect, it } from 'vitest';
import { errorCode, errorDetail, errorParts, shownError } from './errors';

describe('error texts', () => {
  it.each([
    // text, message shown, outermost code, details line
    ['RUN_STALE: 执行记录已更新', '执行记录已更新', 'RUN_STALE', 'RUN_STALE'],
    [
      'RUN_NOT_SENT: QUEUE_INPUT_ACK_UNSUPPORTED: 智能体不支持确认排队输入',
      '智能体不支持确认排队输入',
      'RUN_NOT_SENT',
      'RUN_NOT_SENT · QUEUE_INPUT_ACK_UNSUPPORTED',
    ],
    ['ACP_STARTUP_FAILED: MODEL_CONFIRMATION_FAILED: model confirmation did not complete', 'model confirmation did not complete', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED · MODEL_CONFIRMATION_FAILED'],
    ['SESSION_NOT_FOUND', 'SESSION_NOT_FOUND', 'SESSION_NOT_FOUND', null],
    // A chain ending in a bare code has no sentence: the inner code is what is left to show.
    ['RUN_NOT_SENT: QUEUE_PAUSED', 'QUEUE_PAUSED', 'RUN_NOT_SENT', 'RUN_NOT_SENT'],
    ['Connection closed unexpectedly', 'Connection closed unexpectedly', null, null],
    // Not a code: lower case, a trailing underscore, no blank after the colon.
    ['Error: boom', 'Error: boom', null, null],
    ['RUN_: 说明', 'RUN_: 说明', null, null],
    ['RUN_STALE:说明', 'RUN_STALE:说明', null, null],
    // The database's busy text, bare or under the codes of the layers it passed, is a sentence.
    ['database is locked', '数据库正忙，请稍后重试', null, null],
    ['RUN_NOT_SENT: database is locked', '数据库正忙，请稍后重试', 'RUN_NOT_SENT', 'RUN_NOT_SENT'],
    // The sentence keeps its own colons and lines.
    ['ACP_STARTUP_FAILED: 启动失败：原因\n\n--- Agent stderr\nx', '启动失败：原因\n\n--- Agent stderr\nx', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED'],
  ])('%j', (text, message, code, detail) => {
    expect(shownError(text)).toBe(message);
    expect(errorCode(text)).toBe(code);
    expect(errorDetail(text)).toBe(detail);
  });

  it('reads Error objects and other values', () => {
    expect(shownError(new Error('RUN_STALE: 执行记录已更新'))).toBe('执行记录已更新');
    expect(shownError(42)).toBe('42');
    expect(errorParts('A_B: C_D: 说明').codes).toEqual(['A_B', 'C_D']);
  });
});
