import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { addCoverage, callDepths, hasMoreBefore, mergeRows, pageCoverage, readTraceEvent, traceGaps, TRACE_DEGRADED, TRACE_EVENT, useTraceStore, type TraceEvent } from './trace';

function row(seq: number, more: Partial<TraceEvent> = {}): TraceEvent {
  return {
    seq,
    sessionId: 's1',
    runtimeInstanceId: null,
    sourceSeq: null,
    eventType: 'tool/call',
    occurredAtMs: 1_700_000_000_000 + seq,
    timeSource: 'native_observed',
    turnId: null,
    turnNo: null,
    stepNo: null,
    callId: null,
    parentCallId: null,
    status: null,
    summary: {},
    payloadBytes: 0,
    truncated: false,
    ...more,
  };
}

const seqs = (rows: readonly TraceEvent[]) => rows.map((r) => r.seq);

describe('trace rows merged by seq', () => {
  it('merges pages and pushed rows in seq order, keeping a held row once', () => {
    const cases: [number[], number[], number[]][] = [
      [[], [3, 1, 2], [1, 2, 3]],
      [[1, 2], [3, 4], [1, 2, 3, 4]],
      [[5, 9], [1, 7, 9, 12], [1, 5, 7, 9, 12]],
      [[5, 9], [], [5, 9]],
      [[2], [2, 2], [2]],
    ];
    for (const [held, more, want] of cases) expect(seqs(mergeRows(held.map((s) => row(s)), more.map((s) => row(s)))), `${held} + ${more}`).toEqual(want);
    // The row already held is the one kept.
    const kept = mergeRows([row(4, { status: 'held' })], [row(4, { status: 'new' })]);
    expect(kept[0].status).toBe('held');
  });

  it('knows which stretches are complete and where rows may be missing', () => {
    // The newest page (200 rows from seq 801, more before), then the page that ends with a call at 300.
    let cov = addCoverage([], pageCoverage([row(801), row(1000)], true, null));
    expect(cov).toEqual([{ lo: 801, hi: Infinity }]);
    cov = addCoverage(cov, pageCoverage([row(101), row(300)], true, 301));
    expect(traceGaps({ coverage: cov })).toEqual([{ after: 300, before: 801 }]);
    expect(hasMoreBefore({ coverage: cov })).toBe(true);
    // Filling the gap from above joins the stretches.
    cov = addCoverage(cov, pageCoverage([row(301), row(800)], true, 801));
    expect(cov).toEqual([{ lo: 101, hi: Infinity }]);
    // A page without more before reaches the start.
    cov = addCoverage(cov, pageCoverage([row(1)], false, 101));
    expect(cov).toEqual([{ lo: -Infinity, hi: Infinity }]);
    expect(hasMoreBefore({ coverage: cov })).toBe(false);
    expect(pageCoverage([], false, null)).toEqual({ lo: -Infinity, hi: Infinity });
  });

  it('indents a sub-agent\'s rows under the call that started it', () => {
    const rows = [
      row(1, { callId: 'task', eventType: 'tool/call' }),
      row(2, { callId: 'read', parentCallId: 'task' }),
      // The result row of the inner call names no parent; its call does.
      row(3, { callId: 'read', eventType: 'tool/result' }),
      row(4, { callId: 'grep', parentCallId: 'read' }),
      row(5, { callId: 'task', eventType: 'tool/result' }),
      // A loop of parents ends.
      row(6, { callId: 'a', parentCallId: 'b' }),
      row(7, { callId: 'b', parentCallId: 'a' }),
    ];
    expect(callDepths(rows)).toEqual([0, 1, 1, 2, 0, 2, 2]);
  });

  it('reads rows as sent and drops what is not a row', () => {
    expect(readTraceEvent({ seq: 3, sessionId: 's', eventType: 'turn/end', summary: [1], truncated: 1 })).toMatchObject({ seq: 3, summary: {}, truncated: false, callId: null });
    for (const bad of [null, 'x', { seq: '3', sessionId: 's', eventType: 't' }, { seq: 3, eventType: 't' }, { seq: 3, sessionId: 's' }]) expect(readTraceEvent(bad)).toBeNull();
  });
});

describe('the trace view against the native side', () => {
  const ipc = useFakeIpc(() => useTraceStore.setState({ bySession: {} }));
  const frames = (cmd: string) => ipc.socket().frames().filter((f) => f.cmd === cmd);
  const answer = (cmd: string, reply: { ok: true; result: unknown } | { ok: false; error: string }) => {
    const f = frames(cmd).at(-1)!;
    ipc.socket().receive({ id: f.id, ...reply });
  };
  const event = (name: string, payload: unknown) => ipc.socket().receive({ event: name, payload });
  const page = (rows: TraceEvent[], more: boolean) => ({ events: rows, hasMoreBefore: more });

  it('loads the newest page, then sends the load_latest receipt of what it holds', async () => {
    const st = useTraceStore.getState();
    const done = st.loadLatest('s1');
    expect(frames('trace_list').at(-1)!.args).toEqual({ session_id: 's1', before_seq: null, limit: 200 });
    expect(frames('diagnostics_report_trace_projection')).toHaveLength(0);
    answer('trace_list', { ok: true, result: page([row(10), row(12)], true) });
    await done;
    expect(seqs(useTraceStore.getState().bySession.s1.rows)).toEqual([10, 12]);
    expect(frames('diagnostics_report_trace_projection').map((f) => f.args)).toEqual([{ session_id: 's1', last_seq: 12, event_count: 2, origin: 'load_latest' }]);

    // An older page on demand starts below the oldest row held.
    const earlier = useTraceStore.getState().loadEarlier('s1');
    expect(frames('trace_list').at(-1)!.args).toEqual({ session_id: 's1', before_seq: 10, limit: 200 });
    answer('trace_list', { ok: true, result: page([row(4)], false) });
    await earlier;
    expect(seqs(useTraceStore.getState().bySession.s1.rows)).toEqual([4, 10, 12]);
    expect(hasMoreBefore(useTraceStore.getState().bySession.s1)).toBe(false);
    // Loading earlier pages sends no receipt.
    expect(frames('diagnostics_report_trace_projection')).toHaveLength(1);
  });

  it('an empty trace is reported as last_seq 0 and no rows', async () => {
    const done = useTraceStore.getState().loadLatest('s1');
    answer('trace_list', { ok: true, result: page([], false) });
    await done;
    expect(frames('diagnostics_report_trace_projection').at(-1)!.args).toEqual({ session_id: 's1', last_seq: 0, event_count: 0, origin: 'load_latest' });
  });

  it('merges pushed rows of a shown session and sends terminal_event only for a turn end not yet held', async () => {
    const stop = useTraceStore.getState().start();
    try {
      // A session the window does not show keeps nothing.
      event(TRACE_EVENT, row(50, { sessionId: 'other', eventType: 'turn/end' }));
      await flush();
      expect(useTraceStore.getState().bySession.other).toBeUndefined();

      const done = useTraceStore.getState().loadLatest('s1');
      answer('trace_list', { ok: true, result: page([row(20), row(21, { eventType: 'turn/end' })], true) });
      await done;
      const receipts = () => frames('diagnostics_report_trace_projection').map((f) => f.args);
      expect(receipts()).toHaveLength(1);

      event(TRACE_EVENT, row(22, { eventType: 'tool/result' }));
      // Already held from the page: merged once, no receipt.
      event(TRACE_EVENT, row(21, { eventType: 'turn/end' }));
      event(TRACE_EVENT, row(23, { eventType: 'turn/end' }));
      await flush();
      expect(seqs(useTraceStore.getState().bySession.s1.rows)).toEqual([20, 21, 22, 23]);
      expect(receipts().slice(1)).toEqual([{ session_id: 's1', last_seq: 23, event_count: 4, origin: 'terminal_event', applied_event_seq: 23 }]);

      // A turn end arriving out of order is merged in place; last_seq stays the newest held.
      event(TRACE_EVENT, { ...row(19, { eventType: 'turn/end' }) });
      await flush();
      expect(receipts().at(-1)).toEqual({ session_id: 's1', last_seq: 23, event_count: 5, origin: 'terminal_event', applied_event_seq: 19 });

      event(TRACE_DEGRADED, { sessionIds: ['s1', 's2'], message: '调用轨迹记录中断，部分事件可能缺失' });
      event(TRACE_DEGRADED, { sessionIds: [], message: '恢复状态已保存，调用轨迹收尾记录暂未更新' });
      await flush();
      expect(useTraceStore.getState().bySession.s1.degraded).toBe('调用轨迹记录中断，部分事件可能缺失');
      expect(useTraceStore.getState().bySession.s2.degraded).toBe('调用轨迹记录中断，部分事件可能缺失');
    } finally {
      stop();
    }
  });

  it('reports failed loads with their phases and the session id, and sends no receipt', async () => {
    const reports = () => frames('diagnostics_report_error').map((f) => f.args);
    const latest = useTraceStore.getState().loadLatest('s1');
    answer('trace_list', { ok: false, error: 'database is not open' });
    await latest;
    await flush();
    expect(useTraceStore.getState().bySession.s1.error).toBe('database is not open');
    // The wrapper's own report of the call, then the trace view's.
    expect(reports().map((r) => [r.phase, r.context])).toEqual([
      ['trace_list', { session_id: 's1' }],
      ['trace_projection_load_latest', { session_id: 's1' }],
    ]);
    expect(frames('diagnostics_report_trace_projection')).toHaveLength(0);

    useTraceStore.setState({ bySession: { s1: { rows: [row(30)], coverage: [{ lo: 30, hi: Infinity }], loaded: true, loading: false } } });
    const earlier = useTraceStore.getState().loadEarlier('s1');
    answer('trace_list', { ok: false, error: 'boom' });
    await earlier;
    const detail = useTraceStore.getState().openDetail('s1', 99);
    answer('trace_get_detail', { ok: false, error: '调用轨迹详情不存在' });
    await detail;
    await flush();
    expect(reports().slice(2).map((r) => r.phase)).toEqual(['trace_list', 'trace_projection_load_earlier', 'trace_get_detail', 'trace_projection_load_detail']);
    expect(useTraceStore.getState().bySession.s1.detail).toEqual({ seq: 99, loading: false, error: '调用轨迹详情不存在' });
  });

  it('a jump to a call not held reads the page that ends with its row and opens its detail', async () => {
    useTraceStore.setState({ bySession: { s1: { rows: [row(900), row(901)], coverage: [{ lo: 900, hi: Infinity }], loaded: true, loading: false } } });
    const jump = useTraceStore.getState().locate('s1', 'call-7');
    expect(frames('trace_locate_call').at(-1)!.args).toEqual({ session_id: 's1', call_id: 'call-7' });
    answer('trace_locate_call', { ok: true, result: { seq: 300 } });
    await flush();
    expect(frames('trace_list').at(-1)!.args).toEqual({ session_id: 's1', before_seq: 301, limit: 200 });
    answer('trace_list', { ok: true, result: page([row(299), row(300, { callId: 'call-7', status: 'failed' })], true) });
    await flush();
    expect(frames('trace_get_detail').at(-1)!.args).toEqual({ session_id: 's1', seq: 300 });
    answer('trace_get_detail', { ok: true, result: { ...row(300), payload: { x: 1 } } });
    await jump;
    const t = useTraceStore.getState().bySession.s1;
    expect(t.focus).toBe(300);
    expect(seqs(t.rows)).toEqual([299, 300, 900, 901]);
    expect(traceGaps(t)).toEqual([{ after: 300, before: 900 }]);
    expect(t.detail?.data?.payload).toEqual({ x: 1 });

    // A call without a row says so, and reads no page.
    const listed = frames('trace_list').length;
    const none = useTraceStore.getState().locate('s1', 'nope');
    answer('trace_locate_call', { ok: true, result: null });
    await none;
    expect(frames('trace_list')).toHaveLength(listed);
    expect(useTraceStore.getState().bySession.s1.notice).toBe('未找到这次调用的轨迹记录');
  });

  it('after the link drops, the newest stretch ends at what is held and the newest page is read again', async () => {
    const stop = useTraceStore.getState().start();
    try {
      const done = useTraceStore.getState().loadLatest('s1');
      answer('trace_list', { ok: true, result: page([row(5)], false) });
      await done;
      ipc.socket().drop();
      expect(useTraceStore.getState().bySession.s1.coverage).toEqual([{ lo: -Infinity, hi: 5 }]);
    } finally {
      stop();
    }
  });
});
