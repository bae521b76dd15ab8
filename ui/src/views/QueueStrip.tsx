// The session's queue under the composer: the inputs that still hold it up, each with its
// state and what can be done with it (pending ones are edited and cancelled in place, one that
// was never sent stays in view until it is let go, one of unknown delivery is marked reviewed),
// and the pause banner with the way to go on, or why a running queue waits. While the running
// turn takes input, a pending one can be sent into it instead of waiting (引导). The strip
// reads the queue when the session opens; every change comes back as a snapshot.
import { useEffect, useState } from 'react';
import { runNeedingCheck, useRunsStore } from '../store/runs';
import { pauseText, pendingInputs, resumesOnSend, shownInputs, useQueueStore, type InputDelivery, type QueuedInput, type QueueSnapshot } from '../store/queue';
import { useSteeringStore } from '../store/steering';

const STATUS_TEXT: Record<InputDelivery, string> = {
  // A failed input never reached the agent: what the strip keeps is text not sent.
  pending: '待发送',
  dispatching: '发送中',
  delivered: '已送达',
  delivery_unknown: '需核对',
  failed: '未发送',
  cancelled: '已取消',
};

export interface QueueSelection {
  projectPath: string;
  endpointId: string;
  modelId: string;
}

interface Props {
  sessionId: string;
  /** The session's current selection, for "按当前配置继续"; null when it cannot be read. */
  currentSelection: () => Promise<QueueSelection | null>;
  /** The running turn that takes input now, or null: pending inputs can be sent into it. */
  steerRun?: string | null;
}

function firstLine(text: string): string {
  const line = text.split('\n').find((l) => l.trim() !== '') ?? '';
  return line.length > 80 ? `${line.slice(0, 80)}…` : line;
}

function Row({ sessionId, input, steerRun }: { sessionId: string; input: QueuedInput; steerRun: string | null }) {
  const queue = useQueueStore.getState;
  const [editing, setEditing] = useState<string | null>(null);
  const id = input.draft.inputId;
  if (editing !== null) {
    return (
      <li className="queue-row queue-row--editing" data-testid="queue-row" data-input={id} data-status={input.status}>
        <textarea
          aria-label="编辑待发输入"
          data-testid="queue-edit-text"
          value={editing}
          rows={3}
          onChange={(e) => setEditing(e.target.value)}
        />
        <div className="queue-actions">
          <button
            type="button"
            data-testid="queue-edit-save"
            disabled={editing.trim() === ''}
            onClick={async () => {
              if (await queue().edit(sessionId, input, editing)) setEditing(null);
            }}
          >
            保存
          </button>
          <button type="button" onClick={() => setEditing(null)}>
            放弃
          </button>
        </div>
      </li>
    );
  }
  return (
    <li className="queue-row" data-testid="queue-row" data-input={id} data-status={input.status}>
      <span className="queue-text" title={input.draft.content}>
        {firstLine(input.draft.content)}
      </span>
      <span className={`queue-chip queue-chip--${input.status}`}>{STATUS_TEXT[input.status]}</span>
      <span className="queue-actions">
        {input.status === 'pending' && steerRun && (
          <button
            type="button"
            data-testid="queue-steer"
            title="把这条输入发进正在进行的回合"
            onClick={() => void useSteeringStore.getState().steerQueued(sessionId, steerRun, input)}
          >
            引导
          </button>
        )}
        {input.status === 'pending' && (
          <button type="button" data-testid="queue-edit" onClick={() => setEditing(input.draft.content)}>
            编辑
          </button>
        )}
        {(input.status === 'pending' || input.status === 'failed') && (
          <button type="button" data-testid="queue-cancel" aria-label="取消" onClick={() => void queue().cancel(sessionId, input)}>
            取消
          </button>
        )}
        {input.status === 'delivery_unknown' && !input.reviewed && (
          <button type="button" data-testid="queue-review" onClick={() => void queue().review(sessionId, input)}>
            已核对
          </button>
        )}
      </span>
    </li>
  );
}

export function QueueStrip({ sessionId, currentSelection, steerRun = null }: Props) {
  const snapshot = useQueueStore((q) => q.queues[sessionId]);
  const error = useQueueStore((q) => q.error[sessionId] ?? q.error['']);
  const underReview = useRunsStore((r) => runNeedingCheck(r.bySession[sessionId]) !== undefined);
  useEffect(() => {
    void useQueueStore.getState().load(sessionId);
  }, [sessionId]);
  return (
    <QueueStripView sessionId={sessionId} snapshot={snapshot} error={error} underReview={underReview} currentSelection={currentSelection} steerRun={steerRun} />
  );
}

/** The strip for one snapshot (what QueueStrip renders from the store). */
export function QueueStripView({
  sessionId,
  snapshot,
  error,
  underReview = false,
  currentSelection,
  steerRun = null,
}: Props & { snapshot: QueueSnapshot | undefined; error: string | undefined; underReview?: boolean }) {
  const [open, setOpen] = useState(true);
  const queue = useQueueStore.getState;
  const inputs = shownInputs(snapshot);
  // A stop pauses the queue even when nothing waits in it; the next send resumes such a queue
  // by itself, so a banner would ask the user to go on with nothing.
  const paused = (snapshot?.paused ?? false) && !(inputs.length === 0 && resumesOnSend(snapshot));
  if (!snapshot || (inputs.length === 0 && !paused && !error)) return null;
  const confirmNeeded = paused && snapshot.pauseReason === 'configuration_changed' && pendingInputs(snapshot).length > 0;

  return (
    <div className="queue-strip" data-testid="queue-strip" data-paused={paused} data-revision={snapshot.revision}>
      {paused && (
        <div className="banner banner--warn" role="status" data-testid="queue-paused">
          <span>{pauseText(snapshot.pauseReason)}</span>
          {confirmNeeded ? (
            <button
              type="button"
              data-testid="queue-resume-current"
              onClick={async () => {
                const sel = await currentSelection();
                if (sel) await queue().resumeWithCurrent(sessionId, sel);
              }}
            >
              按当前配置继续
            </button>
          ) : (
            <button type="button" data-testid="queue-resume" onClick={() => void queue().setPaused(sessionId, false)}>
              继续
            </button>
          )}
        </div>
      )}
      {!paused && underReview && pendingInputs(snapshot).length > 0 && (
        <div className="banner banner--warn" role="status" data-testid="queue-waiting">
          等待上一回合核对
        </div>
      )}
      {error && (
        <p className="composer-notice" role="alert" data-testid="queue-error">
          {error}
        </p>
      )}
      {inputs.length > 0 && (
        <div className="queue-head">
          <button type="button" className="queue-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
            排队中（{inputs.length}）
          </button>
          {!paused && (
            <button type="button" data-testid="queue-pause" onClick={() => void queue().setPaused(sessionId, true)}>
              暂停队列
            </button>
          )}
        </div>
      )}
      {open && inputs.length > 0 && (
        <ol className="queue-list">
          {inputs.map((i) => (
            <Row key={i.draft.inputId} sessionId={sessionId} input={i} steerRun={steerRun} />
          ))}
        </ol>
      )}
    </div>
  );
}
