// The call trace of each session the window has shown: the rows it holds (ascending seq), which
// stretches of the trace those rows cover completely, the row whose detail is open, and the
// degraded notice the recorder sent.
//
// Rows come from pages (`trace_list`, newest first, older ones on demand) and from the pushed
// `trace://event` rows, merged by seq. A page answers every row of the session below its
// `before_seq` down to its first row, so it is known complete over that stretch; the newest page
// is complete up to whatever comes next while the link is up. Stretches that do not meet leave a
// gap the view offers to fill (a jump to an old call loads the page that ends with its row).
// When the link drops the newest stretch ends at the last row held, and the newest page is read
// again once it is back.
//
// Receipts: after the newest page is merged the window tells the native side how far it holds
// the trace ("load_latest"), and again after a pushed "turn/end" row it did not hold yet
// ("terminal_event"). Failed loads are reported with their own phases; the native answer to a
// receipt or report is never waited for.
import { create } from 'zustand';
import { invoke, onConnectionChange, reportError } from '../ipc';
import { subscribe } from '../events/hub';
import { shownError } from '../chat/errors';
import { useProjectPanelStore } from './projectPanel';

export const TRACE_EVENT = 'trace://event';
export const TRACE_DEGRADED = 'trace://degraded';
export const TRACE_PAGE_LIMIT = 200;

export interface TraceEvent {
  seq: number;
  sessionId: string;
  runtimeInstanceId: string | number | null;
  sourceSeq: number | null;
  eventType: string;
  occurredAtMs: number;
  timeSource: string;
  turnId: string | null;
  turnNo: number | null;
  stepNo: number | null;
  callId: string | null;
  parentCallId: string | null;
  status: string | null;
  summary: Record<string, unknown>;
  payloadBytes: number;
  truncated: boolean;
}

export interface TraceContextValue {
  value: unknown;
  sourceSeq: number;
  scope: string;
}

export interface TraceDetail extends TraceEvent {
  payload?: unknown;
  effectiveContext?: {
    model?: TraceContextValue | null;
    endpointProtocol?: TraceContextValue | null;
    descriptor?: TraceContextValue | null;
  };
  previousPartialOutput?: { summary: TraceEvent; payload?: unknown };
}

/** A stretch of seqs over which every row of the session is held; `lo` -Infinity: from the start. */
export interface Coverage {
  lo: number;
  hi: number;
}

export interface DetailState {
  seq: number;
  loading: boolean;
  data?: TraceDetail;
  error?: string;
}

export interface SessionTrace {
  rows: TraceEvent[];
  /** Ascending, never touching; the last one ends at Infinity while the newest rows stream in. */
  coverage: Coverage[];
  loaded: boolean;
  loading: boolean;
  error?: string;
  degraded?: string;
  /** The row a jump asked for. */
  focus?: number;
  notice?: string;
  detail?: DetailState;
}

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** A row as the native side sends it; null for anything without a seq, session and type. */
export function readTraceEvent(v: unknown): TraceEvent | null {
  if (v === null || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const seq = num(o.seq);
  const sessionId = str(o.sessionId);
  const eventType = str(o.eventType);
  if (seq === null || sessionId === null || eventType === null) return null;
  const rid = o.runtimeInstanceId;
  return {
    seq,
    sessionId,
    runtimeInstanceId: typeof rid === 'string' || typeof rid === 'number' ? rid : null,
    sourceSeq: num(o.sourceSeq),
    eventType,
    occurredAtMs: num(o.occurredAtMs) ?? 0,
    timeSource: str(o.timeSource) ?? '',
    turnId: str(o.turnId),
    turnNo: num(o.turnNo),
    stepNo: num(o.stepNo),
    callId: str(o.callId),
    parentCallId: str(o.parentCallId),
    status: str(o.status),
    summary: o.summary !== null && typeof o.summary === 'object' && !Array.isArray(o.summary) ? (o.summary as Record<string, unknown>) : {},
    payloadBytes: num(o.payloadBytes) ?? 0,
    truncated: o.truncated === true,
  };
}

function readPage(v: unknown): { events: TraceEvent[]; hasMoreBefore: boolean } {
  const o = (v ?? {}) as Record<string, unknown>;
  const events = Array.isArray(o.events) ? o.events.map(readTraceEvent).filter((e): e is TraceEvent => e !== null) : [];
  return { events, hasMoreBefore: o.hasMoreBefore === true };
}

/** Both row lists merged by seq; a row already held stays as it is. */
export function mergeRows(held: readonly TraceEvent[], more: readonly TraceEvent[]): TraceEvent[] {
  if (more.length === 0) return held as TraceEvent[];
  const sorted = [...more].sort((a, b) => a.seq - b.seq);
  if (held.length === 0 || sorted[0].seq > held[held.length - 1].seq) {
    const out = [...held];
    for (const e of sorted) if (out.length === 0 || e.seq > out[out.length - 1].seq) out.push(e);
    return out;
  }
  const out: TraceEvent[] = [];
  let i = 0;
  let j = 0;
  while (i < held.length || j < sorted.length) {
    const next = j >= sorted.length || (i < held.length && held[i].seq <= sorted[j].seq) ? held[i++] : sorted[j++];
    if (out.length > 0 && out[out.length - 1].seq === next.seq) continue;
    out.push(next);
  }
  return out;
}

/** Adds a complete stretch and joins the stretches that now meet. */
export function addCoverage(coverage: readonly Coverage[], add: Coverage): Coverage[] {
  const all = [...coverage, add].sort((a, b) => a.lo - b.lo);
  const out: Coverage[] = [];
  for (const c of all) {
    const last = out[out.length - 1];
    if (last && c.lo <= last.hi + 1) last.hi = Math.max(last.hi, c.hi);
    else out.push({ ...c });
  }
  return out;
}

/** What a page answered for `before` (null: the newest page) covers completely. */
export function pageCoverage(events: readonly TraceEvent[], hasMoreBefore: boolean, before: number | null): Coverage {
  const lo = hasMoreBefore && events.length > 0 ? events[0].seq : -Infinity;
  return { lo, hi: before === null ? Infinity : before - 1 };
}

/** Where the held rows may miss some: between the end of one stretch and the start of the next. */
export function traceGaps(t: Pick<SessionTrace, 'coverage'>): { after: number; before: number }[] {
  return t.coverage.slice(1).map((c, i) => ({ after: t.coverage[i].hi, before: c.lo }));
}

export function hasMoreBefore(t: Pick<SessionTrace, 'coverage'>): boolean {
  return t.coverage.length > 0 && t.coverage[0].lo !== -Infinity;
}

/** How deep each row sits under the calls that started it (a sub-agent's calls under their parent call). */
export function callDepths(rows: readonly TraceEvent[]): number[] {
  const parentOf = new Map<string, string>();
  for (const r of rows) if (r.callId && r.parentCallId && !parentOf.has(r.callId)) parentOf.set(r.callId, r.parentCallId);
  return rows.map((r) => {
    let depth = 0;
    const seen = new Set<string>();
    let parent = r.parentCallId ?? (r.callId ? parentOf.get(r.callId) : undefined);
    while (parent && !seen.has(parent) && depth < 16) {
      seen.add(parent);
      depth += 1;
      parent = parentOf.get(parent);
    }
    return depth;
  });
}

function lastSeq(rows: readonly TraceEvent[]): number {
  return rows.length > 0 ? rows[rows.length - 1].seq : 0;
}

function receipt(sessionId: string, rows: readonly TraceEvent[], origin: 'load_latest' | 'terminal_event', applied?: number): void {
  const args: Record<string, unknown> = { session_id: sessionId, last_seq: lastSeq(rows), event_count: rows.length, origin };
  if (applied !== undefined) args.applied_event_seq = applied;
  invoke('diagnostics_report_trace_projection', args).catch(() => undefined);
}

const EMPTY: SessionTrace = { rows: [], coverage: [], loaded: false, loading: false };

type TraceState = {
  bySession: Record<string, SessionTrace>;
  /** Reads the newest page (again) and merges it. */
  loadLatest: (sessionId: string) => Promise<void>;
  /** Reads the page before `beforeSeq` (default: the oldest row held). */
  loadEarlier: (sessionId: string, beforeSeq?: number) => Promise<void>;
  /** Merges a pushed row of a session the window shows. */
  push: (row: TraceEvent) => void;
  degrade: (sessionIds: string[], message: string) => void;
  openDetail: (sessionId: string, seq: number) => Promise<void>;
  closeDetail: (sessionId: string) => void;
  /** Shows the row of a tool call, reading the page that ends with it when it is not held. */
  locate: (sessionId: string, callId: string) => Promise<void>;
  /** The link dropped: the newest stretch ends at what is held. */
  disconnected: () => void;
  /** Subscribes to the pushed rows and notices; returns the unsubscribe. */
  start: () => () => void;
};

export const useTraceStore = create<TraceState>((set, get) => {
  const patch = (sessionId: string, fn: (t: SessionTrace) => Partial<SessionTrace>) =>
    set((s) => {
      const t = s.bySession[sessionId] ?? EMPTY;
      return { bySession: { ...s.bySession, [sessionId]: { ...t, ...fn(t) } } };
    });

  const readPageOf = async (sessionId: string, before: number | null, phase: string): Promise<boolean> => {
    try {
      const page = readPage(await invoke('trace_list', { session_id: sessionId, before_seq: before, limit: TRACE_PAGE_LIMIT }));
      patch(sessionId, (t) => ({
        rows: mergeRows(t.rows, page.events),
        coverage: addCoverage(t.coverage, pageCoverage(page.events, page.hasMoreBefore, before)),
        error: undefined,
      }));
      return true;
    } catch (e) {
      patch(sessionId, () => ({ error: shownError(e) }));
      reportError(phase, e, { session_id: sessionId });
      return false;
    }
  };

  return {
    bySession: {},

    loadLatest: async (sessionId) => {
      patch(sessionId, () => ({ loading: true }));
      const ok = await readPageOf(sessionId, null, 'trace_projection_load_latest');
      patch(sessionId, () => ({ loading: false, loaded: ok || (get().bySession[sessionId]?.loaded ?? false) }));
      if (ok) receipt(sessionId, get().bySession[sessionId]?.rows ?? [], 'load_latest');
    },

    loadEarlier: async (sessionId, beforeSeq) => {
      const t = get().bySession[sessionId];
      const before = beforeSeq ?? t?.coverage[0]?.lo;
      if (before === undefined || before === -Infinity || t?.loading) return;
      patch(sessionId, () => ({ loading: true }));
      await readPageOf(sessionId, before, 'trace_projection_load_earlier');
      patch(sessionId, () => ({ loading: false }));
    },

    push: (row) => {
      const t = get().bySession[row.sessionId];
      // Only sessions the window shows keep rows; the newest page brings the rest when one opens.
      if (!t) return;
      const held = t.rows.some((r) => r.seq === row.seq);
      if (held) return;
      const last = t.coverage[t.coverage.length - 1];
      patch(row.sessionId, (cur) => ({
        rows: mergeRows(cur.rows, [row]),
        // A row pushed while the newest stretch is open belongs to it; another stands alone.
        coverage: last && last.hi === Infinity ? cur.coverage : addCoverage(cur.coverage, { lo: row.seq, hi: row.seq }),
      }));
      if (row.eventType === 'turn/end') receipt(row.sessionId, get().bySession[row.sessionId]?.rows ?? [], 'terminal_event', row.seq);
    },

    degrade: (sessionIds, message) => {
      for (const id of sessionIds) patch(id, () => ({ degraded: message }));
    },

    openDetail: async (sessionId, seq) => {
      patch(sessionId, () => ({ detail: { seq, loading: true } }));
      const settle = (d: DetailState) => {
        if (get().bySession[sessionId]?.detail?.seq === seq) patch(sessionId, () => ({ detail: d }));
      };
      try {
        const data = await invoke<TraceDetail>('trace_get_detail', { session_id: sessionId, seq });
        settle({ seq, loading: false, data });
      } catch (e) {
        settle({ seq, loading: false, error: shownError(e) });
        reportError('trace_projection_load_detail', e, { session_id: sessionId });
      }
    },

    closeDetail: (sessionId) => patch(sessionId, () => ({ detail: undefined })),

    locate: async (sessionId, callId) => {
      patch(sessionId, () => ({ notice: undefined }));
      if (!get().bySession[sessionId]?.loaded) await get().loadLatest(sessionId);
      let seq: number | null = null;
      try {
        const found = await invoke<{ seq: number } | null>('trace_locate_call', { session_id: sessionId, call_id: callId });
        seq = num(found?.seq);
      } catch (e) {
        patch(sessionId, () => ({ notice: shownError(e) }));
        return;
      }
      if (seq === null) {
        patch(sessionId, () => ({ notice: '未找到这次调用的轨迹记录' }));
        return;
      }
      const target = seq;
      if (!get().bySession[sessionId]?.rows.some((r) => r.seq === target)) {
        if (!(await readPageOf(sessionId, target + 1, 'trace_projection_load_earlier'))) return;
      }
      patch(sessionId, () => ({ focus: target }));
      await get().openDetail(sessionId, target);
    },

    disconnected: () =>
      set((s) => {
        const bySession: Record<string, SessionTrace> = {};
        for (const [id, t] of Object.entries(s.bySession)) {
          const coverage = t.coverage.map((c) => (c.hi === Infinity ? { ...c, hi: lastSeq(t.rows) } : c));
          bySession[id] = { ...t, coverage };
        }
        return { bySession };
      }),

    start: () => {
      const stops: (() => void)[] = [];
      let wasConnected = false;
      void subscribe(TRACE_EVENT, (payload) => {
        const row = readTraceEvent(payload);
        if (row) get().push(row);
      }).then((u) => stops.push(u));
      void subscribe<{ sessionIds?: unknown; message?: unknown }>(TRACE_DEGRADED, (p) => {
        const ids = Array.isArray(p?.sessionIds) ? p.sessionIds.filter((x): x is string => typeof x === 'string') : [];
        if (ids.length > 0 && typeof p.message === 'string') get().degrade(ids, p.message);
      }).then((u) => stops.push(u));
      stops.push(
        onConnectionChange((connected) => {
          if (!connected && wasConnected) get().disconnected();
          if (connected && !wasConnected) {
            for (const [id, t] of Object.entries(get().bySession)) if (t.loaded) void get().loadLatest(id);
          }
          wasConnected = connected;
        }),
      );
      return () => stops.splice(0).forEach((u) => u());
    },
  };
});

/** Opens the trace tab on the row of a tool call. */
export function showCallInTrace(sessionId: string, callId: string): void {
  useProjectPanelStore.getState().setTab('trace');
  void useTraceStore.getState().locate(sessionId, callId);
}
