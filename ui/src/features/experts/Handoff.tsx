// The hand-off parts of the chat: "交给专家" on a message or result file of a task session (the
// expert and a summary chosen in a small form), the hand-off header of an expert session, and
// "带回原任务" on an expert reply or result file.
import { useEffect, useState } from 'react';
import type { Session } from '../../chat/types';
import { shownTitle } from '../../chat/titles';
import { useExpertsStore } from './experts';
import {
  DEFAULT_HANDOFF_SUMMARY,
  HANDOFF_SUMMARY_MAX,
  charCount,
  summaryError,
  useHandoffsStore,
  type HandoffReference,
  type HandoffSource,
  useSessionHandoff,
} from './handoffs';
import { useSessionsStore } from '../../store/sessions';
import type { ArtifactRecord } from '../../store/artifacts';
import './experts.css';

/** "交给专家": the form opens under the button; the new expert session opens once it is made. */
export function HandOffButton({ session, item }: { session: Session; item: HandoffSource }) {
  const projectPath = session.projectPath ?? '';
  const [open, setOpen] = useState(false);
  const [expertId, setExpertId] = useState('');
  const [summary, setSummary] = useState(DEFAULT_HANDOFF_SUMMARY);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const offered = useExpertsStore((s) => s.offered[projectPath]);
  const offerError = useExpertsStore((s) => s.offerError[projectPath]);
  useEffect(() => {
    if (open) void useExpertsStore.getState().loadOffered(projectPath);
  }, [open, projectPath]);
  useEffect(() => {
    if (open && expertId === '' && offered && offered.length > 0) setExpertId(offered[0].id);
  }, [open, expertId, offered]);
  const tooLong = summaryError(summary);
  const submit = async () => {
    if (busy || expertId === '' || tooLong) return;
    setBusy(true);
    setError(null);
    const done = await useHandoffsStore.getState().handOff({ session, item }, expertId, summary);
    setBusy(false);
    if (done.ok) setOpen(false);
    else setError(done.error);
  };
  return (
    <span className="handoff">
      <button type="button" className="link-button" data-testid="handoff-open" onClick={() => setOpen((v) => !v)}>
        交给专家
      </button>
      {open && (
        <form
          className="handoff-form"
          data-testid="handoff-form"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <label>
            专家
            <select data-testid="handoff-expert" value={expertId} disabled={busy} onChange={(e) => setExpertId(e.target.value)}>
              {offered === undefined && offerError === undefined && <option value="">正在读取专家…</option>}
              {offered?.length === 0 && <option value="">还没有可用的专家，请在“专家”页面新建</option>}
              {offered?.map((e) => (
                <option key={e.id} value={e.id}>
                  {e.name}
                </option>
              ))}
            </select>
          </label>
          {offerError !== undefined && (
            <p className="app-error" role="alert">
              {offerError}
            </p>
          )}
          <label>
            交接摘要
            <textarea data-testid="handoff-summary" rows={3} value={summary} disabled={busy} onChange={(e) => setSummary(e.target.value)} />
          </label>
          <span className="handoff-count" data-testid="handoff-count">
            {charCount(summary.trim())} / {HANDOFF_SUMMARY_MAX}
          </span>
          {(tooLong ?? error) && (
            <p className="app-error" role="alert" data-testid="handoff-error">
              {tooLong ?? error}
            </p>
          )}
          <div className="handoff-buttons">
            <button type="submit" data-testid="handoff-submit" disabled={busy || expertId === '' || tooLong !== null}>
              {busy ? '正在交接…' : '交给专家'}
            </button>
            <button type="button" data-testid="handoff-cancel" disabled={busy} onClick={() => setOpen(false)}>
              取消
            </button>
          </div>
        </form>
      )}
    </span>
  );
}

/** The hand-off an expert session started from: what it was given and whether its sources remain. */
export function HandoffHeader({ sessionId, reference }: { sessionId: string; reference: HandoffReference }) {
  const inspection = useHandoffsStore((s) => s.inspections[sessionId]);
  const error = useHandoffsStore((s) => s.inspectErrors[sessionId]);
  const returnError = useHandoffsStore((s) => s.returnErrors[sessionId]);
  useEffect(() => {
    void useHandoffsStore.getState().inspect(sessionId, reference.handoffId);
  }, [sessionId, reference.handoffId]);
  // The stored reference is shown either way: a hand-off stays readable when its sources are gone.
  const shown = inspection?.reference.handoffId === reference.handoffId ? inspection.reference : reference;
  const reason = inspection?.reference.handoffId === reference.handoffId ? inspection.unavailableReason : null;
  const f = shown.fallback;
  return (
    <section className="handoff-header" data-testid="handoff-header" data-available={reason === null && inspection !== undefined}>
      <div>
        <strong>交接自：{shownTitle(f.sourceSessionTitle)}</strong>
        <span className="notice-detail"> · {f.targetExpertName}</span>
      </div>
      <div data-testid="handoff-header-summary">交接摘要：{shown.summary}</div>
      {f.sourceMessageExcerpt !== null && <blockquote className="handoff-excerpt">{f.sourceMessageExcerpt}</blockquote>}
      {f.artifactRelativePath !== null && <div className="path-chip">[项目文件] {f.artifactRelativePath}</div>}
      {reason !== null && (
        <p className="handoff-reason" role="note" data-testid="handoff-reason">
          {reason}
        </p>
      )}
      {error !== undefined && (
        <p className="app-error" role="alert" data-testid="handoff-inspect-error">
          {error}
        </p>
      )}
      {returnError !== undefined && (
        <p className="app-error" role="alert" data-testid="handoff-return-error">
          {returnError}
        </p>
      )}
    </section>
  );
}

/** "带回原任务": the reply or result file becomes a draft in the source session's composer. */
export function BringBackButton({ sessionId, handoffId, result }: { sessionId: string; handoffId: string; result: { messageId: string } | { artifactId: string } }) {
  const [busy, setBusy] = useState(false);
  return (
    <button
      type="button"
      className="link-button"
      data-testid="handoff-return"
      disabled={busy}
      onClick={async () => {
        setBusy(true);
        await useHandoffsStore.getState().bringBack(sessionId, handoffId, result);
        setBusy(false);
      }}
    >
      带回原任务
    </button>
  );
}

function useStoredSession(sessionId: string): Session | undefined {
  return useSessionsStore((s) => s.known[sessionId] ?? Object.values(s.byProject).flatMap((p) => p.sessions).find((x) => x.id === sessionId));
}

/** The hand-off action of a result file in the project panel, as for the session's messages. */
export function ResultHandoffAction({ sessionId, artifact }: { sessionId: string; artifact: ArtifactRecord }) {
  const session = useStoredSession(sessionId);
  const handoff = useSessionHandoff(sessionId);
  const binding = useExpertsStore((s) => s.bindings[sessionId]);
  if (artifact.availability !== 'available') return null;
  if (handoff) return artifact.role === 'result' ? <BringBackButton sessionId={sessionId} handoffId={handoff.handoffId} result={{ artifactId: artifact.id }} /> : null;
  if (session && binding !== undefined && binding.expert === null) return <HandOffButton session={session} item={{ artifactId: artifact.id }} />;
  return null;
}
