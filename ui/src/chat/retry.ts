// What the window says of the agent's retry of a failed model call. The installed agent names
// the attempt, the kind of failure ("service", "limit", "connection") and, when a call got no
// answer at all, how long it waited and how long the next attempt waits; an agent of the older
// form names the failed call's status and the delay before the next attempt instead.
import type { SessionMeta } from './status';

export type ApiRetry = NonNullable<SessionMeta['apiRetry']>;

const CAUSE_TEXT: Record<string, string> = {
  service: '模型服务暂时不可用（过载或出错）',
  limit: '模型 API 限流',
  connection: '与模型服务的连接中断',
};

const seconds = (ms: number) => Math.max(1, Math.round(ms / 1000));

export function retryText(r: ApiRetry): string {
  const count = `${r.attempt}/${r.maxRetries}`;
  if (r.retryDelayMs !== null && r.retryDelayMs !== undefined)
    return `模型 API 调用失败（${r.errorStatus ?? '—'}），${Math.round(r.retryDelayMs / 1000)} 秒后第 ${count} 次重试`;
  const what = (r.cause && CAUSE_TEXT[r.cause]) || '模型 API 调用失败';
  const action = r.cause === 'connection' ? '重新连接' : '重试';
  const wait =
    r.waitedMs !== undefined && r.waitMs !== undefined
      ? `：已 ${seconds(r.waitedMs)} 秒没有响应，本次最多等待 ${seconds(r.waitMs)} 秒`
      : '';
  return `${what}，智能体正在第 ${count} 次${action}${wait}`;
}
