// The chat of each session: its stored history, the live turn streamed from the agent, the
// session state the agent reports (connection, model, usage, start-up), the send road, the stop
// button and the turn finaliser. Events reach this store only through the event hub, in
// per-frame batches. The state is declared in chatState.ts; each group of actions has its
// module (chatHistory, chatMeta, chatEvents, chatSend, chatFinalise, chatRejoin), composed here.
import { create } from 'zustand';
import { newMessage } from '../chat/types';
import { useQueueStore, onQueuedTurn, type QueueSnapshot } from './queue';
import { onLegacyAnswer } from './legacy';
import { onSteeringDelivered } from './steering';
import { chatKit, type ChatState } from './chatState';
import { historyActions } from './chatHistory';
import { metaActions } from './chatMeta';
import { eventActions } from './chatEvents';
import { sendActions } from './chatSend';
import { finaliseActions } from './chatFinalise';
import { rejoinActions } from './chatRejoin';

/** Whether a queued input the window adopted is known not to run: failed, or not dispatched. */
function queuedInputFailed(q: QueueSnapshot | undefined, inputId: string): boolean {
  const input = q?.inputs.find((i) => i.draft.inputId === inputId);
  if (!input) return false;
  return input.status === 'failed' || input.status === 'cancelled' || (input.status === 'pending' && !input.dispatched);
}

export const useChatStore = create<ChatState>()((set, get) => {
  const kit = chatKit(set, get);
  const { runFinalise, startFinalise } = finaliseActions(kit);
  return {
    history: {},
    historyError: {},
    live: {},
    cycle: {},
    meta: {},
    followed: {},
    expect: {},
    pending: {},
    finalise: {},
    stopping: {},
    notice: {},

    ...historyActions(kit),
    ...metaActions(kit),
    ...eventActions(kit, startFinalise),
    ...sendActions(kit),
    ...rejoinActions(kit, startFinalise),
    retryFinalise: (sid) => runFinalise(sid),
  };
});

// Queued turns the native side starts, and answers to older questions, are followed here like
// the composer's own.
onQueuedTurn((started) => useChatStore.getState().adoptQueued(started));
onLegacyAnswer((sid, message, view) => useChatStore.getState().followAnswer(sid, message, view));
// An input sent into the running turn that the agent took joins the history as the user's
// message, under the id the native side stored it with; the running turn shows it where the
// agent took it, between what it answered before and its answer to the input.
onSteeringDelivered((sid, input, legId) =>
  useChatStore.setState((st) => {
    const id = input.draft.inputId;
    const hist = st.history[sid];
    const turn = st.live[sid];
    const out: Partial<typeof st> = {};
    if (turn && !turn.done && !turn.remote && !turn.steers?.some((s) => s.inputId === id))
      out.live = { ...st.live, [sid]: { ...turn, steers: [...(turn.steers ?? []), { inputId: id, legId }] } };
    if (hist && !hist.some((m) => m.id === id)) {
      const message = newMessage({ id, sessionId: sid, role: 'user', content: input.draft.content, blocks: input.draft.blocks ?? null });
      out.history = { ...st.history, [sid]: [...hist, message] };
    }
    return out;
  }),
);

// A queued input whose start failed leaves no send waiting for it: a queue error for its
// session before its turn began, or a snapshot that shows it failed or not dispatched.
useQueueStore.subscribe((q, prev) => {
  const chat = useChatStore.getState();
  const clear: string[] = [];
  for (const [sid, p] of Object.entries(chat.pending)) {
    if (!p?.queuedInputId) continue;
    const turn = chat.live[sid];
    if (turn !== undefined && !turn.done) continue;
    const errored = q.error[sid] !== undefined && q.error[sid] !== prev.error[sid] && !chat.followed[sid];
    if (errored || (q.queues[sid] !== prev.queues[sid] && queuedInputFailed(q.queues[sid], p.queuedInputId))) clear.push(sid);
  }
  if (clear.length === 0) return;
  useChatStore.setState((st) => {
    const pending = { ...st.pending };
    const expect = { ...st.expect };
    for (const sid of clear) {
      pending[sid] = undefined;
      expect[sid] = {};
    }
    return { pending, expect };
  });
});
