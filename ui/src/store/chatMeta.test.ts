import { describe, expect, it } from 'vitest';
import type { AcpEnvelope } from '../chat/types';
import { applyMeta } from './chatMeta';
import { emptyMeta } from './chatState';

const env = (seq: number, type: string, fields: Record<string, unknown>): AcpEnvelope =>
  ({ seq, connectionId: 's1', instanceId: 1, type, ...fields }) as AcpEnvelope;

describe('the retry status', () => {
  it('holds the latest retry of the turn, and none once the next turn starts', () => {
    const first = { attempt: 1, maxRetries: 2, retryDelayMs: null, errorStatus: null, cause: 'service' };
    const second = { ...first, attempt: 2 };
    let meta = applyMeta(emptyMeta(), env(1, 'status_changed', { status: 'prompting' }));
    meta = applyMeta(meta, env(2, 'api_retry', { retry: first }));
    meta = applyMeta(meta, env(3, 'api_retry', { retry: second }));
    // A late report of an earlier attempt does not take the place of the latest.
    meta = applyMeta(meta, env(2, 'api_retry', { retry: first }));
    expect(meta.apiRetry).toEqual(second);
    meta = applyMeta(meta, env(4, 'status_changed', { status: 'prompting' }));
    expect(meta.apiRetry).toBeUndefined();
  });
});
