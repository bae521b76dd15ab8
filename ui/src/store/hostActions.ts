// The agent's host actions (`corvane://host-action`): show a project file or the current
// turn's review in the project side panel, then tell the agent how it went with
// `host_action_ack` before the action's deadline. The panel store carries the request to the
// tab that serves it; the tab's `taken` is what "displayed" means here. A tab that does not
// take the request in time, a session the window does not show, or a second action while one
// is being shown each get their own status; a cancellation withdraws an action not yet shown
// and sends nothing.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { parseRoute } from '../router';
import { useProjectPanelStore, type PanelRequest } from './projectPanel';
import { useSessionsStore } from './sessions';

export const HOST_ACTION_VERSION = 1;

export type AckStatus = 'displayed' | 'empty' | 'not_visible' | 'unavailable' | 'busy' | 'error';

export interface HostActionEvent {
  version: number;
  requestId: string;
  sessionId: string;
  projectPath: string;
  projectKey: string;
  instanceId: number;
  deadlineAt: number;
  action: string;
  arguments: Record<string, unknown>;
}

/** The identity an acknowledgement echoes. */
export type AckIdentity = Pick<HostActionEvent, 'version' | 'requestId' | 'sessionId' | 'projectKey' | 'instanceId' | 'action'>;

export type Decision =
  | { kind: 'ignore' }
  | { kind: 'ack'; status: AckStatus; message: string }
  | { kind: 'show'; request: PanelRequest };

/** The longest the window waits for a tab to take a request, and the margin kept before the deadline. */
export const TAKE_WAIT_MS = 5000;
export const DEADLINE_MARGIN_MS = 1500;

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function isCount(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0;
}

/** The identity of an event, when it carries enough of one to be answered. */
export function readIdentity(payload: unknown): AckIdentity | null {
  if (!isRecord(payload)) return null;
  const { version, requestId, sessionId, projectKey, instanceId, action } = payload;
  if (!isCount(version) || typeof requestId !== 'string' || requestId === '' || typeof sessionId !== 'string') return null;
  if (typeof projectKey !== 'string' || !isCount(instanceId) || typeof action !== 'string') return null;
  return { version, requestId, sessionId, projectKey, instanceId, action };
}

export function readHostAction(payload: unknown): HostActionEvent | null {
  const id = readIdentity(payload);
  if (!id) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.projectPath !== 'string' || typeof p.deadlineAt !== 'number' || !isRecord(p.arguments)) return null;
  return { ...id, projectPath: p.projectPath, deadlineAt: p.deadlineAt, arguments: p.arguments };
}

export interface DecideContext {
  now: number;
  /** The session the window shows, if any. */
  shownSession: string | null;
  /** The project path the window knows for the action's session. */
  projectPath: string | null;
  /** Another action is being shown. */
  busy: boolean;
}

/** What the window does with one host action event. */
export function decide(payload: unknown, ctx: DecideContext): Decision {
  const id = readIdentity(payload);
  if (!id) return { kind: 'ignore' };
  const ev = readHostAction(payload);
  if (!ev) return { kind: 'ack', status: 'error', message: 'Malformed host action event' };
  if (ev.deadlineAt <= ctx.now) return { kind: 'ignore' };
  if (ev.version !== HOST_ACTION_VERSION) return { kind: 'ack', status: 'error', message: `Unsupported host action protocol version: ${ev.version}` };
  let request: PanelRequest;
  const root = ctx.projectPath ?? ev.projectPath;
  if (ev.action === 'open_file') {
    const path = ev.arguments.path;
    const view = ev.arguments.view ?? 'source';
    if (typeof path !== 'string' || path === '' || (view !== 'source' && view !== 'preview'))
      return { kind: 'ack', status: 'error', message: 'Malformed open_file arguments' };
    request = { kind: 'file', projectPath: root, path, view };
  } else if (ev.action === 'open_turn_review') {
    const path = ev.arguments.path ?? null;
    if (path !== null && typeof path !== 'string') return { kind: 'ack', status: 'error', message: 'Malformed open_turn_review arguments' };
    request = { kind: 'turnReview', projectPath: root, path };
  } else return { kind: 'ack', status: 'unavailable', message: `The window does not perform ${ev.action}` };
  if (ctx.shownSession !== ev.sessionId) return { kind: 'ack', status: 'not_visible', message: 'The session is not open in the window' };
  if (ctx.busy) return { kind: 'ack', status: 'busy', message: 'The window is still showing another host action' };
  return { kind: 'show', request };
}

/** How long the window waits for the tab before it answers "unavailable". */
export function takeWait(deadlineAt: number, now: number): number {
  return Math.max(0, Math.min(TAKE_WAIT_MS, deadlineAt - now - DEADLINE_MARGIN_MS));
}

export interface ShownAction {
  event: HostActionEvent;
  seq: number;
  /** The ack sent, once sent. */
  status?: AckStatus;
}

export interface HostActionsState {
  /** The action being shown (waiting for its tab), if any. */
  current: ShownAction | null;
  /** The last acknowledgements, newest last (what the window answered; for the user and tests). */
  answered: { requestId: string; action: string; status: AckStatus | 'withdrawn' }[];
  receive: (payload: unknown) => void;
  cancelled: (payload: unknown) => void;
}

function ack(id: AckIdentity, status: AckStatus, message: string | null): void {
  // Only the identity is echoed: the native side refuses any other key.
  const { version, requestId, sessionId, projectKey, instanceId, action } = id;
  const request = { version, requestId, sessionId, projectKey, instanceId, action, status, message };
  // A late or second answer is refused natively ("stale"); the agent has its result already.
  invoke('host_action_ack', { request }).catch(() => undefined);
}

function sessionProject(sessionId: string): string | null {
  const s = useSessionsStore.getState();
  const known = s.known[sessionId];
  if (known?.projectPath) return known.projectPath;
  for (const p of Object.values(s.byProject)) {
    const hit = p.sessions.find((x) => x.id === sessionId);
    if (hit?.projectPath) return hit.projectPath;
  }
  return null;
}

const ANSWERED_KEEP = 20;

export const useHostActionsStore = create<HostActionsState>()((set, get) => {
  const note = (requestId: string, action: string, status: AckStatus | 'withdrawn') =>
    set((st) => ({ answered: [...st.answered, { requestId, action, status }].slice(-ANSWERED_KEEP) }));

  let stopWatch: (() => void) | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const finish = (status: AckStatus | 'withdrawn', message: string | null) => {
    const cur = get().current;
    if (!cur) return;
    stopWatch?.();
    stopWatch = null;
    if (timer) clearTimeout(timer);
    timer = null;
    set({ current: null });
    if (status !== 'withdrawn') ack(cur.event, status, message);
    note(cur.event.requestId, cur.event.action, status);
  };

  return {
    current: null,
    answered: [],
    receive: (payload) => {
      const now = Date.now();
      const id = readIdentity(payload);
      const route = parseRoute(typeof location === 'undefined' ? '' : location.hash);
      const d = decide(payload, {
        now,
        shownSession: route.name === 'session' ? route.id : null,
        projectPath: id ? sessionProject(id.sessionId) : null,
        busy: get().current !== null,
      });
      if (d.kind === 'ignore' || !id) return;
      if (d.kind === 'ack') {
        ack(id, d.status, d.message);
        note(id.requestId, id.action, d.status);
        return;
      }
      const ev = readHostAction(payload)!;
      const panel = useProjectPanelStore.getState();
      panel.open(d.request);
      const seq = useProjectPanelStore.getState().request?.seq ?? -1;
      set({ current: { event: ev, seq } });
      // The tab that shows the request clears it: that is the moment it was displayed.
      stopWatch = useProjectPanelStore.subscribe((next, prev) => {
        if (prev.request?.seq !== seq || next.request?.seq === seq) return;
        if (next.request === null) finish('displayed', null);
        else finish('not_visible', 'Replaced by another request in the window');
      });
      if (useProjectPanelStore.getState().request?.seq !== seq) {
        finish('displayed', null);
        return;
      }
      timer = setTimeout(() => {
        // Withdraw the request so that a tab mounted later does not show it after the answer.
        stopWatch?.();
        stopWatch = null;
        useProjectPanelStore.getState().taken(seq);
        finish('unavailable', 'The project panel could not show the request');
      }, takeWait(ev.deadlineAt, now));
    },
    cancelled: (payload) => {
      if (!isRecord(payload) || typeof payload.requestId !== 'string') return;
      const cur = get().current;
      if (!cur || cur.event.requestId !== payload.requestId) return;
      // `taken` of our own sequence number clears the request only while it is still ours.
      const seq = cur.seq;
      stopWatch?.();
      stopWatch = null;
      useProjectPanelStore.getState().taken(seq);
      finish('withdrawn', null);
    },
  };
});
