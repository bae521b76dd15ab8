import { describe, expect, it } from 'vitest';
import { retryText, type ApiRetry } from './retry';

const retry = (r: Partial<ApiRetry>): ApiRetry => ({ attempt: 1, maxRetries: 2, retryDelayMs: null, errorStatus: null, ...r });

describe('retryText', () => {
  it.each([
    // The installed agent's warnings: the attempt and the kind of failure.
    [retry({ cause: 'service' }), '模型服务暂时不可用（过载或出错），智能体正在第 1/2 次重试'],
    [retry({ attempt: 2, cause: 'limit' }), '模型 API 限流，智能体正在第 2/2 次重试'],
    [retry({ cause: 'connection', maxRetries: 10 }), '与模型服务的连接中断，智能体正在第 1/10 次重新连接'],
    // A call that got no answer: how long it waited, and how long the next one waits.
    [retry({ cause: 'service', waitedMs: 60000, waitMs: 120000 }), '模型服务暂时不可用（过载或出错），智能体正在第 1/2 次重试：已 60 秒没有响应，本次最多等待 120 秒'],
    // A kind the window does not know reads as a failed call.
    [retry({ cause: 'unknown' }), '模型 API 调用失败，智能体正在第 1/2 次重试'],
    // The older form: the status and the delay.
    [retry({ attempt: 2, maxRetries: 3, retryDelayMs: 1500, errorStatus: 529 }), '模型 API 调用失败（529），2 秒后第 2/3 次重试'],
    [retry({ retryDelayMs: 0 }), '模型 API 调用失败（—），0 秒后第 1/2 次重试'],
  ])('%j', (r, text) => {
    expect(retryText(r)).toBe(text);
  });
});
