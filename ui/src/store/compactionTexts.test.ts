// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { compactionInstructions, compactionMarkers, localTime, tokensText, useCompactionStore, type CompactionOperation } from './compaction';
import { commandsOf, flush, useFakeIpc } from '../test-socket';

const initial = useCompactionStore.getState();

const op = (o: Partial<CompactionOperation>): CompactionOperation => ({
  operationId: 'op', sessionId: 's', instanceId: '1', runId: null, generation: 1, sourceSequence: 1, revision: 1, mode: 'manual', status: 'succeeded',
  installation: 'installed', startedAt: null, observedAt: '2026-01-02T03:04:05.000Z', beforeTokens: null, afterTokens: null, fenced: true, protocolAnomaly: false,
  ...o,
});

describe('compaction history texts', () => {
  it('shows the local time to the second', () => {
    const d = new Date('2026-01-02T03:04:05.000Z');
    const two = (n: number) => String(n).padStart(2, '0');
    expect(localTime(d.toISOString())).toBe(`${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`);
    expect(localTime('not a time')).toBe('not a time');
    expect(localTime(null)).toBe('');
  });

  it.each([
    [op({ beforeTokens: 123456, afterTokens: 2100 }), '压缩前 123,456 词元 → 压缩后 2,100 词元'],
    [op({ beforeTokens: 900, afterTokens: null }), '压缩前 900 词元 → 压缩后 未知'],
    [op({}), null],
  ])('figures %#', (o, text) => {
    expect(tokensText(o)).toBe(text);
  });

  it('places a compaction before the first message after it, or at the end', () => {
    const messages = [{ createdAt: '2026-01-02T03:00:00Z' }, { createdAt: '2026-01-02T03:10:00Z' }];
    const history = [
      op({ operationId: 'a', startedAt: '2026-01-02T03:05:00Z' }),
      op({ operationId: 'b', observedAt: '2026-01-02T04:00:00Z' }),
      op({ operationId: 'running', fenced: false }),
    ];
    const m = compactionMarkers(messages, history);
    expect([...m].map(([i, ops]) => [i, ops.map((o) => o.operationId)])).toEqual([
      [1, ['a']],
      [2, ['b']],
    ]);
  });
});

describe('the instructions of a manual compaction', () => {
  const ipc = useFakeIpc(() => {
    localStorage.clear();
    useCompactionStore.setState(initial, true);
  });
  const { frames } = commandsOf(ipc);

  it('are kept under the operation id the request was sent with', async () => {
    void useCompactionStore.getState().compact('s', '/p', '  保留接口列表  ');
    await flush();
    const id = frames('chat_compact')[0].args.operation_id as string;
    expect(compactionInstructions(id)).toBe('保留接口列表');
    expect(compactionInstructions('other')).toBeUndefined();
  });

  it('keep nothing for a request without instructions', async () => {
    void useCompactionStore.getState().compact('s', '/p', '   ');
    await flush();
    expect(compactionInstructions(frames('chat_compact')[0].args.operation_id as string)).toBeUndefined();
  });
});
