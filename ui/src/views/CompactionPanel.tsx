// The compaction controls of a session: the manual entry with its optional instructions, the
// indicator of a compaction under way, the record of the last one, the settling of one whose
// outcome is not known, and the history of the compactions the agent reported. A record that
// carries a context transition is shown as the transition it is (TransitionView).
import { useEffect, useState } from 'react';
import { useChatStore } from '../store/chat';
import { isBusy } from '../chat/status';
import { useRuntimeStore } from '../store/runtime';
import {
  compactionInstructions,
  localTime,
  maintenanceText,
  operationText,
  tokensText,
  useCompactionStore,
  type CompactionOperation,
  type MaintenanceState,
} from '../store/compaction';
import { useEndpointsStore } from '../store/endpoints';
import { useQueueStore } from '../store/queue';
import { TransitionView } from './TransitionView';
import { readBackSession } from '../store/modelSwitch';

const EMPTY: CompactionOperation[] = [];
// Why the manual entry is not offered for a session without messages (the native side refuses
// such a request with the same sentence).
export const NOTHING_TO_COMPACT = '会话还没有消息，没有可压缩的内容';

// The installed agent retries a summary request the model keeps failing for about three minutes
// and sends nothing meanwhile: a compaction still running after this long may be doing so; one
// running far past the agent's retries is not retrying (its agent may be gone), and says no more.
export const RETRY_HINT_MS = 20_000;
const RETRY_HINT_END_MS = 5 * 60_000;

/** How long a running compaction has run, from its start as the native side observed it. */
function Elapsed({ op }: { op: CompactionOperation }) {
  const [now, setNow] = useState(() => Date.now());
  const running = !op.fenced && op.status === 'running' && op.startedAt !== null;
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [running]);
  const ms = running ? now - Date.parse(op.startedAt as string) : NaN;
  if (!Number.isFinite(ms) || ms < RETRY_HINT_MS || ms > RETRY_HINT_END_MS) return null;
  return (
    <span className="notice-detail" data-testid="compaction-retrying">
      已进行 {Math.floor(ms / 1000)} 秒，模型请求可能失败，智能体正在重试
    </span>
  );
}

/** Whether an open record asks the user to settle it rather than to wait for it. */
export function needsSettling(s: MaintenanceState, uncertain: boolean, found: boolean): boolean {
  return !s.maintenance.closed && (s.maintenance.recoveryPending || uncertain || found);
}

/** The agent's own compaction under way, outside any record of the window. */
function runningAuto(history: readonly CompactionOperation[]): CompactionOperation | undefined {
  return history.find((o) => o.mode === 'auto' && !o.fenced);
}

function HistoryList({ history }: { history: readonly CompactionOperation[] }) {
  if (history.length === 0) return null;
  return (
    <details className="compaction-history" data-testid="compaction-history">
      <summary>压缩记录（{history.length}）</summary>
      <ul>
        {history.map((o) => (
          <li key={o.operationId} data-testid="compaction-op" data-status={o.status} data-installation={o.installation}>
            <span className="chip">{o.mode === 'auto' ? '自动' : '手动'}</span>
            <span>{operationText(o)}</span>
            {tokensText(o) && (
              <span className="notice-detail" data-testid="compaction-op-tokens">
                {tokensText(o)}
              </span>
            )}
            <time className="notice-detail" dateTime={o.observedAt} data-testid="compaction-op-time">
              {localTime(o.observedAt)}
            </time>
            {o.mode === 'manual' && (
              <span className="compaction-op-instructions" data-testid="compaction-op-instructions">
                {compactionInstructions(o.operationId) ? `说明：${compactionInstructions(o.operationId)}` : '未附说明'}
              </span>
            )}
          </li>
        ))}
      </ul>
    </details>
  );
}

export function CompactionPanel({ sessionId, projectPath }: { sessionId: string; projectPath: string }) {
  const store = useCompactionStore.getState;
  const manual = useRuntimeStore((r) => r.features?.manualCompaction !== false);
  const supported = useCompactionStore((c) => c.supported[sessionId] === true);
  const record = useCompactionStore((c) => c.record[sessionId]);
  const history = useCompactionStore((c) => c.history[sessionId] ?? EMPTY);
  const uncertain = useCompactionStore((c) => (record ? c.uncertain[record.maintenance.operationId] : undefined));
  const found = useCompactionStore((c) => (record ? c.found[record.maintenance.operationId] === true : false));
  const error = useCompactionStore((c) => c.error[sessionId]);
  const working = useCompactionStore((c) => c.busy[sessionId] === true);
  const turnBusy = useChatStore((c) => isBusy(c, sessionId));
  // Only a loaded history that holds nothing: one not read yet says nothing either way.
  const noMessages = useChatStore((c) => c.history[sessionId]?.length === 0);
  const phases = useCompactionStore((c) => (record ? c.phases[record.maintenance.operationId] : undefined));
  const endpoints = useEndpointsStore((e) => e.endpoints);
  const queue = useQueueStore((q) => q.queues[sessionId]);
  const [open, setOpen] = useState(false);
  const [instructions, setInstructions] = useState('');

  useEffect(() => {
    setOpen(false);
    setInstructions('');
    void useCompactionStore.getState().load(sessionId);
  }, [sessionId]);

  const openRecord = record && !record.maintenance.closed ? record : undefined;
  const auto = openRecord ? undefined : runningAuto(history);
  const offer = manual && supported && !openRecord;
  const settle = openRecord ? needsSettling(openRecord, uncertain !== undefined, found) : false;

  const submit = async () => {
    if (await store().compact(sessionId, projectPath, instructions)) {
      setOpen(false);
      setInstructions('');
    }
  };

  const transition = record?.maintenance.contextTransition !== undefined;
  // A transition that ended, or waits to be settled, may have paused the queue: the view shows
  // the queue as it is then, read back rather than waited for. One that completed changed the
  // session's model: its row is read back too (the page may not be the one that asked).
  const settledAt = transition && (record.maintenance.closed || record.maintenance.recoveryPending) ? `${record.maintenance.operationId}:${record.maintenance.revision}` : null;
  const completed = transition && record.maintenance.closed && record.maintenance.contextTransition?.phase === 'completed';
  useEffect(() => {
    if (!settledAt) return;
    void useQueueStore.getState().load(sessionId);
    if (completed) void readBackSession(sessionId, projectPath);
  }, [settledAt, completed, sessionId, projectPath]);

  return (
    <div className="compaction" data-testid="compaction-panel">
      {record && transition && (
        <TransitionView
          state={record}
          phases={phases}
          endpoints={endpoints}
          queue={queue}
          uncertain={uncertain}
          settle={settle}
          working={working}
          onRecover={(finish) => void store().recover(sessionId, finish)}
          onDismiss={() => store().dismiss(sessionId)}
        />
      )}
      {openRecord && !transition && (
        <div
          className={`banner ${settle ? 'banner--warn' : ''} compaction-indicator`}
          role="status"
          data-testid="compaction-indicator"
          data-operation={openRecord.maintenance.operationId}
          data-revision={openRecord.maintenance.revision}
          data-recovery={openRecord.maintenance.recoveryPending}
        >
          <span>{maintenanceText(openRecord)}</span>
          {tokensText(openRecord.operation) && <span className="notice-detail">{tokensText(openRecord.operation)}</span>}
          {openRecord.operation && <Elapsed op={openRecord.operation} />}
          {uncertain && (
            <span className="notice-detail" data-testid="compaction-uncertain">
              {uncertain}
            </span>
          )}
          {!settle && openRecord.maintenance.dispatched && (
            <button type="button" data-testid="compaction-stop" onClick={() => void store().stop(sessionId, projectPath)}>
              停止压缩
            </button>
          )}
          {settle && (
            <>
              <button type="button" data-testid="compaction-recover" disabled={working} onClick={() => void store().recover(sessionId, false)}>
                核对
              </button>
              <button type="button" data-testid="compaction-finish" disabled={working} onClick={() => void store().recover(sessionId, true)}>
                结束不完整压缩
              </button>
            </>
          )}
        </div>
      )}
      {auto && (
        <div className="banner compaction-indicator" role="status" data-testid="compaction-indicator" data-operation={auto.operationId}>
          <span>{operationText(auto)}</span>
          <Elapsed op={auto} />
        </div>
      )}
      {record?.maintenance.closed && !transition && (
        <div className="banner compaction-closed" data-testid="compaction-closed" data-operation={record.maintenance.operationId}>
          <span>{maintenanceText(record)}</span>
          {tokensText(record.operation) && <span className="notice-detail">{tokensText(record.operation)}</span>}
          <button type="button" data-testid="compaction-dismiss" onClick={() => store().dismiss(sessionId)}>
            知道了
          </button>
        </div>
      )}
      {error && (
        <p className="app-error" role="alert" data-testid="compaction-error">
          {error}
        </p>
      )}
      {(offer || history.length > 0) && (
        <div className="compaction-row">
          {offer && !open && (
            <button
              type="button"
              data-testid="compact-open"
              disabled={working || turnBusy || noMessages}
              title={noMessages ? NOTHING_TO_COMPACT : undefined}
              onClick={() => setOpen(true)}
            >
              压缩上下文
            </button>
          )}
          {offer && !open && noMessages && (
            <span className="notice-detail" data-testid="compact-unavailable">
              {NOTHING_TO_COMPACT}
            </span>
          )}
          <HistoryList history={history} />
        </div>
      )}
      {offer && open && (
        <form
          className="compaction-form"
          data-testid="compact-form"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <textarea
            data-testid="compact-instructions"
            aria-label="压缩说明"
            placeholder="可选：说明压缩时要保留的内容"
            rows={2}
            value={instructions}
            onChange={(e) => setInstructions(e.target.value)}
          />
          <button type="submit" data-testid="compact-submit" disabled={working || turnBusy}>
            {working ? '正在提交…' : '开始压缩'}
          </button>
          <button type="button" data-testid="compact-cancel" disabled={working} onClick={() => setOpen(false)}>
            取消
          </button>
        </form>
      )}
    </div>
  );
}
