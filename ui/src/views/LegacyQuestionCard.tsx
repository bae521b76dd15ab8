// One question of the older question tool with its choices, its typed answer and its cancel;
// loaded with the first such question, which most sessions never have.
import { useState } from 'react';
import { answerable, legacyAnswerText, legacyChoices, useLegacyStore, type LegacyQuestion } from '../store/legacy';

export default function QuestionCard({ q, projectPath }: { q: LegacyQuestion; projectPath: string }) {
  const legacy = useLegacyStore.getState;
  const busy = useLegacyStore((s) => s.busy[q.key] ?? false);
  const error = useLegacyStore((s) => s.error[q.key]);
  const choices = legacyChoices(q.followup.options);
  const [picked, setPicked] = useState<string | null>(null);
  const [typed, setTyped] = useState('');
  const open = answerable(q);
  const choice = choices.find((c) => c.id === picked);
  const ready = legacyAnswerText(choice, typed) !== '';
  return (
    <form
      className="question-form"
      data-testid="legacy-question"
      data-run={q.runId}
      data-call={q.followup.callId}
      data-revision={q.followup.revision}
      data-state={q.followup.state}
      onSubmit={(e) => {
        e.preventDefault();
        if (open && ready) void legacy().answer(q, projectPath, choice, typed);
      }}
    >
      <div className="permission-head">
        <span className="permission-badge">智能体提问</span>
        {!open && <span className="permission-bg">{q.followup.state === 'claimed' ? '正在回答' : '回合尚未结束'}</span>}
      </div>
      <fieldset className="question" disabled={!open || busy}>
        <legend>
          <span className="question-text">{q.followup.text}</span>
        </legend>
        {choices.map((c) => (
          <label key={c.id} className="question-choice">
            <input type="radio" name={q.key} data-testid="legacy-choice" value={c.id} checked={picked === c.id} onChange={() => setPicked(c.id)} />
            <span>{c.label}</span>
            {c.description && <span className="question-desc">{c.description}</span>}
          </label>
        ))}
        <textarea
          className="question-free"
          data-testid="legacy-text"
          rows={2}
          value={typed}
          placeholder={choices.length > 0 ? '补充说明（可选）' : '填写你的回答'}
          onChange={(e) => setTyped(e.target.value)}
        />
      </fieldset>
      {error && (
        <p className="composer-notice" role="alert" data-testid="legacy-error">
          {error}
        </p>
      )}
      <div className="permission-actions">
        <button type="submit" className="button-primary" data-testid="legacy-answer" disabled={!open || busy || !ready}>
          {busy ? '正在提交…' : '回答'}
        </button>
        <button type="button" data-testid="legacy-cancel" disabled={!open || busy} onClick={() => void legacy().cancel(q)}>
          取消待答
        </button>
      </div>
    </form>
  );
}
