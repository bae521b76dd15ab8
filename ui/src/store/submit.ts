// What an input typed in the composer becomes: the first message of a new conversation, a send,
// an entry of the session's queue (a turn is under way, or the queue holds or pauses input), or
// an input into the running turn; and the endpoint and model it goes out under. The chat view
// holds what only it knows (the picker's choice, the session's endpoint once read, its notice
// line) and hands it over as a `Composing`; everything else is read from the stores here.
import type { Session } from '../chat/types';
import { isBusy } from '../chat/status';
import { shownError } from '../chat/errors';
import { DEFAULT_TITLE, titleFrom } from '../chat/titles';
import { invoke } from '../ipc';
import { navigate } from '../router';
import { useChatStore } from './chat';
import { useExpertsStore } from '../features/experts/experts';
import { newQueueRequest, pendingInputs, resumesOnSend, useQueueStore, type QueueSnapshot } from './queue';
import { useRuntimeStore } from './runtime';
import { useSessionsStore } from './sessions';
import { useSettingsStore } from './settings';
import { useSteeringStore } from './steering';
import { readBackSession, type ModelChoice } from './modelSwitch';

export const NO_MODEL = '尚无可用模型，请先在设置中添加端点并启用模型';

/** The endpoint and model an input goes out under. */
export type InputSelection = { modelId: string; endpointId: string };

/** What the chat view knows of the input's session when it is submitted. */
export interface Composing {
  /** The session shown; null for a draft (a conversation not stored yet). */
  sessionId: string | null;
  draftProject?: string;
  projectPath: string;
  session: Session | undefined;
  /** The choice the header's model picker shows, if any. */
  shownChoice: ModelChoice | undefined;
  /** The model the agent reports for the shown session. */
  reportedModel: string | undefined;
  /** The shown session's endpoint as read (null until it is), and where a read one is kept. */
  endpointId: string | null;
  keepEndpoint: (endpointId: string) => void;
  /** The notice under the composer: a text, or undefined to clear it. */
  notice: (text: string | undefined) => void;
}

/** Whether what is typed now joins the queue: a turn is under way, or the queue holds or pauses input. */
export function joinsQueue(busy: boolean, q: QueueSnapshot | undefined): boolean {
  return busy || pendingInputs(q).length > 0 || ((q?.paused ?? false) && !resumesOnSend(q));
}

/**
 * Resolves when a turn the user stopped has ended (or the stop gave up): an input typed right
 * after Esc goes out after that turn, never into it, and the stop's pause is written by then.
 */
function stoppedTurnOver(sid: string): Promise<void> {
  const over = () => {
    const c = useChatStore.getState();
    return !isBusy(c, sid) || !c.stopping[sid];
  };
  if (over()) return Promise.resolve();
  return new Promise((resolve) => {
    const unsubscribe = useChatStore.subscribe(() => {
      if (!over()) return;
      unsubscribe();
      resolve();
    });
  });
}

/** The selection an input of session `sid` goes out under; null (with a notice) when there is none. */
export async function inputSelection(c: Composing, sid: string, s: Session | undefined): Promise<InputSelection | null> {
  let ep = sid === c.sessionId ? c.endpointId : null;
  if (!ep) {
    try {
      ep = await invoke<string>('chat_current_endpoint', { session_id: sid });
      if (sid === c.sessionId) c.keepEndpoint(ep);
    } catch (e) {
      c.notice(shownError(e));
      return null;
    }
  }
  if (s?.model === '__auto__') {
    const defaults = useSettingsStore.getState().defaults;
    if (!defaults.model) {
      c.notice('请先在设置中选择默认模型');
      return null;
    }
    return { modelId: defaults.model, endpointId: defaults.endpointId || ep };
  }
  if (s?.model) return { modelId: s.model, endpointId: ep };
  // No model of its own yet (a draft's first send among them): the one the header shows.
  if (c.shownChoice) return { modelId: c.shownChoice.modelId, endpointId: c.shownChoice.endpointId || ep };
  const reported = sid === c.sessionId ? c.reportedModel : undefined;
  if (reported) return { modelId: reported, endpointId: ep };
  c.notice(NO_MODEL);
  return null;
}

/**
 * A draft's first message: the session is stored (titled by it) and the message sent there. With
 * an expert chosen the session is bound to it from the start; an expert with its own endpoint and
 * model gives the session those, and the message goes out under them.
 */
async function startConversation(c: Composing, project: string, text: string): Promise<boolean> {
  const expert = useExpertsStore.getState().draftChoice[project];
  // The model the draft's picker shows; refused before a session is stored for nothing.
  const chosen = expert?.endpointId && expert.modelId ? { endpointId: expert.endpointId, modelId: expert.modelId } : c.shownChoice;
  if (!chosen) {
    c.notice(NO_MODEL);
    return false;
  }
  const chat = useChatStore.getState;
  let made: Session | null;
  if (expert) {
    const started = await useExpertsStore.getState().startSession(expert.id, project, titleFrom(text));
    // A refusal belongs to what was typed: the text stays in the composer, the refusal above it.
    if (!started.ok) c.notice(started.error);
    made = started.ok ? started.value : null;
    if (made) useExpertsStore.getState().chooseForDraft(project, null);
  } else {
    made = await useSessionsStore.getState().create(project, titleFrom(text));
  }
  if (!made) return false;
  chat().preheat(made.id, project);
  const sel = { modelId: chosen.modelId, endpointId: chosen.endpointId };
  navigate({ name: 'session', id: made.id });
  await chat().loadHistory(made.id);
  const sent = await chat().send({ sessionId: made.id, projectPath: project, text, ...sel });
  // The send stored the draft's model with the session: the header reads it from the row.
  if (sent) await readBackSession(made.id, project).catch(() => undefined);
  return sent;
}

/** Puts the input in the session's queue; false (with the queue's notice) when it was refused. */
async function enqueue(c: Composing, sid: string, text: string): Promise<boolean> {
  if (!useRuntimeStore.getState().features?.queue) {
    c.notice('队列入口已关闭');
    return false;
  }
  const sel = await inputSelection(c, sid, c.session);
  if (!sel) return false;
  const request = newQueueRequest(sid, c.projectPath, text, sel);
  const queued = await useQueueStore.getState().run(sid, 'chat_queue_enqueue', { request });
  if (!queued) c.notice(useQueueStore.getState().error[sid]);
  return queued;
}

/** Submits what the composer holds; true when it was taken (sent, queued or stored). */
export async function submitInput(c: Composing, text: string): Promise<boolean> {
  c.notice(undefined);
  const sid = c.sessionId;
  if (!sid) return c.draftProject ? startConversation(c, c.draftProject, text) : false;
  const chat = useChatStore.getState;
  if (chat().stopping[sid]) {
    c.notice('上一回合正在停止，结束后随即发送');
    await stoppedTurnOver(sid);
    c.notice(undefined);
    await useQueueStore.getState().load(sid);
  }
  // Read now, not at the last render: a send typed while the previous one was still on its
  // way must see the turn that one started.
  const queue = useQueueStore.getState();
  if (resumesOnSend(queue.queues[sid])) {
    // Paused only by the user's stop and empty: this input is what the user wants next.
    if (!(await queue.setPaused(sid, false))) {
      c.notice(useQueueStore.getState().error[sid]);
      return false;
    }
  }
  if (joinsQueue(isBusy(chat(), sid), useQueueStore.getState().queues[sid])) return enqueue(c, sid, text);
  const sel = await inputSelection(c, sid, c.session);
  if (!sel) return false;
  // Asked before the send: the history then holds the prompt being sent too.
  const first = firstPrompt(sid, c.session);
  const sent = await chat().send({ sessionId: sid, projectPath: c.projectPath, text, ...sel });
  // A session made with its folder is titled by its first prompt, as a new conversation is.
  if (sent && first && titleFrom(text) !== DEFAULT_TITLE) void useSessionsStore.getState().rename(sid, titleFrom(text));
  return sent;
}

/** Whether the session still has its stored default title and no prompt of the user yet. */
export function firstPrompt(sid: string, session: Session | undefined): boolean {
  const history = useChatStore.getState().history[sid];
  return session?.title === DEFAULT_TITLE && history !== undefined && !history.some((m) => m.role === 'user');
}

/** Into the running turn: under the turn's own endpoint and model, which steering cannot change. */
export async function steerInput(c: Composing, runId: string | null | undefined, text: string): Promise<boolean> {
  const sid = c.sessionId;
  if (!sid || !runId) return false;
  c.notice(undefined);
  const run = useSteeringStore.getState().runs[runId]?.run;
  const own = typeof run?.endpointId === 'string' && typeof run.modelId === 'string' ? { endpointId: run.endpointId, modelId: run.modelId } : null;
  const sel = own ?? (await inputSelection(c, sid, c.session));
  if (!sel) return false;
  return useSteeringStore.getState().steer(runId, newQueueRequest(sid, c.projectPath, text, sel));
}
