// The inputs sent into a running turn: those of the turn that runs now with their delivery
// state (one not yet handed to the agent can be withdrawn), and those of ended turns whose
// delivery the user still has to look at (marked reviewed here; one of unknown delivery holds the
// session's queue and new prompts until then).
import { useEffect } from 'react';
import { useChatStore } from '../store/chat';
import type { InputDelivery, QueuedInput } from '../store/queue';
import { useRuntimeStore } from '../store/runtime';
import { cancellable, needsReview, useSteeringStore, watchRun, type SteeringSnapshot } from '../store/steering';

const STATUS_TEXT: Record<InputDelivery, string> = {
  pending: '待交付',
  dispatching: '交付中',
  delivered: '已送达',
  delivery_unknown: '交付不明',
  failed: '未送达',
  cancelled: '已取消',
};

export interface SteeringGroup {
  snap: SteeringSnapshot;
  inputs: QueuedInput[];
}

/**
 * What the panel shows of a session's held snapshots: every input of the turn that runs, and of
 * an ended turn the inputs still to review. The turn that runs comes first.
 */
export function shownSteering(runs: Record<string, SteeringSnapshot | undefined>, sessionId: string, currentRunId: string | null): SteeringGroup[] {
  const out: SteeringGroup[] = [];
  for (const snap of Object.values(runs)) {
    if (!snap || snap.run.sessionId !== sessionId) continue;
    const current = snap.run.runId === currentRunId && snap.run.phase !== 'closed';
    const inputs = current ? snap.inputs : needsReview(snap);
    if (inputs.length > 0) out.push({ snap, inputs });
  }
  return out.sort((a, b) => Number(b.snap.run.runId === currentRunId) - Number(a.snap.run.runId === currentRunId));
}

/**
 * The session's running turn as steering sees it: its run id (null while none is known), and
 * whether it takes input now (steering switched on, the runtime able to take it, the run seen
 * running, no stop under way). While the turn runs and that is not known yet, it is asked.
 */
export function useSteerableRun(sessionId: string | null): { runId: string | null; steerable: boolean } {
  const runId = useChatStore((c) => (sessionId ? (c.followed[sessionId]?.lease.runId ?? c.expect[sessionId]?.runId ?? null) : null));
  const runs = useChatStore((c) => {
    if (!sessionId || c.stopping[sessionId]) return false;
    const live = c.live[sessionId];
    return live !== undefined ? !live.done : c.pending[sessionId]?.state === 'sent';
  });
  const on = useRuntimeStore((r) => r.features?.steering === true);
  const supported = useSteeringStore((s) => (sessionId ? s.supported[sessionId] === true : false));
  const running = useSteeringStore((s) => (runId ? s.runs[runId]?.run.phase === 'running' : false));
  useEffect(() => {
    if (!sessionId || !runId || !runs || !on) return;
    return watchRun(sessionId, runId);
  }, [sessionId, runId, runs, on]);
  return { runId, steerable: on && runs && supported && running && runId !== null };
}

function firstLine(text: string): string {
  const line = text.split('\n').find((l) => l.trim() !== '') ?? '';
  return line.length > 80 ? `${line.slice(0, 80)}…` : line;
}

function Row({ sessionId, snap, input }: { sessionId: string; snap: SteeringSnapshot; input: QueuedInput }) {
  const steering = useSteeringStore.getState;
  const runId = snap.run.runId;
  const review = needsReview(snap).includes(input);
  return (
    <li className="queue-row" data-testid="steering-row" data-input={input.draft.inputId} data-status={input.status}>
      <span className="queue-text" title={input.draft.content}>
        {firstLine(input.draft.content)}
      </span>
      <span className={`queue-chip queue-chip--${input.status}`}>{STATUS_TEXT[input.status as InputDelivery] ?? input.status}</span>
      <span className="queue-actions">
        {cancellable(snap, input) && (
          <button type="button" data-testid="steering-cancel" onClick={() => void steering().cancel(sessionId, runId, input)}>
            撤销
          </button>
        )}
        {review && (
          <button type="button" data-testid="steering-review" onClick={() => void steering().review(sessionId, runId, input)}>
            已核对
          </button>
        )}
      </span>
    </li>
  );
}

export function SteeringPanel({ sessionId, currentRunId }: { sessionId: string; currentRunId: string | null }) {
  const runs = useSteeringStore((s) => s.runs);
  const error = useSteeringStore((s) => s.error[sessionId]);
  useEffect(() => {
    void useSteeringStore.getState().loadUnresolved(sessionId);
  }, [sessionId]);
  return <SteeringPanelView sessionId={sessionId} groups={shownSteering(runs, sessionId, currentRunId)} error={error} />;
}

/** The panel for the given groups (what SteeringPanel renders from the store). */
export function SteeringPanelView({ sessionId, groups, error }: { sessionId: string; groups: SteeringGroup[]; error: string | undefined }) {
  if (groups.length === 0 && !error) return null;
  return (
    <div className="queue-strip steering-panel" data-testid="steering-panel">
      {error && (
        <p className="composer-notice" role="alert" data-testid="steering-error">
          {error}
        </p>
      )}
      {groups.map(({ snap, inputs }) => (
        <div key={snap.run.runId} data-testid="steering-run" data-run={snap.run.runId} data-phase={snap.run.phase}>
          <div className="queue-head">
            <strong>{snap.run.phase === 'closed' ? '上一回合的引导需要核对' : `引导（${inputs.length}）`}</strong>
          </div>
          <ol className="queue-list">
            {inputs.map((i) => (
              <Row key={i.draft.inputId} sessionId={sessionId} snap={snap} input={i} />
            ))}
          </ol>
        </div>
      ))}
    </div>
  );
}
