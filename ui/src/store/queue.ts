// The window's copy of every session's queue. Snapshots come from the queue commands' answers,
// from chat://queue and from chat_queue_list_all after the events are subscribed; each carries
// the session's queue revision, and an older one never replaces a newer one (snapshots of one
// session may arrive out of order). A queued turn that starts (chat://queue-started) is handed
// to the chat store, which follows and finalises it like a turn sent from the composer.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { shownError } from '../chat/errors';
import type { Message } from '../chat/types';

export type InputDelivery = 'pending' | 'dispatching' | 'delivered' | 'delivery_unknown' | 'failed' | 'cancelled';

export interface QueueConfig {
  projectPath: string;
  endpointId: string;
  modelId: string;
  auto: boolean;
  fingerprint: string;
}

export interface QueueDraft {
  inputId: string;
  sessionId: string;
  content: string;
  blocks: unknown;
  config: QueueConfig;
}

export interface QueuedInput {
  sequence: number;
  revision: number;
  status: InputDelivery;
  runId: string | null;
  dispatched: boolean;
  draft: QueueDraft;
  createdAt: string;
  unsettled: boolean;
  reviewed: boolean;
}

/** An input as the window hands it to the queue or into a running turn. */
export interface QueueRequest {
  sessionId: string;
  inputId: string;
  projectPath: string;
  content: string;
  blocks: unknown[] | null;
  endpointId: string;
  modelId: string;
  auto: boolean;
}

/** A new input typed by the user, under a fresh id, with the selection it goes out under. */
export function newQueueRequest(sessionId: string, projectPath: string, text: string, sel: { endpointId: string; modelId: string }): QueueRequest {
  return {
    sessionId,
    inputId: globalThis.crypto.randomUUID(),
    projectPath,
    content: text.trim(),
    blocks: null,
    endpointId: sel.endpointId,
    modelId: sel.modelId,
    auto: false,
  };
}

export interface QueueSnapshot {
  sessionId: string;
  revision: number;
  paused: boolean;
  pauseReason: string | null;
  inputs: QueuedInput[];
}

/** What the strip says for each pause reason the native side writes. */
export const PAUSE_TEXTS: Record<string, string> = {
  user: '队列已暂停',
  configuration_changed: '配置已变更，请核对后按当前配置继续',
  configuration_unavailable: '待发输入的配置已不可用，请核对后继续',
  restart: 'Corvane 重新启动，队列已暂停，请核对后继续',
  delivery_unknown: '上一条输入交付不明，请核对后继续',
  steering_delivery_unconfirmed: '引导输入交付未确认，请核对后继续',
  steering_not_sent: '引导输入未发送，请核对后继续',
  error: '上一回合出错，队列已暂停',
  refused: '上一回合被拒绝，队列已暂停',
  max_tokens: '上一回合达到输出上限，队列已暂停',
  interrupted_incomplete: '上一回合被中断，队列已暂停',
  cancelled: '上一回合已停止，队列已暂停',
  disconnected: '连接已断开，队列已暂停',
  not_sent: '上一条输入未发送，队列已暂停',
  result_save_failed: '回合结果保存失败，队列已暂停',
  compaction_not_confirmed: '上下文压缩未确认，队列已暂停',
  context_transition_cancelled: '上下文迁移已取消，队列已暂停',
  context_transition_not_confirmed: '上下文迁移未确认，队列已暂停',
  context_transition_budget_rejected: '上下文迁移超出预算，队列已暂停',
  compaction_recovery_required: '上下文压缩需要核对，队列已暂停',
  compaction_interrupted: '上下文压缩被中断，队列已暂停',
  compaction_not_dispatched: '上下文压缩未派发，队列已暂停',
};

/** The banner line of a paused queue: the reason's text, said to be a pause when it does not say so itself. */
export function pauseText(reason: string | null): string {
  const text = reason ? (PAUSE_TEXTS[reason] ?? reason) : '队列已暂停';
  // Some reasons the native side writes are the sentence already ("已取消待答，队列保持暂停").
  return text.includes('队列已暂停') || text.includes('队列保持暂停') ? text : `队列已暂停：${text}`;
}

function isSnapshot(v: unknown): v is QueueSnapshot {
  if (!v || typeof v !== 'object') return false;
  const q = v as Record<string, unknown>;
  return typeof q.sessionId === 'string' && typeof q.revision === 'number' && typeof q.paused === 'boolean' && Array.isArray(q.inputs);
}

/** The pending inputs of a snapshot, in queue order. */
export function pendingInputs(q: QueueSnapshot | undefined): QueuedInput[] {
  return q ? q.inputs.filter((i) => i.status === 'pending') : [];
}

/**
 * The inputs the strip shows: those that still hold the queue up, and those that never went
 * out (their text stays in view until the user lets it go).
 */
export function shownInputs(q: QueueSnapshot | undefined): QueuedInput[] {
  return q ? q.inputs.filter((i) => i.unsettled || i.status === 'failed') : [];
}

/** Pause reasons that come from the user's own hand: a stop, or the pause button. */
const USER_PAUSES: ReadonlySet<string> = new Set(['user', 'cancelled']);

/**
 * Whether the next input may resume the queue and go out itself: the queue holds nothing that
 * it could overtake and is paused only because the user stopped it.
 */
export function resumesOnSend(q: QueueSnapshot | undefined): boolean {
  return !!q && q.paused && USER_PAUSES.has(q.pauseReason ?? 'user') && !q.inputs.some((i) => i.unsettled);
}

interface QueueStarted {
  run: { runId: string; sessionId: string; inputId: string };
  message: Message;
}

export interface QueueState {
  queues: Record<string, QueueSnapshot | undefined>;
  error: Record<string, string | undefined>;
  /** Applies a snapshot unless one with a higher revision is already held. */
  apply: (snapshot: unknown) => void;
  applyError: (payload: unknown) => void;
  loadAll: () => Promise<void>;
  load: (sessionId: string) => Promise<void>;
  /** Runs a queue command; its answer is applied, its error kept for the session. */
  run: (sessionId: string, cmd: string, args: object) => Promise<boolean>;
  edit: (sessionId: string, input: QueuedInput, content: string) => Promise<boolean>;
  cancel: (sessionId: string, input: QueuedInput) => Promise<boolean>;
  review: (sessionId: string, input: QueuedInput) => Promise<boolean>;
  setPaused: (sessionId: string, paused: boolean) => Promise<boolean>;
  /** Confirms the current selection for every pending input and resumes. */
  resumeWithCurrent: (sessionId: string, selection: { endpointId: string; modelId: string; projectPath: string }) => Promise<boolean>;
  configurationChanged: (sessionId: string) => Promise<boolean>;
  onStarted: (payload: unknown) => void;
}

/** Set by the chat store: adopts a queued turn that the native side started. */
let adopt: ((started: QueueStarted) => void) | null = null;
export function onQueuedTurn(f: (started: QueueStarted) => void): void {
  adopt = f;
}

export const useQueueStore = create<QueueState>()((set, get) => ({
  queues: {},
  error: {},

  apply: (snapshot) => {
    if (!isSnapshot(snapshot)) return;
    set((st) => {
      const held = st.queues[snapshot.sessionId];
      if (held && held.revision > snapshot.revision) return st;
      return { queues: { ...st.queues, [snapshot.sessionId]: snapshot } };
    });
  },

  applyError: (payload) => {
    if (!payload || typeof payload !== 'object') return;
    const p = payload as { sessionId?: unknown; error?: unknown };
    if (typeof p.error !== 'string') return;
    const sid = typeof p.sessionId === 'string' ? p.sessionId : '';
    // Shown as the window shows every error: the sentence, not the codes before it.
    set((st) => ({ error: { ...st.error, [sid]: shownError(p.error) } }));
    // The state could not be read with the change: read it again.
    if (sid) void get().load(sid);
  },

  loadAll: async () => {
    try {
      const list = await invoke<unknown[]>('chat_queue_list_all');
      for (const q of Array.isArray(list) ? list : []) get().apply(q);
    } catch (e) {
      set((st) => ({ error: { ...st.error, '': shownError(e) } }));
    }
  },

  load: async (sid) => {
    try {
      get().apply(await invoke('chat_queue_list', { session_id: sid }));
    } catch {
      // The next event or command answer brings it.
    }
  },

  run: async (sid, cmd, args) => {
    try {
      get().apply(await invoke(cmd, args));
      set((st) => ({ error: { ...st.error, [sid]: undefined } }));
      return true;
    } catch (e) {
      set((st) => ({ error: { ...st.error, [sid]: shownError(e) } }));
      void get().load(sid);
      return false;
    }
  },

  edit: (sid, input, content) =>
    get().run(sid, 'chat_queue_edit', { session_id: sid, input_id: input.draft.inputId, revision: input.revision, content, blocks: input.draft.blocks ?? null }),
  cancel: (sid, input) => get().run(sid, 'chat_queue_cancel', { session_id: sid, input_id: input.draft.inputId, revision: input.revision }),
  review: (sid, input) => get().run(sid, 'chat_queue_review', { session_id: sid, input_id: input.draft.inputId, revision: input.revision }),
  setPaused: (sid, paused) => get().run(sid, 'chat_queue_pause', { session_id: sid, revision: get().queues[sid]?.revision ?? 0, paused }),

  resumeWithCurrent: (sid, sel) => {
    const q = get().queues[sid];
    const requests = pendingInputs(q).map((i) => ({
      sessionId: sid,
      inputId: i.draft.inputId,
      projectPath: sel.projectPath,
      content: i.draft.content,
      blocks: i.draft.blocks ?? null,
      endpointId: sel.endpointId,
      modelId: sel.modelId,
      auto: false,
    }));
    return get().run(sid, 'chat_queue_resume_configuration', { session_id: sid, revision: q?.revision ?? 0, requests });
  },

  configurationChanged: (sid) => get().run(sid, 'chat_queue_configuration_changed', { session_id: sid }),

  onStarted: (payload) => {
    if (!payload || typeof payload !== 'object') return;
    const p = payload as Partial<QueueStarted> & { input?: unknown };
    if (!p.run || typeof p.run.sessionId !== 'string' || !p.message) return;
    adopt?.(p as QueueStarted);
  },
}));
