// The agent's question form: one fieldset per question, its choices (radio buttons, or check
// boxes for a multiple choice), always a last choice "其他" with a text field, and a free-text
// field for a question without choices. Answered with option "answer" and a map from each
// question's text to the answer; declined with option "reject".
import { useState } from 'react';
import { canAnswer, usePermissionsStore, type PermissionRequest } from '../store/permissions';

export const ANSWER_OPTION = 'answer';
export const REJECT_OPTION = 'reject';
export const MULTI_JOIN = '、';

export interface QuestionChoice {
  label: string;
  description?: string;
}

export interface Question {
  question: string;
  header?: string;
  choices: QuestionChoice[];
  multiSelect: boolean;
}

export interface QuestionAnswer {
  picked: string[];
  other: boolean;
  otherText: string;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/**
 * The questions of a question request, read from its tool call's `rawInput.questions`. When
 * they cannot be read the form asks one free-text question under the tool call's title.
 */
export function readQuestions(toolCall: Record<string, unknown> | null): Question[] {
  const raw = toolCall && isRecord(toolCall.rawInput) ? toolCall.rawInput.questions : undefined;
  const out: Question[] = [];
  const seen = new Set<string>();
  if (Array.isArray(raw))
    for (const q of raw) {
      if (!isRecord(q) || typeof q.question !== 'string' || q.question.trim() === '' || seen.has(q.question)) continue;
      seen.add(q.question);
      const choices: QuestionChoice[] = [];
      if (Array.isArray(q.options))
        for (const o of q.options) {
          if (typeof o === 'string' && o !== '') choices.push({ label: o });
          else if (isRecord(o) && typeof o.label === 'string' && o.label !== '')
            choices.push({ label: o.label, description: typeof o.description === 'string' && o.description !== '' ? o.description : undefined });
        }
      out.push({
        question: q.question,
        header: typeof q.header === 'string' && q.header !== '' ? q.header : undefined,
        choices,
        multiSelect: q.multiSelect === true,
      });
    }
  if (out.length > 0) return out;
  const title = toolCall && typeof toolCall.title === 'string' && toolCall.title !== 'AskUserQuestion' && toolCall.title.trim() !== '' ? toolCall.title : '智能体的问题';
  return [{ question: title, choices: [], multiSelect: false }];
}

export function emptyAnswer(): QuestionAnswer {
  return { picked: [], other: false, otherText: '' };
}

/** The answer text of one question; '' when it is not answered yet. */
export function answerText(q: Question, a: QuestionAnswer): string {
  const parts = q.choices.length === 0 ? [] : q.choices.map((c) => c.label).filter((l) => a.picked.includes(l));
  const typed = a.otherText.trim();
  if ((q.choices.length === 0 || a.other) && typed !== '') parts.push(typed);
  return parts.join(MULTI_JOIN);
}

/** The answers map sent to the agent, or null while a question is still unanswered. */
export function buildAnswers(qs: readonly Question[], as: readonly QuestionAnswer[]): Record<string, string> | null {
  const out: Record<string, string> = {};
  for (let i = 0; i < qs.length; i++) {
    const text = answerText(qs[i], as[i] ?? emptyAnswer());
    if (text === '') return null;
    out[qs[i].question] = text;
  }
  return out;
}

/** One choice clicked: a radio replaces the choice (and leaves "其他"), a check box toggles it. */
export function pick(q: Question, a: QuestionAnswer, label: string | null): QuestionAnswer {
  if (label === null) return q.multiSelect ? { ...a, other: !a.other } : { ...a, picked: [], other: true };
  if (!q.multiSelect) return { ...a, picked: [label], other: false };
  return { ...a, picked: a.picked.includes(label) ? a.picked.filter((l) => l !== label) : [...a.picked, label] };
}

export function QuestionForm({ req }: { req: PermissionRequest }) {
  const respond = usePermissionsStore((s) => s.respond);
  const [questions] = useState(() => readQuestions(req.toolCall));
  const [answers, setAnswers] = useState<QuestionAnswer[]>(() => questions.map(emptyAnswer));
  const open = canAnswer(req);
  const built = buildAnswers(questions, answers);
  const update = (i: number, a: QuestionAnswer) => setAnswers((cur) => cur.map((x, j) => (j === i ? a : x)));
  return (
    <form
      className="question-form"
      data-testid="question-form"
      data-request={req.requestId}
      data-state={req.state}
      onSubmit={(e) => {
        e.preventDefault();
        if (built && open) void respond(req.requestId, ANSWER_OPTION, built);
      }}
    >
      <div className="permission-head">
        <span className="permission-badge">智能体提问</span>
        {req.background && <span className="permission-bg">后台任务</span>}
      </div>
      {questions.map((q, i) => {
        const a = answers[i];
        const name = `${req.requestId}-q${i}`;
        return (
          <fieldset key={q.question} className="question" data-testid="question" disabled={!open}>
            <legend>
              {q.header && <span className="question-chip">{q.header}</span>}
              <span className="question-text">{q.question}</span>
            </legend>
            {q.choices.map((c) => (
              <label key={c.label} className="question-choice">
                <input
                  type={q.multiSelect ? 'checkbox' : 'radio'}
                  name={name}
                  checked={a.picked.includes(c.label)}
                  onChange={() => update(i, pick(q, a, c.label))}
                />
                <span>{c.label}</span>
                {c.description && <span className="question-desc">{c.description}</span>}
              </label>
            ))}
            {q.choices.length > 0 ? (
              <div className="question-choice question-other">
                <label>
                  <input
                    type={q.multiSelect ? 'checkbox' : 'radio'}
                    name={name}
                    data-testid="question-other"
                    checked={a.other}
                    onChange={() => update(i, pick(q, a, null))}
                  />
                  <span>其他：</span>
                </label>
                <input
                  type="text"
                  className="question-other-text"
                  data-testid="question-other-text"
                  value={a.otherText}
                  placeholder="填写你的回答"
                  onFocus={() => !a.other && update(i, pick(q, a, null))}
                  onChange={(e) => update(i, { ...a, other: true, otherText: e.target.value })}
                />
              </div>
            ) : (
              <textarea
                className="question-free"
                data-testid="question-free"
                rows={2}
                value={a.otherText}
                placeholder="填写你的回答"
                onChange={(e) => update(i, { ...a, otherText: e.target.value })}
              />
            )}
          </fieldset>
        );
      })}
      <div className="permission-actions">
        <button type="submit" className="button-primary" data-testid="question-submit" disabled={!open || built === null}>
          提交回答
        </button>
        <button type="button" data-testid="question-reject" disabled={!open} onClick={() => void respond(req.requestId, REJECT_OPTION)}>
          拒绝回答
        </button>
        {open && built === null && <span className="permission-hint">请回答每个问题</span>}
      </div>
    </form>
  );
}
