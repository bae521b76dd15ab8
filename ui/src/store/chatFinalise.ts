// The end of a turn in the chat store: the finished turn becomes its stored message (with the
// timing the window measured), is saved under the run's lease and the run is closed. A turn a
// paired remote device started is shown, never saved.
import { newMessage, type Message, type TokenUsage } from '../chat/types';
import { itemsToBlocks, toolMs, turnItems, turnText, type LiveTurn } from '../chat/turn';
import type { SessionMeta } from '../chat/status';
import { errorCode, shownError } from '../chat/errors';
import { CONNECTION_LOST, invoke, prepareArgs } from '../ipc';
import { useRunsStore } from './runs';
import { deferred, emptyMeta, randomId, rejoining, type ChatKit } from './chatState';

/** The MessageTiming the window fills for a finished turn. */
export function buildTiming(turn: LiveTurn, meta: SessionMeta, sentAt: number | undefined): Record<string, number | boolean | null> {
  const start = sentAt ?? turn.startedAt;
  const t: Record<string, number | boolean | null> = {
    ttftMs: turn.firstContentAt !== undefined ? Math.max(0, Math.round(turn.firstContentAt - start)) : null,
    toolMs: Math.round(toolMs(turn.items)),
    saveMs: null,
    acpReadyMs: meta.phases.acpReadyAt !== undefined ? Math.max(0, Math.round(meta.phases.acpReadyAt - start)) : null,
    dispatchMs: meta.phases.requestDispatchedAt !== undefined ? Math.max(0, Math.round(meta.phases.requestDispatchedAt - start)) : null,
  };
  const sent = meta.phases.requestSentAt;
  if (sent !== undefined && sent >= start) t.requestSentMs = Math.round(sent - start);
  if (sent !== undefined && turn.firstContentAt !== undefined && turn.firstContentAt >= sent)
    t.requestToFirstContentMs = Math.round(turn.firstContentAt - sent);
  for (const key of [
    'gitBaselineMs',
    'resourcePrepareMs',
    'resourcePreparedAtMs',
    'acpReadyWaitMs',
    'availableSkillCount',
    'configuredMcpCount',
  ]) {
    const v = meta.measurements[key];
    if (typeof v === 'number' && Number.isFinite(v) && v >= 0) t[key] = key === 'gitBaselineMs' ? v : Math.round(v);
  }
  const prep = meta.measurements.resourcePrepareMs;
  const prepAt = meta.measurements.resourcePreparedAtMs;
  if (typeof prep === 'number' && typeof prepAt === 'number') {
    t.resourcePreparedBeforeSend = prepAt <= start;
    t.resourcePrepareWaitMs = Math.max(0, Math.round(Math.min(prep, prepAt - start)));
  }
  if (meta.usage) {
    t.contextUsedTokens = meta.usage.used;
    t.contextWindowTokens = meta.usage.size;
  }
  return t;
}

/** The stored form of a turn's items: its answer text and its blocks. */
export function turnMessage(sid: string, id: string, items: LiveTurn['items'], stopReason?: string): Message {
  return newMessage({ id, sessionId: sid, role: 'assistant', content: turnText(items), blocks: itemsToBlocks(items, stopReason) });
}

/**
 * The history with a turn's answer after the user message it answers (and what already stands
 * after that message, up to the next user message); at the end when that message is not in it. A
 * queued turn the window follows while this answer is still being saved must not take its place.
 */
function placeAnswer(hist: Message[], answers: string | undefined, answer: Message): Message[] {
  const at = answers === undefined ? -1 : hist.findIndex((m) => m.id === answers);
  if (at < 0) return [...hist, answer];
  let i = at + 1;
  while (i < hist.length && hist[i].role !== 'user') i += 1;
  return [...hist.slice(0, i), answer, ...hist.slice(i)];
}

export function finaliseActions({ set, get, patch }: ChatKit) {
  /** Saves the finished turn under the run lease and closes the run; repeats once if asked. */
  const runFinalise = async (sid: string) => {
    const f = get().finalise[sid];
    if (!f) return;
    const projectSave = async () => {
      patch('finalise', sid, { ...f, state: 'saving', error: undefined });
      const args: Record<string, unknown> = { message: f.message };
      if (f.lease) args.run_lease = f.lease;
      // The record holds the answer twice (its content and its text blocks): a long one is
      // written out over several tasks, never in the frame that ended the turn.
      await invoke('chat_save_message', await prepareArgs(args));
    };
    const close = async () => {
      if (!f.lease || f.terminalEventId === undefined) return;
      patch('finalise', sid, { ...f, state: 'finalising', error: undefined });
      const run = await invoke<{ runId?: string; sessionId?: string; phase?: string; terminal?: { eventId?: string } }>(
        'chat_run_finalize',
        { session_id: sid, lease: f.lease, terminal_event_id: f.terminalEventId },
      );
      const ok =
        run?.runId === f.lease.runId &&
        run.sessionId === sid &&
        run.phase === 'closed' &&
        run.terminal?.eventId === f.terminalEventId;
      if (!ok) throw '收尾结果与本回合不符，请重新收尾';
    };
    try {
      const skipSave = f.lease !== undefined && f.message.id === '';
      for (let attempt = 0; ; attempt++) {
        try {
          if (!skipSave) await projectSave();
          await close();
          break;
        } catch (e) {
          // The store asks for the result again when it was not kept whole: save, then close.
          if (attempt === 0 && typeof e === 'string' && (errorCode(e) === 'RUN_RESULT_NOT_SAVED' || e === CONNECTION_LOST)) continue;
          throw e;
        }
      }
      set((st) => {
        const cur = st.finalise[sid];
        const hist = st.history[sid] ?? [];
        const keep = cur?.message.id !== '' && !hist.some((m) => m.id === f.message.id);
        return {
          finalise: { ...st.finalise, [sid]: cur ? { ...cur, state: 'done' } : undefined },
          history: keep ? { ...st.history, [sid]: placeAnswer(hist, f.answers, f.message) } : st.history,
          live: st.live[sid]?.done ? { ...st.live, [sid]: undefined } : st.live,
          pending: { ...st.pending, [sid]: undefined },
        };
      });
      // A check of the run read while its end was not yet known is answered: the run is closed.
      if (f.lease) useRunsStore.getState().dismiss(sid, f.lease.runId);
    } catch (e) {
      patch('finalise', sid, { ...f, state: 'failed', error: shownError(e) });
      patch('pending', sid, undefined);
    }
  };

  /** The finished turn as the message it becomes, with what the window measured of it. */
  const finishedMessage = (sid: string, id: string, turn: LiveTurn): Message => {
    const st = get();
    const meta = st.meta[sid] ?? emptyMeta();
    const pend = st.pending[sid];
    const sentAt = pend?.startedAt;
    return {
      ...turnMessage(sid, id, turnItems(turn), turn.stopReason),
      tokensUsed: turn.usage ? turn.usage.inputTokens + turn.usage.outputTokens : 0,
      createdAt: new Date(Date.now() - (performance.now() - (turn.firstEventAt ?? turn.startedAt))).toISOString(),
      model: meta.currentModel ?? (pend?.modelId || undefined) ?? turn.model ?? null,
      durationMs: Math.max(0, Math.round(performance.now() - (sentAt ?? turn.startedAt))),
      timing: buildTiming(turn, meta, sentAt),
      usage: (turn.usage as TokenUsage | null) ?? null,
    };
  };

  /**
   * A paired device's turn stays in the column as it streamed, marked as such, and nothing of it
   * is saved: the device sent it, and the agent's own conversation keeps it.
   */
  const keepRemoteTurn = (sid: string, turn: LiveTurn) => {
    const message: Message = { ...finishedMessage(sid, randomId(), turn), remote: true };
    set((st) => ({
      finalise: { ...st.finalise, [sid]: { state: 'done', message } },
      history: { ...st.history, [sid]: [...(st.history[sid] ?? []), message] },
      live: st.live[sid]?.done ? { ...st.live, [sid]: undefined } : st.live,
      stopping: { ...st.stopping, [sid]: false },
    }));
  };

  const startFinalise = (sid: string, turn: LiveTurn) => {
    if (turn.remote) {
      keepRemoteTurn(sid, turn);
      return;
    }
    const st = get();
    const followed = st.followed[sid] ?? null;
    let id: string;
    if (!followed) id = randomId();
    else {
      // Joined late and not (yet) read back from its first event: its rest is not the answer.
      if (turn.whole === false && rejoining.has(sid)) {
        deferred.add(sid);
        return;
      }
      // Not a turn this window can save: the native side keeps the run for a recovery check.
      if (!followed.terminalEventId || followed.resultMessageIds.length > 1 || turn.whole === false) {
        patch('pending', sid, undefined);
        patch('stopping', sid, false);
        // The turn ended without its end (a lost connection): ask what became of the run.
        void useRunsStore.getState().refresh(sid, followed.lease.runId);
        return;
      }
      id = followed.resultMessageIds[0] ?? '';
    }
    const message = finishedMessage(sid, id, turn);
    patch('finalise', sid, {
      state: 'saving',
      message,
      lease: followed?.lease,
      terminalEventId: followed?.terminalEventId ?? undefined,
      answers: st.pending[sid]?.message.id,
    });
    patch('stopping', sid, false);
    void runFinalise(sid);
  };

  return { runFinalise, startFinalise };
}
