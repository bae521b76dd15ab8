import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { ReloadSummaryPanel, readSummary, summaryText } from './ReloadSummary';

describe('reload summary', () => {
  it('reads the native answer and refuses other shapes', () => {
    expect(readSummary({ desiredGeneration: 3, appliedGeneration: 2, status: 'degraded', lastError: 'x' })).toEqual({
      desiredGeneration: 3,
      appliedGeneration: 2,
      status: 'degraded',
      lastError: 'x',
    });
    expect(readSummary({ desiredGeneration: -1, appliedGeneration: 0, status: 'applied' })).toBeNull();
    expect(readSummary({ desiredGeneration: 1, appliedGeneration: 0 })).toBeNull();
    expect(readSummary(null)).toBeNull();
  });

  it.each([
    ['applied', null, '所有会话已使用最新配置'],
    ['pending', null, '正在更新会话配置…'],
    ['reloading', null, '正在更新会话配置…'],
    ['degraded', '部分会话配置更新失败，请在对应会话重试', '部分会话配置更新失败，请在对应会话重试'],
    ['degraded', null, '部分会话配置更新失败，请在对应会话重试'],
  ])('status %s shows its text', (status, lastError, text) => {
    expect(summaryText({ desiredGeneration: 1, appliedGeneration: 0, status, lastError })).toBe(text);
  });

  it('marks a degraded status as an alert', () => {
    const html = renderToStaticMarkup(
      <ReloadSummaryPanel
        summary={{ desiredGeneration: 2, appliedGeneration: 1, status: 'degraded', lastError: '部分会话配置更新失败，请在对应会话重试' }}
      />,
    );
    expect(html).toContain('role="alert"');
    expect(html).toContain('data-status="degraded"');
    expect(renderToStaticMarkup(<ReloadSummaryPanel summary={null} />)).toBe('');
  });
});
