// The session's call trace in the side panel: its rows by seq (the newest page first, older
// ones on demand), a sub-agent's calls indented under their parent call, a row's detail with
// its payload and effective context, and the recorder's degraded notice. A tool card's jump
// lands here on the row of its call.
import { useEffect, useRef } from 'react';
import { callDepths, hasMoreBefore, traceGaps, useTraceStore, type SessionTrace, type TraceDetail, type TraceEvent } from '../../store/trace';
import { readableError, readablePayload, refusedCalls, rowStatus, shownToolTitle, traceEventType, traceReason, traceStatus, type Word } from '../../chat/traceTexts';
import './trace.css';
import { ErrorText } from '../ErrorText';

const EMPTY_ROWS: TraceEvent[] = [];

function clock(ms: number): string {
  if (!ms) return '';
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function text(v: unknown): string | undefined {
  return typeof v === 'string' && v !== '' ? v : undefined;
}

/** The one line a row shows: the tool and its title, or the event's own reason. */
export function rowLabel(e: TraceEvent): string {
  const s = e.summary;
  const tool = text(s.toolName);
  const title = text(s.title) && shownToolTitle(text(s.title)!);
  if (tool && title && title !== tool) return `${tool} · ${title}`;
  const reason = text(s.stopReason) ?? text(s.reason);
  return tool ?? title ?? (reason ? traceReason(reason).text : '');
}

/** The error context a failed tool's row carries, as one short text. */
export function rowError(e: TraceEvent): string | undefined {
  const err = e.summary.error;
  if (err === undefined || err === null) return e.summary.errorContextUnavailable === true ? '未取得错误上下文' : undefined;
  return readableError(err);
}

function Json({ value, testId, open = true }: { value: unknown; testId: string; open?: boolean }) {
  const shown = readablePayload(value);
  const pre = (
    <pre className="code trace-json" data-testid={testId}>
      {shown.text}
    </pre>
  );
  if (!shown.json) return pre;
  return (
    <details className="json-fold" open={open} data-testid={`${testId}-fold`}>
      <summary>数据（{shown.text.split('\n').length} 行）</summary>
      {pre}
    </details>
  );
}

/** A trace word: the page's own, or the value as it came, marked as code. */
function TraceWord({ w, className }: { w: Word; className: string }) {
  return w.raw !== undefined ? <code className={className}>{w.raw}</code> : <span className={className}>{w.text}</span>;
}

function ContextLine({ label, v }: { label: string; v: { value: unknown; sourceSeq: number; scope: string } | null | undefined }) {
  if (!v) return null;
  return (
    <div className="trace-context-line">
      <span className="trace-key">{label}</span>
      {typeof v.value === 'string' ? <code>{v.value}</code> : <Json value={v.value} testId="trace-context-value" open={false} />}
      <span className="trace-muted">
        #{v.sourceSeq} · {v.scope === 'runtime' ? '运行时' : '会话'}
      </span>
    </div>
  );
}

function Detail({ sessionId, trace }: { sessionId: string; trace: SessionTrace }) {
  const d = trace.detail;
  if (!d) return null;
  const data: TraceDetail | undefined = d.data;
  const ctx = data?.effectiveContext;
  return (
    <div className="trace-detail" data-testid="trace-detail" data-seq={d.seq} data-state={d.loading ? 'loading' : d.error ? 'error' : 'loaded'}>
      <div className="trace-detail-head">
        <span>
          记录 #{d.seq}
          {data ? ` · ${traceEventType(data.eventType).text}` : ''}
        </span>
        <button type="button" className="link-button" data-testid="trace-detail-close" onClick={() => useTraceStore.getState().closeDetail(sessionId)}>
          关闭
        </button>
      </div>
      {d.loading && <p className="trace-muted">正在读取详情…</p>}
      {d.error && (
        <p className="app-error" role="alert" data-testid="trace-detail-error">
          <ErrorText text={d.error} />
        </p>
      )}
      {data && (
        <>
          {(ctx?.model || ctx?.endpointProtocol || ctx?.descriptor) && (
            <section className="trace-section" data-testid="trace-detail-context">
              <h4>生效配置</h4>
              <ContextLine label="模型" v={ctx?.model} />
              <ContextLine label="接口协议" v={ctx?.endpointProtocol} />
              <ContextLine label="描述" v={ctx?.descriptor} />
            </section>
          )}
          <section className="trace-section">
            <h4>摘要</h4>
            <Json value={data.summary} testId="trace-detail-summary" />
          </section>
          <section className="trace-section">
            <h4>
              内容（{data.payloadBytes} 字节{data.truncated ? '，已截断' : ''}）
            </h4>
            {data.payload === undefined || data.payload === null ? <p className="trace-muted">无内容</p> : <Json value={data.payload} testId="trace-detail-payload" />}
          </section>
          {data.previousPartialOutput && (
            <section className="trace-section">
              <h4>上次中断时已收到的输出</h4>
              <Json value={data.previousPartialOutput.payload ?? data.previousPartialOutput.summary.summary} testId="trace-detail-partial" />
            </section>
          )}
        </>
      )}
    </div>
  );
}

function GapButton({ sessionId, before, disabled }: { sessionId: string; before: number; disabled: boolean }) {
  return (
    <li className="trace-gap">
      <button type="button" className="link-button" data-testid="trace-load-gap" data-before={before} disabled={disabled} onClick={() => void useTraceStore.getState().loadEarlier(sessionId, before)}>
        此处可能缺少记录，读取 #{before} 之前的记录
      </button>
    </li>
  );
}

export function TraceTab({ sessionId }: { projectPath: string; sessionId: string | null }) {
  const trace = useTraceStore((s) => (sessionId ? s.bySession[sessionId] : undefined));
  const focusRef = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (sessionId && !useTraceStore.getState().bySession[sessionId]?.loaded) void useTraceStore.getState().loadLatest(sessionId);
  }, [sessionId]);
  useEffect(() => {
    focusRef.current?.scrollIntoView({ block: 'center' });
    // Again once the detail opened below and filled: the list is shorter then.
  }, [trace?.focus, trace?.rows, trace?.detail?.seq, trace?.detail?.loading]);
  if (!sessionId) return <p className="project-empty">发送第一条消息后，这里显示本会话的调用轨迹。</p>;
  const rows = trace?.rows ?? EMPTY_ROWS;
  const depths = callDepths(rows);
  const refused = refusedCalls(rows);
  const gaps = trace ? traceGaps(trace) : [];
  const more = trace ? hasMoreBefore(trace) : false;
  const busy = trace?.loading ?? false;
  const open = trace?.detail?.seq;
  return (
    <div className="trace-tab" data-testid="trace-view" data-session={sessionId} data-loaded={trace?.loaded ?? false} data-count={rows.length}>
      {trace?.degraded && (
        <p className="banner banner--warn" role="alert" data-testid="trace-degraded">
          {trace.degraded}
        </p>
      )}
      {trace?.error && (
        <p className="app-error" role="alert" data-testid="trace-error">
          <ErrorText text={trace.error} />
        </p>
      )}
      {trace?.notice && (
        <p className="trace-muted trace-notice" data-testid="trace-notice">
          {trace.notice}
        </p>
      )}
      <div className="trace-list-wrap">
        {more && (
          <button type="button" className="link-button trace-earlier" data-testid="trace-load-earlier" disabled={busy} onClick={() => void useTraceStore.getState().loadEarlier(sessionId)}>
            {busy ? '正在读取…' : '读取更早的记录'}
          </button>
        )}
        {trace?.loaded && rows.length === 0 && <p className="project-empty">本会话还没有调用轨迹。</p>}
        {!trace?.loaded && busy && <p className="project-empty">正在读取调用轨迹…</p>}
        <ol className="trace-list">
          {rows.map((e, i) => {
            const status = rowStatus(e, refused);
            // The agent's account of a call the user refused is no error of the call.
            const err = status === 'refused' ? undefined : rowError(e);
            const gap = gaps.find((g) => g.after === e.seq);
            const focused = trace?.focus === e.seq;
            return (
              <FragmentRow key={e.seq} gap={gap ? <GapButton sessionId={sessionId} before={gap.before} disabled={busy} /> : null}>
                <li
                  ref={focused ? focusRef : undefined}
                  className={`trace-row${focused ? ' trace-row--focus' : ''}${open === e.seq ? ' trace-row--open' : ''}${status === 'failed' ? ' trace-row--failed' : ''}`}
                  style={{ paddingLeft: `${8 + depths[i] * 18}px` }}
                  data-testid="trace-row"
                  data-seq={e.seq}
                  data-event-type={e.eventType}
                  data-call={e.callId ?? ''}
                  data-depth={depths[i]}
                  data-focused={focused}
                >
                  <button type="button" className="trace-row-button" onClick={() => void useTraceStore.getState().openDetail(sessionId, e.seq)}>
                    <span className="trace-seq">#{e.seq}</span>
                    <span className="trace-time">{clock(e.occurredAtMs)}</span>
                    <TraceWord className="trace-type" w={traceEventType(e.eventType)} />
                    {status && <TraceWord className={`trace-status trace-status--${status}`} w={traceStatus(status)} />}
                    <span className="trace-label">{rowLabel(e)}</span>
                  </button>
                  {err && (
                    <div className="trace-row-error" data-testid="trace-row-error">
                      {err}
                    </div>
                  )}
                </li>
              </FragmentRow>
            );
          })}
        </ol>
      </div>
      {trace && <Detail sessionId={sessionId} trace={trace} />}
    </div>
  );
}

function FragmentRow({ children, gap }: { children: React.ReactNode; gap: React.ReactNode }) {
  return (
    <>
      {children}
      {gap}
    </>
  );
}
