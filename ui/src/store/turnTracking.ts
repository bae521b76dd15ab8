// Notes the start of every chat turn for the git panel's turn review: a turn the window sends
// (its message enters the send road) is captured here, and the send waits for the capture
// before the prompt reaches the agent; a turn the queue starts comes with the queue's own
// record in chat://queue-started, which the event hub hands to the git store. When a turn ends,
// what it changed is recorded, so that the review shows the turn's own changes and not the
// user's later edits.
import { useChatStore } from './chat';
import { addSendGate } from './chatSend';
import { isBusy, type TurnState } from '../chat/status';
import { useGitStore } from './git';

let started = false;

/** The sends that began between two chat states: a new message in its saving step. */
export function newSends(next: Pick<TurnState, 'pending'>, prev: Pick<TurnState, 'pending'>) {
  const out: { sessionId: string; projectPath: string; userMessageId: string }[] = [];
  for (const [sessionId, p] of Object.entries(next.pending)) {
    if (!p || p.state !== 'saving' || prev.pending[sessionId]?.message.id === p.message.id) continue;
    out.push({ sessionId, projectPath: p.projectPath, userMessageId: p.message.id });
  }
  return out;
}

/** The sessions whose turn ended between two chat states (busy before, not now). */
export function endedTurns(next: Pick<TurnState, 'pending' | 'live' | 'finalise'>, prev: Pick<TurnState, 'pending' | 'live' | 'finalise'>) {
  const sessions = new Set([...Object.keys(prev.pending), ...Object.keys(prev.live), ...Object.keys(prev.finalise)]);
  return [...sessions].filter((sid) => isBusy(prev, sid) && !isBusy(next, sid));
}

export function startTurnTracking(): void {
  // Once per page; never in a test without a page.
  if (started || typeof window === 'undefined') return;
  started = true;
  useChatStore.subscribe((next, prev) => {
    if (next.pending !== prev.pending) for (const send of newSends(next, prev)) useGitStore.getState().turnStarting(send);
    if (next.pending === prev.pending && next.live === prev.live && next.finalise === prev.finalise) return;
    for (const sid of endedTurns(next, prev)) void useGitStore.getState().turnEnded(sid, () => !isBusy(useChatStore.getState(), sid));
  });
  // The prompt goes out once the record is taken: an agent quicker than the capture would
  // otherwise have changed the files the record reads, and the review would show nothing.
  addSendGate((sessionId) => useGitStore.getState().turnCapture(sessionId));
}
