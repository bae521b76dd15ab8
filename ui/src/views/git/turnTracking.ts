// Notes the start of every chat turn for the git panel's turn review: a turn the window sends
// (its message enters the send road) is captured here, and the send waits for the capture
// before the prompt reaches the agent; a turn the queue starts comes with the queue's own
// record in chat://queue-started.
import { listen } from '../../ipc';
import { addSendGate, useChatStore, type ChatState } from '../../store/chat';
import { readQueueStarted, useGitStore } from '../../store/git';

let started = false;

/** The sends that began between two chat states: a new message in its saving step. */
export function newSends(next: Pick<ChatState, 'pending'>, prev: Pick<ChatState, 'pending'>) {
  const out: { sessionId: string; projectPath: string; userMessageId: string }[] = [];
  for (const [sessionId, p] of Object.entries(next.pending)) {
    if (!p || p.state !== 'saving' || prev.pending[sessionId]?.message.id === p.message.id) continue;
    out.push({ sessionId, projectPath: p.projectPath, userMessageId: p.message.id });
  }
  return out;
}

export function startTurnTracking(): void {
  // Once per page; never in a test without a page.
  if (started || typeof window === 'undefined') return;
  started = true;
  useChatStore.subscribe((next, prev) => {
    if (next.pending === prev.pending) return;
    for (const send of newSends(next, prev)) useGitStore.getState().turnStarting(send);
  });
  // The prompt goes out once the record is taken: an agent quicker than the capture would
  // otherwise have changed the files the record reads, and the review would show nothing.
  addSendGate((sessionId) => useGitStore.getState().turnCapture(sessionId));
  void listen('chat://queue-started', (payload) => {
    const start = readQueueStarted(payload);
    if (start) useGitStore.getState().queueTurnStarted(start);
  });
}
