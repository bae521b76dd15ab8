// The move of a session to a model with a smaller window, as its maintenance record tells it:
// the source and target, one line per phase the window saw the record pass, the reason when it
// ended without moving (a conversation that stays too large after compaction, say), and the
// session's queue once it is over. No control here cancels a transition; an uncertain one is
// settled like any maintenance record. Ending it as incomplete stops what may still run, so it is
// offered only once the record is known uncertain; a record merely found open (after a reload or a
// restart) is first checked, which the native side refuses while the transition still runs.
import { errorCode, errorDetail, shownError } from '../chat/errors';
import {
  capacityText,
  PHASE_TEXTS,
  transitionEnded,
  type ContextSelection,
  type ContextTransitionPhase,
  type MaintenanceState,
} from '../store/compaction';
import type { ApiEndpoint } from '../store/endpoints';
import { pauseText, pendingInputs, type QueueSnapshot } from '../store/queue';

/** A selection as the view names it: the model's name where its endpoint lists it, and its window. */
export function selectionText(s: ContextSelection, endpoints: readonly ApiEndpoint[]): string {
  const model = endpoints.find((e) => e.id === s.endpointId)?.models.find((m) => m.id === s.modelId);
  return `${model?.name || s.modelId}（${capacityText(s.capacity)}）`;
}

/** What the view says of the queue after the transition ended. */
export function queueAfterText(q: QueueSnapshot | undefined): string | null {
  if (!q) return null;
  if (q.paused) return pauseText(q.pauseReason);
  const waiting = pendingInputs(q).length;
  return waiting > 0 ? `队列中有 ${waiting} 条输入待发送` : '队列未暂停';
}

type LineState = 'done' | 'current' | 'completed' | 'ended';

function lineState(phase: ContextTransitionPhase, last: boolean): LineState {
  if (!last) return 'done';
  if (phase === 'completed') return 'completed';
  return transitionEnded(phase) ? 'ended' : 'current';
}

export interface TransitionViewProps {
  state: MaintenanceState;
  /** The phases the window saw the record pass, in order (at least the current one is shown). */
  phases: readonly ContextTransitionPhase[] | undefined;
  endpoints: readonly ApiEndpoint[];
  queue: QueueSnapshot | undefined;
  /** The outcome text of "compaction://error" for this record, when one came. */
  uncertain?: string;
  /** The record asks the user to settle it. */
  settle: boolean;
  working: boolean;
  onRecover: (finishIncomplete: boolean) => void;
  onDismiss: () => void;
}

export function TransitionView({ state, phases, endpoints, queue, uncertain, settle, working, onRecover, onDismiss }: TransitionViewProps) {
  const m = state.maintenance;
  const t = m.contextTransition;
  if (!t) return null;
  const seen = phases && phases[phases.length - 1] === t.phase ? phases : [...(phases ?? []), t.phase];
  const ended = m.closed;
  const failed = ended && t.phase !== 'completed';
  const tone = settle || failed ? 'banner--warn' : '';
  const queueText = ended ? queueAfterText(queue) : null;
  const finishable = settle && (m.recoveryPending || uncertain !== undefined);
  return (
    <div
      className={`banner ${tone} transition-view`}
      role="status"
      data-testid="transition-view"
      data-operation={m.operationId}
      data-revision={m.revision}
      data-phase={t.phase}
      data-closed={m.closed}
    >
      <div className="transition-head" data-testid="transition-selection">
        <span>切换模型</span>
        <span>{selectionText(t.source, endpoints)}</span>
        <span aria-hidden="true">→</span>
        <span>{selectionText(t.target, endpoints)}</span>
      </div>
      <ol className="transition-phases">
        {seen.map((p, i) => (
          <li key={`${i}-${p}`} data-testid="transition-phase" data-phase={p} data-state={lineState(p, i === seen.length - 1)}>
            {PHASE_TEXTS[p]}
          </li>
        ))}
      </ol>
      {m.error && (
        <p className="transition-reason" data-testid="transition-reason" data-code={errorCode(m.error) ?? ''}>
          <span>{shownError(m.error)}</span>
          {errorDetail(m.error) && <span className="notice-detail">{errorDetail(m.error)}</span>}
        </p>
      )}
      {uncertain && (
        <p className="notice-detail" data-testid="transition-uncertain">
          {uncertain}
        </p>
      )}
      {queueText && (
        <p className="transition-queue" data-testid="transition-queue" data-paused={queue?.paused ?? false}>
          {queueText}
        </p>
      )}
      {(settle || ended) && (
        <div className="transition-actions">
          {settle && (
            <>
              <button type="button" data-testid="compaction-recover" disabled={working} onClick={() => onRecover(false)}>
                核对
              </button>
              {finishable && (
                <button type="button" data-testid="compaction-finish" disabled={working} onClick={() => onRecover(true)}>
                  结束不完整切换
                </button>
              )}
            </>
          )}
          {ended && (
            <button type="button" data-testid="transition-dismiss" onClick={onDismiss}>
              知道了
            </button>
          )}
        </div>
      )}
    </div>
  );
}
