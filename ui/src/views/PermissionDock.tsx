// Where the requests go that have no tool card to sit under: the dock above the composer of
// the open session, and the notice stack (top right) for requests of background work. After a
// page reload the window no longer holds a request that is still pending (no command lists
// them): the session's run, still carrying its answer blocker, shows as waiting with Stop.
import { useState } from 'react';
import type { ExecutionView } from '../chat/types';
import { useChatStore } from '../store/chat';
import { usePermissionsStore } from '../store/permissions';
import { useRunsStore } from '../store/runs';
import { anchorIds, PermissionCard, usePermissionKeys, useSessionRequests } from './PermissionCard';

const STOP_POLL_MS = 500;
const STOP_POLL_TIMES = 20;

/** The run of a session that waits on an answer the window cannot show (pending before a reload). */
export function runAwaitingAnswer(views: readonly ExecutionView[] | undefined): ExecutionView | undefined {
  return views?.find((v) => {
    const blockers = Array.isArray(v.run.blockers) ? (v.run.blockers as unknown[]) : [];
    return v.run.phase !== 'closed' && v.runtimeActive && (blockers.includes('permission') || blockers.includes('question'));
  });
}

/**
 * Stops the session's turn and asks for its run until it no longer waits. The asking goes on
 * when the card is gone (the stopped turn's events replace it), so the run the window holds is
 * never left as it was before the stop.
 */
async function stopWaitingRun(sessionId: string, projectPath: string, runId: string): Promise<void> {
  await useChatStore.getState().stop(sessionId, projectPath);
  for (let i = 0; i < STOP_POLL_TIMES; i++) {
    await new Promise((r) => setTimeout(r, STOP_POLL_MS));
    await useRunsStore.getState().refresh(sessionId, runId);
    if (!runAwaitingAnswer(useRunsStore.getState().bySession[sessionId])) break;
  }
  useChatStore.setState((c) => ({ stopping: { ...c.stopping, [sessionId]: false } }));
}

function WaitingRun({ sessionId, projectPath, view }: { sessionId: string; projectPath: string; view: ExecutionView }) {
  const stopping = useChatStore((c) => c.stopping[sessionId] ?? false);
  const [polling, setPolling] = useState(false);
  const question = Array.isArray(view.run.blockers) && (view.run.blockers as unknown[]).includes('question');
  const stop = () => {
    setPolling(true);
    void stopWaitingRun(sessionId, projectPath, view.run.runId);
  };
  return (
    <div className="permission-card permission-waiting" data-testid="permission-waiting" data-run={view.run.runId}>
      <div className="permission-head">
        <span className="permission-badge">{question ? '智能体在等待你的回答' : '智能体在等待权限'}</span>
      </div>
      <p className="permission-hint">本回合的请求在页面重新加载前发出，这里无法再显示。可以停止本回合，或等它超时自动取消。</p>
      <div className="permission-actions">
        <button type="button" className="button-stop" data-testid="permission-waiting-stop" disabled={stopping || polling} onClick={() => void stop()}>
          {stopping || polling ? '正在停止…' : '■ 停止'}
        </button>
      </div>
    </div>
  );
}

export function PermissionDock({ sessionId, projectPath }: { sessionId: string | null; projectPath: string }) {
  const list = useSessionRequests(sessionId);
  // The live turn's tool ids as one text: a streamed answer does not re-render the dock.
  const liveTools = useChatStore((c) => {
    const live = sessionId ? c.live[sessionId] : undefined;
    if (!live || live.done) return null;
    return [...anchorIds(live.items, true)].join('\n');
  });
  const views = useRunsStore((r) => (sessionId ? r.bySession[sessionId] : undefined));
  // A turn this page has seen end says more than the run read at start: no stale waiting.
  const seenTurn = useChatStore((c) => (sessionId ? c.finalise[sessionId] !== undefined : false));
  usePermissionKeys(sessionId);
  if (!sessionId) return null;
  const liveOn = liveTools !== null;
  const anchored = new Set(liveOn && liveTools !== '' ? liveTools.split('\n') : []);
  const loose = list.filter((r) => !r.toolCallId || !anchored.has(r.toolCallId));
  const waiting = list.length === 0 && !liveOn && !seenTurn ? runAwaitingAnswer(views) : undefined;
  if (loose.length === 0 && !waiting) return null;
  return (
    <div className="permission-dock" data-testid="permission-dock">
      {loose.map((r) => (
        <PermissionCard key={r.requestId} req={r} />
      ))}
      {waiting && <WaitingRun sessionId={sessionId} projectPath={projectPath} view={waiting} />}
    </div>
  );
}

/** Requests of background work, whatever session is open. */
export function PermissionNotices() {
  const requests = usePermissionsStore((s) => s.requests);
  const list = Object.values(requests)
    .filter((r) => r.background)
    .sort((a, b) => a.arrivedAt - b.arrivedAt);
  if (list.length === 0) return null;
  return (
    <div className="notice-stack" data-testid="notice-stack" aria-live="polite">
      {list.map((r) => (
        <PermissionCard key={r.requestId} req={r} compact />
      ))}
    </div>
  );
}

/**
 * While the agent approves edits itself (the user allowed all edits for the session), a bar
 * above the composer says so and ends it: the agent asks again before the next edit.
 */
export function AutoEditsBar({ sessionId }: { sessionId: string }) {
  const on = usePermissionsStore((s) => s.autoEdits[sessionId] === true);
  const endAutoEdits = usePermissionsStore((s) => s.endAutoEdits);
  const [ending, setEnding] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!on) return null;
  const end = async () => {
    setEnding(true);
    setError(null);
    setError(await endAutoEdits(sessionId));
    setEnding(false);
  };
  return (
    <div className="auto-edits" data-testid="auto-edits" role="status">
      <span className="auto-edits-text">本会话的文件编辑已自动允许，智能体不再逐次询问</span>
      <button type="button" className="link-button" data-testid="auto-edits-end" disabled={ending} onClick={() => void end()}>
        {ending ? '正在恢复…' : '恢复逐次询问'}
      </button>
      {error && (
        <span className="permission-error" role="alert" data-testid="auto-edits-error">
          {error}
        </span>
      )}
    </div>
  );
}
