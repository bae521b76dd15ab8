// What the agent waits on the user for: its permission requests and its questions, as the
// native side pushes them (`permission_request` / `permission_resolved` on `acp://event` and
// `acp://background-event`), and the user's answers through `chat_respond_permission`.
//
// No command lists what is pending, so the window keeps what it was shown. A request is
// removed when its resolution arrives, whoever settled it (answer, time-out, stop, close,
// lost connection); a resolution can overtake its own request, so resolved ids are kept and a
// late request of one of them is never shown. An answer whose reply arrives after the
// resolution keeps the card until the reply, so that a failure text is still seen.
import { create } from 'zustand';
import type { AcpEnvelope } from '../chat/types';
import { errorCode, shownError } from '../chat/errors';
import { invoke } from '../ipc';

export type OptionKind = 'allow_once' | 'allow_always' | 'reject_once' | 'reject_always';

export interface PermissionOption {
  optionId: string;
  name: string;
  kind: OptionKind | string;
}

export type RequestState = 'open' | 'sending' | 'sent' | 'failed';

export interface PermissionRequest {
  requestId: string;
  sessionId: string;
  instanceId: number;
  /** The agent's description of the tool call as it came (null when the native side could not convert it). */
  toolCall: Record<string, unknown> | null;
  toolCallId?: string;
  title: string;
  options: PermissionOption[];
  question: boolean;
  background: boolean;
  arrivedAt: number;
  state: RequestState;
  /** The option sent last (shown as the choice while waiting). */
  chosen?: string;
  error?: string;
  /** Its resolution already came while the answer was on its way. */
  resolved?: boolean;
}

export interface PermissionsState {
  requests: Record<string, PermissionRequest>;
  /** Tool calls the user refused, by tool call id: their cards read "已拒绝", not "失败". */
  refusedTools: Record<string, true>;
  /** Sessions whose agent approves file edits itself since the user allowed them for the session. */
  autoEdits: Record<string, true>;
  /** Ids whose resolution was seen (bounded); a request arriving after it is dropped. */
  resolved: string[];
  apply: (env: AcpEnvelope, background: boolean, now?: number) => void;
  respond: (requestId: string, optionId: string, answers?: Record<string, string>) => Promise<void>;
  dismiss: (requestId: string) => void;
  /** Puts the agent back to asking before each edit; the error text when the agent refused. */
  endAutoEdits: (sessionId: string) => Promise<string | null>;
}

const RESOLVED_KEEP = 256;

/** The agent events this store takes. */
export const PERMISSION_EVENT_TYPES: ReadonlySet<string> = new Set(['permission_request', 'permission_resolved']);

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/** A question of the question form: `_meta.corvaneQuestion` is the integer 1, or the title is exactly "AskUserQuestion". */
export function isQuestion(toolCall: unknown): boolean {
  if (!isRecord(toolCall)) return false;
  const meta = toolCall._meta;
  if (isRecord(meta) && meta.corvaneQuestion === 1) return true;
  return toolCall.title === 'AskUserQuestion';
}

function readOptions(v: unknown): PermissionOption[] {
  if (!Array.isArray(v)) return [];
  const out: PermissionOption[] = [];
  for (const o of v) {
    if (!isRecord(o) || typeof o.optionId !== 'string') continue;
    out.push({ optionId: o.optionId, name: typeof o.name === 'string' && o.name !== '' ? o.name : o.optionId, kind: typeof o.kind === 'string' ? o.kind : '' });
  }
  return out;
}

/** Reads a `permission_request` envelope; null when it is not a usable one. */
export function readPermissionRequest(env: AcpEnvelope, background: boolean, now: number): PermissionRequest | null {
  if (env.type !== 'permission_request' || typeof env.requestId !== 'string' || env.requestId === '') return null;
  const toolCall = isRecord(env.toolCall) ? env.toolCall : null;
  const id = toolCall && typeof toolCall.toolCallId === 'string' ? toolCall.toolCallId : undefined;
  const title = toolCall && typeof toolCall.title === 'string' ? toolCall.title : '';
  return {
    requestId: env.requestId,
    sessionId: env.connectionId,
    instanceId: env.instanceId,
    toolCall,
    toolCallId: id,
    title,
    options: readOptions(env.options),
    question: isQuestion(toolCall),
    background,
    arrivedAt: now,
    state: 'open',
  };
}

type Held = Pick<PermissionsState, 'requests' | 'resolved'>;

/** The state after one permission event; the same object when the event changes nothing. */
export function reducePermissionEvent(held: Held, env: AcpEnvelope, background: boolean, now: number): Held {
  if (env.type === 'permission_request') {
    const req = readPermissionRequest(env, background, now);
    if (!req || held.requests[req.requestId] || held.resolved.includes(req.requestId)) return held;
    return { ...held, requests: { ...held.requests, [req.requestId]: req } };
  }
  if (env.type === 'permission_resolved') {
    const id = env.requestId;
    if (typeof id !== 'string' || id === '') return held;
    const resolved = held.resolved.includes(id) ? held.resolved : [...held.resolved, id].slice(-RESOLVED_KEEP);
    const req = held.requests[id];
    if (!req) return resolved === held.resolved ? held : { ...held, resolved };
    const requests = { ...held.requests };
    // An answer on its way keeps its card until its reply says how it went.
    if (req.state === 'sending') requests[id] = { ...req, resolved: true };
    else delete requests[id];
    return { requests, resolved };
  }
  return held;
}

/** What the card does with the reply of `chat_respond_permission`. */
export function afterReply(req: PermissionRequest, error: string | null): PermissionRequest | null {
  if (error === null) return req.resolved ? null : { ...req, state: 'sent', error: undefined };
  // Already settled another way: nothing is left to answer.
  if (errorCode(error) === 'NOT_PENDING') return null;
  return { ...req, state: 'failed', error: shownError(error) };
}

/**
 * What an answer the agent took leaves in the window: the tool call it refused, and whether the
 * agent now approves file edits itself. The installed agent's "allow all edits during this
 * session" on an edit puts its own session into its accept-edits mode without telling the client.
 */
export function answerEffect(req: PermissionRequest, optionId: string): { refusedTool?: string; autoEdits: boolean } {
  const option = req.options.find((o) => o.optionId === optionId);
  if (!option || req.question) return { autoEdits: false };
  const refused = option.kind === 'reject_once' || option.kind === 'reject_always';
  return {
    refusedTool: refused ? req.toolCallId : undefined,
    autoEdits: option.kind === 'allow_always' && req.toolCall?.kind === 'edit',
  };
}

/** The agent's mode that asks before each edit. */
export const ASKING_MODE = 'default';

/** Whether the card's options can still be chosen. */
export function canAnswer(req: PermissionRequest): boolean {
  if (req.state === 'open') return true;
  // A failure that left the request unsettled may be tried again; after a resolution it may not.
  return req.state === 'failed' && !req.resolved;
}

/** The open requests of a session, oldest first. */
export function sessionRequests(requests: Record<string, PermissionRequest>, sessionId: string): PermissionRequest[] {
  return Object.values(requests)
    .filter((r) => r.sessionId === sessionId)
    .sort((a, b) => a.arrivedAt - b.arrivedAt);
}

export const usePermissionsStore = create<PermissionsState>()((set, get) => ({
  requests: {},
  resolved: [],
  refusedTools: {},
  autoEdits: {},
  apply: (env, background, now = Date.now()) => set((st) => reducePermissionEvent(st, env, background, now)),
  respond: async (requestId, optionId, answers) => {
    const req = get().requests[requestId];
    if (!req || !canAnswer(req)) return;
    set((st) => ({ requests: { ...st.requests, [requestId]: { ...req, state: 'sending', chosen: optionId, error: undefined } } }));
    let error: string | null = null;
    try {
      const args: Record<string, unknown> = { session_id: req.sessionId, project_path: '', request_id: requestId, option_id: optionId };
      if (answers) args.answers = answers;
      await invoke('chat_respond_permission', args);
    } catch (e) {
      error = typeof e === 'string' ? e : String(e);
    }
    set((st) => {
      const effect = error === null ? answerEffect(req, optionId) : { autoEdits: false };
      const marks: Partial<PermissionsState> = {};
      if (effect.refusedTool) marks.refusedTools = { ...st.refusedTools, [effect.refusedTool]: true };
      if (effect.autoEdits) marks.autoEdits = { ...st.autoEdits, [req.sessionId]: true };
      const cur = st.requests[requestId];
      if (!cur) return marks;
      const next = afterReply(cur, error);
      const requests = { ...st.requests };
      if (next) requests[requestId] = next;
      else delete requests[requestId];
      return { ...marks, requests };
    });
  },
  endAutoEdits: async (sessionId) => {
    try {
      await invoke('chat_set_mode', { session_id: sessionId, mode_id: ASKING_MODE });
    } catch (e) {
      return shownError(typeof e === 'string' ? e : String(e));
    }
    set((st) => {
      const autoEdits = { ...st.autoEdits };
      delete autoEdits[sessionId];
      return { autoEdits };
    });
    return null;
  },
  dismiss: (requestId) =>
    set((st) => {
      if (!st.requests[requestId]) return st;
      const requests = { ...st.requests };
      delete requests[requestId];
      return { requests };
    }),
}));
