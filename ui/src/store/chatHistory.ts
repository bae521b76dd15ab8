// The chat store's stored history: reading it, the results of the agent's background work and
// Corvane's own notices the native side saved into it, and letting sessions go.
import { newMessage, type Message } from '../chat/types';
import { shownError } from '../chat/errors';
import { invoke } from '../ipc';
import type { ChatKit, ChatState } from './chatState';

export const BACKGROUND_NOT_SAVED = '后台任务结果未能保存';

/** Notices of sessions whose history was not read yet, kept until it is. */
const earlyNotices = new Map<string, Message[]>();

/** The history with the message in its place by its time (unchanged when it holds it already). */
function placeByTime(hist: Message[], message: Message): Message[] {
  if (hist.some((m) => m.id === message.id)) return hist;
  const at = Date.parse(message.createdAt);
  let i = hist.length;
  while (i > 0 && Date.parse(hist[i - 1].createdAt) > at) i -= 1;
  return [...hist.slice(0, i), message, ...hist.slice(i)];
}

/** A message the native side stored and sent, when it is one of `role`. */
function readStoredMessage(payload: unknown, role: 'assistant' | 'system'): Message | null {
  if (!payload || typeof payload !== 'object') return null;
  const m = payload as Partial<Message>;
  if (typeof m.id !== 'string' || typeof m.sessionId !== 'string' || m.role !== role || typeof m.content !== 'string') return null;
  return newMessage({ ...m, id: m.id, sessionId: m.sessionId, role: m.role, content: m.content });
}

export function historyActions({ set, patch }: ChatKit): Pick<ChatState, 'loadHistory' | 'receiveBackground' | 'receiveNotice' | 'backgroundFailed' | 'forget'> {
  return {
    loadHistory: async (sid) => {
      try {
        const list = await invoke<Message[]>('chat_history', { session_id: sid });
        // A notice saved while the history was read may have come before the history did.
        const early = earlyNotices.get(sid) ?? [];
        earlyNotices.delete(sid);
        const read = Array.isArray(list) ? list : [];
        set((st) => {
          // A paired device's turns are nowhere but here: they stay while the page lives.
          const remote = (st.history[sid] ?? []).filter((m) => m.remote);
          return {
            history: { ...st.history, [sid]: [...early, ...remote].reduce(placeByTime, read) },
            historyError: { ...st.historyError, [sid]: undefined },
          };
        });
      } catch (e) {
        patch('historyError', sid, shownError(e));
      }
    },

    receiveBackground: (payload) => {
      const message = readStoredMessage(payload, 'assistant');
      if (!message) return;
      const sid = message.sessionId;
      // A history not read yet brings the stored result along when it is; a result the agent
      // sent again is the same message.
      set((st) => {
        // The stored result takes the place of the agent's cycle the page showed.
        const cycle = st.cycle[sid] ? { ...st.cycle, [sid]: undefined } : st.cycle;
        const hist = st.history[sid];
        if (!hist || hist.some((m) => m.id === message.id)) return { cycle };
        return { cycle, history: { ...st.history, [sid]: [...hist, message] } };
      });
    },

    receiveNotice: (payload) => {
      const notice = readStoredMessage(payload, 'system');
      if (!notice) return;
      const sid = notice.sessionId;
      set((st) => {
        const hist = st.history[sid];
        if (!hist) {
          earlyNotices.set(sid, [...(earlyNotices.get(sid) ?? []), notice]);
          return {};
        }
        const placed = placeByTime(hist, notice);
        return placed === hist ? {} : { history: { ...st.history, [sid]: placed } };
      });
    },

    backgroundFailed: (payload) => {
      if (typeof payload === 'string' && payload !== '') patch('notice', payload, BACKGROUND_NOT_SAVED);
    },

    forget: (ids) =>
      set((st) => {
        const drop = <V>(r: Record<string, V>) => {
          const out = { ...r };
          for (const id of ids) delete out[id];
          return out;
        };
        return {
          history: drop(st.history),
          live: drop(st.live),
          cycle: drop(st.cycle),
          meta: drop(st.meta),
          followed: drop(st.followed),
          expect: drop(st.expect),
          pending: drop(st.pending),
          finalise: drop(st.finalise),
        };
      }),
  };
}
