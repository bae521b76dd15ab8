// The banners above a conversation about its last turn: a failed turn's offer to retry on
// another model, and a turn that needs the user's check (a run left open, a stream that needs
// recovery, or the part an interrupted turn had received, which the user may keep).
import { useMemo } from 'react';
import { shownError } from '../chat/errors';
import { useChatStore } from '../store/chat';
import { interruptedRun, runNeedingCheck, runOfferingRetry, runToPreserve, useRunsStore } from '../store/runs';
import type { Message, RunLease } from '../chat/types';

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
  // What the open run's turn had received before it was cut, as the page holds it.
  const received = useMemo(
    () => (view && liveTurn && followed ? useChatStore.getState().partialFor(sessionId, view.run.runId) !== null : false),
    [view, liveTurn, followed, sessionId],
  );
  const recover = async (finish: boolean) => {
    const after = await runs().recover(sessionId, finish);
    if (after?.run.phase === 'closed') await useChatStore.getState().endClosedRun(after);
    return after;
  };
  const keep = async (lease: RunLease, message: Message) => {
    if (await runs().preserve(sessionId, lease, message)) {
      useChatStore.getState().dropTurn(sessionId);
      void useChatStore.getState().loadHistory(sessionId);
    }
  };
  const letGo = (runId: string) => {
    runs().dismiss(sessionId, runId);
    // Not kept: what was received goes with the run.
    useChatStore.getState().dropTurn(sessionId);
  };
  // One click ends the run and settles what it had received, either way; the check alone stays
  // for a run that may still be running elsewhere.
  const finishThen = async (keepReceived: boolean) => {
    const after = await recover(true);
    if (!after || !interruptedRun(after)) return;
    const received = useChatStore.getState().partialFor(sessionId, after.run.runId);
    if (received && keepReceived) await keep(received.lease, received.message);
    else if (!keepReceived) letGo(after.run.runId);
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
  if (!view && partial) {
    return (
      <div className="banner banner--warn" role="alert" data-testid="recovery-banner">
        <span>上一回合已中断结束，收到了部分回答，可以保留到对话中（标记为不完整）</span>
        {notice && <span className="notice-detail">{notice}</span>}
        <button type="button" data-testid="preserve-output" disabled={busy} onClick={() => void keep(partial.lease, partial.message)}>
          保留已收到的内容
        </button>
        <button type="button" data-testid="preserve-dismiss" disabled={busy} onClick={() => letGo(partial.lease.runId)}>
          不保留
        </button>
      </div>
    );
  }
  const reason = view?.run.incompleteReason ?? (streamNote ? shownError(streamNote) : '执行未正常结束');
  return (
    <div className="banner banner--warn" role="alert" data-testid="recovery-banner">
      <span>
        上一回合需要核对：{reason}
        {view && (askFinish ? '。这一回合仍在运行，可以结束它' : received ? '。已收到部分回答，结束回合时可以保留它' : '。结束回合后即可继续对话')}
      </span>
      {notice && <span className="notice-detail">{notice}</span>}
      {view && !askFinish && (
        <button type="button" data-testid="recover" disabled={busy} title="再向本机核对这一回合是否已经结束" onClick={() => void recover(false)}>
          重新检查状态
        </button>
      )}
      {/* Ending the run is always a way out: a check alone may find nothing it can change. */}
      {view && received && (
        <button type="button" data-testid="recover-keep" disabled={busy} onClick={() => void finishThen(true)}>
          结束回合并保留已收到的内容
        </button>
      )}
      {view && (
        <button type="button" data-testid="recover-finish" disabled={busy} onClick={() => void finishThen(false)}>
          {received ? '结束回合，不保留' : '结束回合'}
        </button>
      )}
    </div>
  );
}
