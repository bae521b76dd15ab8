// The Lumidex to-do inbox of the signed-in user, as the native inbox task pushes it: a snapshot
// replaces the held set, "hi.created" adds, "hi.closed" removes; other events and hint-only
// payloads only mark that the next snapshot (which the native side fetches at once) is due.
//
// Generations: every start answers a generation and every event carries one. Events of any
// other generation are dropped; events of a newer one that arrive while a start is still
// unanswered are held until it answers. Each applied change is acknowledged to the native side
// (the receipts only feed its log: at most 200 ids each).
import { create } from 'zustand';
import { invoke, listen, renderError, type Unlisten } from '../../ipc';
import { cutText, MAX_DESKTOP_BODY, useNotificationsStore } from '../../store/notifications';

export const SNAPSHOT_EVENT = 'lumidex://inbox-snapshot';
export const EVENT_EVENT = 'lumidex://notification-event';
export const STATUS_EVENT = 'lumidex://notification-status';
export const MAX_RECEIPT_IDS = 200;
const MAX_SEEN_EVENTS = 500;

export interface LumidexInteraction {
  interactionId: string;
  version?: number;
  projectId: string;
  workItemTitle: string;
  kind: string;
  status: string;
  question: string;
  reasonCode: string;
  canCancel: boolean;
  deepLinkPath: string;
  createdAt: string;
  updatedAt: string;
}

export interface PushPayload {
  interactionId: string;
  version?: number;
  projectId?: string;
  kind?: string;
  status?: string;
  title?: string;
  question?: string | null;
  deepLinkPath?: string;
}

export interface PushEvent {
  type: string;
  eventId: string;
  occurredAt: string;
  payload: PushPayload;
}

export interface InboxStatus {
  connected: boolean;
  mode: string;
  error: string | null;
}

interface Envelope<T> {
  generation: number;
  payload: T;
}

/** The status line's text, or null when nothing is to be shown. */
export function statusText(status: InboxStatus | null): string | null {
  if (!status) return null;
  const { error } = status;
  if (error === null) return status.connected ? '实时推送已连接' : '轮询中（每 60 秒）';
  if (error === 'snapshot_sso_failed') return '待办同步失败：登录交换失败';
  if (error === 'snapshot_inbox_failed') return '待办同步失败：接口错误';
  if (error === 'snapshot_timeout') return '待办同步超时';
  if (error === 'push_superseded') return null;
  if (error.startsWith('push_')) return '推送连接失败，正在重试';
  return null;
}

/** The desktop notice of a new to-do. */
export function newTodoBody(question: string): string {
  const prefix = '新的 Lumidex 待办：';
  return prefix + cutText(question, MAX_DESKTOP_BODY - [...prefix].length);
}

/** A pushed payload that carries the whole interaction (not only a hint). */
function interactionOf(p: PushPayload): LumidexInteraction | null {
  if (typeof p.projectId !== 'string' || typeof p.kind !== 'string' || typeof p.status !== 'string') return null;
  return {
    interactionId: p.interactionId,
    projectId: p.projectId,
    workItemTitle: p.title ?? '',
    kind: p.kind,
    status: p.status,
    question: p.question ?? '',
    reasonCode: '',
    canCancel: false,
    deepLinkPath: p.deepLinkPath ?? '',
    createdAt: '',
    updatedAt: '',
  };
}

export interface InboxState {
  /** The generation of the last answered start; null while stopped. */
  generation: number | null;
  starting: boolean;
  items: LumidexInteraction[];
  status: InboxStatus | null;
  /** A pushed change that only the next snapshot brings in full. */
  refreshDue: boolean;
  cancelling: string | null;
  cancelError: string | null;
  start(): Promise<void>;
  stop(): Promise<void>;
  /** Forgets everything (the native side stopped already: sign-out). */
  reset(): void;
  cancel(interactionId: string): Promise<void>;
}

let subscriptions: Promise<Unlisten[]> | null = null;
let held: Array<() => void> = [];
let heldGeneration = 0;
const seenEvents = new Set<string>();

function receipt(generation: number, phase: string, ids: string[], eventId: string | null = null): void {
  void invoke('lumidex_notification_observe', {
    generation,
    phase,
    observed_at_ms: Date.now(),
    interaction_ids: ids.slice(0, MAX_RECEIPT_IDS),
    event_id: eventId,
  }).catch(() => undefined);
}

function announce(added: LumidexInteraction[]): void {
  if (added.length === 0) return;
  const notifications = useNotificationsStore.getState();
  notifications.add(
    added.map((i) => ({ id: `lumidex:${i.interactionId}`, source: 'Lumidex', title: i.question, at: Date.now() })),
    { desktopBody: newTodoBody(added[0].question) },
  );
}

export const useLumidexInboxStore = create<InboxState>((set, get) => {
  // Runs `apply` now when `generation` is current, later when a start that may answer it is
  // still unanswered, never otherwise.
  const route = (generation: number, apply: () => void) => {
    const current = get().generation;
    if (current !== null && generation === current && !get().starting) {
      apply();
    } else if (get().starting && (current === null || generation > current)) {
      heldGeneration = Math.max(heldGeneration, generation);
      held.push(() => {
        if (get().generation === generation) apply();
      });
    }
  };

  const setItems = (items: LumidexInteraction[]) => {
    const before = get().items;
    const changed = before.length !== items.length || before.some((b, i) => b.interactionId !== items[i]?.interactionId);
    set({ items, refreshDue: false });
    return changed;
  };
  const badge = (generation: number) => receipt(generation, 'badge_committed', get().items.map((i) => i.interactionId));

  const onSnapshot = (e: Envelope<LumidexInteraction[]>) =>
    route(e.generation, () => {
      if (!Array.isArray(e.payload)) return;
      const known = new Set(get().items.map((i) => i.interactionId));
      const hadItems = get().items.length > 0 || get().status !== null;
      const changed = setItems(e.payload);
      receipt(e.generation, 'store_snapshot_applied', e.payload.map((i) => i.interactionId));
      if (changed) badge(e.generation);
      if (hadItems) announce(e.payload.filter((i) => !known.has(i.interactionId)));
    });

  const onEvent = (e: Envelope<PushEvent>) =>
    route(e.generation, () => {
      const ev = e.payload;
      if (!ev || typeof ev.eventId !== 'string' || !ev.payload) return;
      if (seenEvents.has(ev.eventId)) return;
      seenEvents.add(ev.eventId);
      if (seenEvents.size > MAX_SEEN_EVENTS) seenEvents.delete(seenEvents.values().next().value as string);
      const id = ev.payload.interactionId;
      const items = get().items;
      let next = items;
      const full = interactionOf(ev.payload);
      if (ev.type === 'hi.created' && full) {
        if (!items.some((i) => i.interactionId === id)) next = [...items, full];
      } else if (ev.type === 'hi.closed') {
        next = items.filter((i) => i.interactionId !== id);
      } else {
        set({ refreshDue: true });
      }
      if (next !== items) set({ items: next });
      receipt(e.generation, 'store_event_applied', [id], ev.eventId);
      if (next.length !== items.length) badge(e.generation);
      if (next.length > items.length && full) announce([full]);
    });

  const onStatus = (e: Envelope<InboxStatus>) => route(e.generation, () => set({ status: e.payload }));

  const subscribe = () => {
    if (!subscriptions)
      subscriptions = Promise.all([
        listen<Envelope<LumidexInteraction[]>>(SNAPSHOT_EVENT, onSnapshot),
        listen<Envelope<PushEvent>>(EVENT_EVENT, onEvent),
        listen<Envelope<InboxStatus>>(STATUS_EVENT, onStatus),
      ]);
    return subscriptions;
  };

  return {
    generation: null,
    starting: false,
    items: [],
    status: null,
    refreshDue: false,
    cancelling: null,
    cancelError: null,

    async start() {
      await subscribe();
      held = [];
      heldGeneration = 0;
      set({ starting: true });
      try {
        const generation = await invoke<number>('lumidex_notification_start');
        set({ generation, starting: false, items: [], status: null, refreshDue: false });
      } catch {
        set({ starting: false, generation: null });
      }
      const replay = held;
      held = [];
      for (const apply of replay) apply();
    },

    async stop() {
      set({ generation: null, items: [], status: null, refreshDue: false });
      await invoke('lumidex_notification_stop').catch(() => undefined);
    },

    reset() {
      held = [];
      set({ generation: null, starting: false, items: [], status: null, refreshDue: false, cancelling: null, cancelError: null });
    },

    async cancel(interactionId) {
      set({ cancelling: interactionId, cancelError: null });
      try {
        await invoke('lumidex_notification_cancel', { interaction_id: interactionId });
        const generation = get().generation;
        set((s) => ({ cancelling: null, items: s.items.filter((i) => i.interactionId !== interactionId) }));
        if (generation !== null) badge(generation);
      } catch (e) {
        set({ cancelling: null, cancelError: renderError(e) });
      }
    },
  };
});

/** Tests only: forget the subscriptions and the events seen. */
export function resetInboxForTests(): void {
  subscriptions = null;
  held = [];
  seenEvents.clear();
  useLumidexInboxStore.getState().reset();
}
