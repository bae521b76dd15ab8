// The banners above a conversation about its last turn: a failed turn's offer to retry on
// another model, and a turn that needs the user's check (a run left open, a stream that needs
// recovery, or the part an interrupted turn had received, which the user may keep).
import { useMemo } from 'react';
import { shownError } from '../chat/errors';
import { useChatStore } from '../store/chat';
import { runNeedingCheck, runOfferingRetry, runToPreserve, useRunsStore } from '../store/runs';

export function RecoveryBanner({ sessionId }: { sessionId: string }) {
  const views = useRunsStore((r) => r.bySession[sessionId]);
  const askFinish = useRunsStore((r) => r.askFinish[sessionId] ?? false);
  const busy = useRunsStore((r) => r.busy[sessionId] ?? false);
  const notice = useRunsStore((r) => r.notice[sessionId]);
  const runs = useRunsStore.getState;
  const streamNote = useChatStore((c) => c.meta[sessionId]?.needsRecovery);
  const view = runNeedingCheck(views);
  const interrupted = runToPreserve(views);
  const offer = runOfferingRetry(views);
  const liveTurn = useChatStore((c) => c.live[sessionId]);
  const followed = useChatStore((c) => c.followed[sessionId]);
  const partial = useMemo(
    () => (interrupted && liveTurn && followed ? useChatStore.getState().partialFor(sessionId, interrupted.run.runId) : null),
    [interrupted, liveTurn, followed, sessionId],
  );
  const recover = async (finish: boolean) => {
    const after = await runs().recover(sessionId, finish);
    if (after?.run.phase === 'closed') await useChatStore.getState().endClosedRun(after);
  };
  if (offer) {
    return (
      <div className="banner banner--warn" role="alert" data-testid="retry-offer">
        <span>上一回合失败，可换用其他模型重试</span>
        {notice && <span className="notice-detail">{notice}</span>}
        {offer.models.map((m) => (
          <button key={m} type="button" data-testid="retry-accept" data-model={m} disabled={busy} onClick={() => void runs().retry(sessionId, offer.view, m)}>
            用 {m} 重试
          </button>
        ))}
        <button type="button" data-testid="retry-decline" disabled={busy} onClick={() => void runs().retry(sessionId, offer.view, null)}>
          不重试
        </button>
      </div>
    );
  }
  if (!view && !streamNote && !partial) return null;
  const reason = view?.run.incompleteReason ?? (streamNote ? shownError(streamNote) : view ? '执行未正常结束' : '回合已按不完整结束');
  return (
    <div className="banner banner--warn" role="alert" data-testid="recovery-banner">
      <span>上一回合需要核对：{reason}</span>
      {notice && <span className="notice-detail">{notice}</span>}
      {view && askFinish && <span>结束不完整回合？</span>}
      {view && !askFinish && (
        <button type="button" data-testid="recover" disabled={busy} onClick={() => void recover(false)}>
          核对
        </button>
      )}
      {/* Ending the run is always a way out: a check alone may find nothing it can change. */}
      {view && (
        <button type="button" data-testid="recover-finish" disabled={busy} onClick={() => void recover(true)}>
          结束回合
        </button>
      )}
      {partial && (
        <>
          <button
            type="button"
            data-testid="preserve-output"
            disabled={busy}
            onClick={async () => {
              if (await runs().preserve(sessionId, partial.lease, partial.message)) {
                useChatStore.getState().dropTurn(sessionId);
                void useChatStore.getState().loadHistory(sessionId);
              }
            }}
          >
            保留已收到的内容
          </button>
          {!view && (
            <button
              type="button"
              data-testid="preserve-dismiss"
              disabled={busy}
              onClick={() => {
                runs().dismiss(sessionId, partial.lease.runId);
                // Not kept: what was received goes with the run.
                useChatStore.getState().dropTurn(sessionId);
              }}
            >
              不保留
            </button>
          )}
        </>
      )}
    </div>
  );
}
