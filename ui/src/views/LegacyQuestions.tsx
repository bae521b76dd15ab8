// Questions the agent asked through its older question tool, above the composer, oldest first.
// Each is answered with one of its choices, a typed text or both, which starts the follow-up
// turn; or cancelled, which leaves the session's queue paused. The list is read when the session
// opens and again whenever a turn of it ends (a question is kept when its turn closes).
import { lazy, Suspense, useEffect } from 'react';
import { useLegacyStore } from '../store/legacy';
import './permissions.css';

const QuestionCard = lazy(() => import('./LegacyQuestionCard'));

interface Props {
  sessionId: string;
  projectPath: string;
  /** A turn of the session is under way: the list is read again when it ends. */
  busy: boolean;
}

export function LegacyQuestions({ sessionId, projectPath, busy }: Props) {
  const questions = useLegacyStore((s) => s.questions[sessionId]);
  useEffect(() => {
    if (!busy) void useLegacyStore.getState().load(sessionId);
  }, [sessionId, busy]);
  if (!questions || questions.length === 0) return null;
  return (
    <div className="permission-dock" data-testid="legacy-questions">
      <Suspense fallback={null}>
        {questions.map((q) => (
          <QuestionCard key={q.key} q={q} projectPath={projectPath} />
        ))}
      </Suspense>
    </div>
  );
}
