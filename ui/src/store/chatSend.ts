// The send road of the chat store: a message is saved, waits for the send gates, and is sent
// (repeated once by its id when the answer was lost); a turn the native side started for a
// stored message is followed as if sent here; and the stop.
import { newMessage, type ExecutionView, type Message, type RunEventContext } from '../chat/types';
import { errorCode, errorText, shownError } from '../chat/errors';
import { readExecution } from '../events/order';
import { steeredInputs } from '../chat/turn';
import { CONNECTION_LOST, invoke } from '../ipc';
import { emptyMeta, randomId, type ChatKit, type ChatState } from './chatState';

/**
 * Work that must be done before a prompt goes out: the git panel's record of what the project's
 * files held when the turn started must be taken before the agent can change them. A gate gives
 * a promise for the session (or nothing); the send waits for the gates, all together for at most
 * SEND_GATE_LIMIT_MS, so that a slow one delays the prompt a little and never holds it back.
 */
type SendGate = (sessionId: string) => Promise<unknown> | undefined;
const sendGates: SendGate[] = [];
export const SEND_GATE_LIMIT_MS = 5_000;

export function addSendGate(gate: SendGate): () => void {
  sendGates.push(gate);
  return () => {
    const i = sendGates.indexOf(gate);
    if (i >= 0) sendGates.splice(i, 1);
  };
}

async function passSendGates(sid: string): Promise<void> {
  const waits = sendGates.map((g) => g(sid)).filter((w): w is Promise<unknown> => w !== undefined);
  if (waits.length === 0) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((r) => (timer = setTimeout(r, SEND_GATE_LIMIT_MS)));
  await Promise.race([Promise.allSettled(waits), limit]);
  clearTimeout(timer);
}

/** Shown under a user message whose send the native side refused before the agent got it. */
export const NOT_SENT_NOTE = '这条消息没有交给模型，可重新发送';

/** A run the native side closed before its input went out. */
function closedUnsent(view: ExecutionView | null): boolean {
  return view !== null && view.run.phase === 'closed' && view.run.terminal?.reason === 'not_sent';
}

export function sendActions({ set, get, patch }: ChatKit): Pick<ChatState, 'preheat' | 'send' | 'adoptQueued' | 'followAnswer' | 'resend' | 'restoreUnsent' | 'stop'> {
  /**
   * Follows a turn the native side started for a stored user message (a queued input, an answer
   * to an older question), as after a send of the composer: its message joins the history.
   */
  const follow = (
    sid: string,
    message: Message,
    run: { runId: string; modelId?: string | null; endpointId?: unknown },
    ctx: RunEventContext | null,
    queuedInputId?: string,
  ) =>
    set((st) => {
      const hist = st.history[sid];
      return {
        pending: {
          ...st.pending,
          [sid]: {
            message,
            queuedInputId,
            projectPath: '',
            modelId: run.modelId ?? '',
            endpointId: typeof run.endpointId === 'string' ? run.endpointId : '',
            state: 'sent',
            startedAt: performance.now(),
          },
        },
        expect: { ...st.expect, [sid]: { inputId: message.id, runId: run.runId } },
        followed: { ...st.followed, [sid]: ctx },
        meta: { ...st.meta, [sid]: { ...(st.meta[sid] ?? emptyMeta()), phases: {}, measurements: {}, needsRecovery: undefined } },
        finalise: { ...st.finalise, [sid]: undefined },
        live: st.live[sid]?.done ? { ...st.live, [sid]: undefined } : st.live,
        history: hist && !hist.some((m) => m.id === message.id) ? { ...st.history, [sid]: [...hist, message] } : st.history,
      };
    });

  return {
    preheat: (sid, projectPath) => {
      // Failures are only logged natively; the send reports what matters.
      invoke('chat_preheat', { session_id: sid, project_path: projectPath }).catch(() => undefined);
    },

    send: async ({ sessionId: sid, projectPath, text, modelId, endpointId, blocks }) => {
      const content = text.trim();
      if (content === '') return false;
      const message = newMessage({ id: randomId(), sessionId: sid, role: 'user', content, model: modelId || null, blocks: blocks ?? null });
      set((st) => ({
        pending: { ...st.pending, [sid]: { message, projectPath, modelId, endpointId, state: 'saving', startedAt: performance.now() } },
        expect: { ...st.expect, [sid]: { inputId: message.id } },
        followed: { ...st.followed, [sid]: null },
        meta: { ...st.meta, [sid]: { ...(st.meta[sid] ?? emptyMeta()), phases: {}, measurements: {}, needsRecovery: undefined } },
        finalise: { ...st.finalise, [sid]: undefined },
        live: st.live[sid]?.done ? { ...st.live, [sid]: undefined } : st.live,
      }));
      try {
        await invoke('chat_save_message', { message, input_selection: { endpointId, modelId, auto: false } });
      } catch (e) {
        // Not stored: the text goes back to the composer.
        set((st) => ({ pending: { ...st.pending, [sid]: undefined }, expect: { ...st.expect, [sid]: {} } }));
        patch('notice', sid, shownError(e));
        return false;
      }
      set((st) => ({ history: { ...st.history, [sid]: [...(st.history[sid] ?? []), message] } }));
      await get().resend(sid);
      return true;
    },

    adoptQueued: ({ run, message }) => follow(run.sessionId, message, run, null, run.inputId),

    followAnswer: (sid, message, view) => follow(sid, message, view.run, view.execution ? readExecution(view.execution) : null),

    resend: async (sid) => {
      const p = get().pending[sid];
      if (!p) return;
      patch('pending', sid, { ...p, state: 'sending', error: undefined });
      const args = {
        session_id: sid,
        project_path: p.projectPath,
        content: p.message.content,
        // The native side strips a hand-off block before the prompt goes out.
        blocks: p.message.blocks ?? null,
        model_id: p.modelId,
        endpoint_id: p.endpointId,
        user_message_id: p.message.id,
      };
      let view: ExecutionView | null = null;
      await passSendGates(sid);
      try {
        try {
          view = await invoke<ExecutionView>('chat_send', args);
        } catch (e) {
          // A send is repeatable by its message id: one lost answer is asked again.
          if (e !== CONNECTION_LOST) throw e;
          view = await invoke<ExecutionView>('chat_send', args);
        }
      } catch (e) {
        patch('pending', sid, { ...p, state: 'failed', error: shownError(e) });
        return;
      }
      // An input once closed as not sent never starts a turn: a copy of it goes out instead.
      if (closedUnsent(view)) {
        set((st) => ({ pending: { ...st.pending, [sid]: undefined } }));
        await get().send({ sessionId: sid, projectPath: p.projectPath, text: p.message.content, modelId: p.modelId, endpointId: p.endpointId, blocks: (p.message.blocks as unknown[] | null) ?? undefined });
        return;
      }
      set((st) => {
        const ctx = view?.execution ? readExecution(view.execution) : null;
        const runId = view?.run?.runId;
        return {
          pending: { ...st.pending, [sid]: { ...p, state: 'sent' } },
          expect: { ...st.expect, [sid]: { inputId: p.message.id, runId: typeof runId === 'string' ? runId : undefined } },
          followed: ctx && !st.followed[sid] ? { ...st.followed, [sid]: ctx } : st.followed,
        };
      });
    },

    restoreUnsent: async (sid, projectPath) => {
      const busy = () => {
        const st = get();
        return st.pending[sid] !== undefined || st.live[sid] !== undefined || st.followed[sid] !== undefined;
      };
      const hist = get().history[sid];
      const last = hist?.[hist.length - 1];
      // An input sent into a turn went out with that turn, which stands after it.
      if (!last || last.role !== 'user' || last.remote || busy() || steeredInputs(hist).has(last.id)) return;
      let view: ExecutionView | null = null;
      try {
        view = await invoke<ExecutionView>('chat_execution_input_state', { session_id: sid, input_id: last.id });
      } catch (e) {
        // No run and no record of a send: this input never went out.
        if (errorCode(errorText(e)) !== 'RUN_INPUT_STATE_UNKNOWN') return;
      }
      if (view !== null && !closedUnsent(view)) return;
      if (busy() || get().history[sid]?.at(-1)?.id !== last.id) return;
      const endpointId = typeof view?.run.endpointId === 'string' ? view.run.endpointId : '';
      patch('pending', sid, {
        message: last,
        projectPath,
        modelId: view?.run.modelId ?? last.model ?? '',
        endpointId,
        state: 'failed',
        error: NOT_SENT_NOTE,
        startedAt: performance.now(),
      });
    },

    stop: async (sid, projectPath) => {
      const st = get();
      const inputId = st.expect[sid]?.inputId ?? st.followed[sid]?.inputId;
      patch('stopping', sid, true);
      const live = st.live[sid];
      if (live && !live.done && live.stopAskedAt === undefined) patch('live', sid, { ...live, stopAskedAt: performance.now() });
      try {
        const args: Record<string, unknown> = { session_id: sid, project_path: projectPath };
        if (inputId) args.input_id = inputId;
        await invoke('chat_stop', args);
      } catch (e) {
        patch('stopping', sid, false);
        patch('notice', sid, shownError(e));
      }
    },
  };
}
