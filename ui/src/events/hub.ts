// The one subscriber of the page's pushed events. It listens before the first start-up call
// (registration is synchronous, so nothing sent after it is missed), parses the agent event
// text, and hands everything to the stores; an event two stores follow is heard once and handed
// to both. Events named per object (a terminal's output) and those of a store started on its
// own (the trace, the app's liveness check) are subscribed through `subscribe` here, the one
// place that listens; a feature's events come from its record in the feature table. Agent
// events are collected and applied once per animation frame (in a task of their own right after
// it), and at most once per `MIN_GAP_MS`: a fast stream costs one store update
// (and one render of the page) per batch, and the page keeps idle time between them, where the
// browser can collect garbage instead of inside a frame.
import { listen, onConnectionChange, type Unlisten } from '../ipc';
import { readEnvelope, readReload, readStartup } from './order';
import { useChatStore } from '../store/chat';
import { useQueueStore } from '../store/queue';
import { useSteeringStore } from '../store/steering';
import { useCompactionStore } from '../store/compaction';
import { readSidecar, useRuntimeStore } from '../store/runtime';
import { PERMISSION_EVENT_TYPES, usePermissionsStore } from '../store/permissions';
import { useHostActionsStore } from '../store/hostActions';
import { PROJECT_SKILLS_CHANGED, useSkillPickerStore } from '../store/skillPicker';
import { ARTIFACTS_CHANGED, useArtifactsStore } from '../store/artifacts';
import { useFilesStore } from '../store/files';
import { receiveReload } from '../store/reload';
import { readQueueStarted, useGitStore } from '../store/git';
import { contributions } from '../features';
import type { FilesChanged } from '../model/files';
import type { AcpEnvelope } from '../chat/types';

export const EVENTS = {
  sidecar: 'sidecar-status',
  acp: 'acp://event',
  acpBackground: 'acp://background-event',
  phase: 'chat://phase',
  startup: 'chat://startup',
  reload: 'chat://runtime-reload',
  hostAction: 'corvane://host-action',
  hostActionCancelled: 'corvane://host-action-cancelled',
  queue: 'chat://queue',
  queueError: 'chat://queue-error',
  queueStarted: 'chat://queue-started',
  steering: 'chat://steering',
  compactionCapability: 'compaction://capability',
  compactionMaintenance: 'compaction://maintenance',
  compactionError: 'compaction://error',
  backgroundResult: 'chat://background-result',
  backgroundError: 'chat://background-error',
  noticeSaved: 'chat://notice-saved',
  projectSkills: PROJECT_SKILLS_CHANGED,
  artifacts: ARTIFACTS_CHANGED,
  projectFiles: 'project-files://changed',
} as const;

/**
 * Listens to one pushed event for a store that subscribes on its own (see the file's head);
 * resolves once registered, with the undo.
 */
export function subscribe<T = unknown>(event: string, cb: (payload: T) => void): Promise<Unlisten> {
  return listen<T>(event, cb);
}

/** Permission events go to their store at once: a card must not wait for the next frame. */
function permissionEvent(payload: unknown, background: boolean): AcpEnvelope | null {
  const env = readEnvelope(payload);
  if (env && PERMISSION_EVENT_TYPES.has(env.type)) {
    usePermissionsStore.getState().apply(env, background);
    return null;
  }
  return env;
}

type Scheduler = (cb: () => void) => void;

// Twenty updates a second still read as a smooth stream of text.
const MIN_GAP_MS = 50;

export function frameScheduler(): Scheduler {
  if (typeof requestAnimationFrame === 'function') {
    let last = -Infinity;
    // A hidden page gets no frames: a timer makes sure the batch is still applied.
    return (cb) => {
      let done = false;
      const run = () => {
        if (done) return;
        done = true;
        last = performance.now();
        cb();
      };
      // The batch goes in a task of its own right after the frame's callbacks, not inside one of
      // them: the frame's task then holds only what the browser draws (style, layout, paint),
      // and rendering the batch into the page is another task. Together they were one task as
      // long as both, long enough to hold up the page's input on a small machine.
      const go = () => {
        requestAnimationFrame(() => setTimeout(run, 0));
        setTimeout(run, 250);
      };
      const wait = last + MIN_GAP_MS - performance.now();
      if (wait > 0) setTimeout(go, wait);
      else go();
    };
  }
  return (cb) => setTimeout(cb, 16);
}

export class EventHub {
  private queue: AcpEnvelope[] = [];
  private scheduled = false;
  private readonly unlisten: Unlisten[] = [];
  private stopped = false;

  constructor(private readonly schedule: Scheduler = frameScheduler()) {}

  start(onReconnect: () => void): void {
    const sub = (event: string, cb: (p: unknown) => void) => {
      // A registration that completes after stop() is undone at once.
      void subscribe(event, cb).then((u) => (this.stopped ? u() : this.unlisten.push(u)));
    };
    sub(EVENTS.sidecar, (p) => {
      const s = readSidecar(p);
      if (s) useRuntimeStore.getState().setSidecar(s);
    });
    sub(EVENTS.acp, (p) => this.push(p));
    // Background work: what needs the user (its permissions), and the agent's own model cycle
    // between prompts, shown while it runs.
    sub(EVENTS.acpBackground, (p) => {
      const env = permissionEvent(p, true);
      if (env) useChatStore.getState().applyCycle(env);
    });
    sub(EVENTS.hostAction, (p) => useHostActionsStore.getState().receive(p));
    sub(EVENTS.hostActionCancelled, (p) => useHostActionsStore.getState().cancelled(p));
    sub(EVENTS.phase, (p) => useChatStore.getState().applyPhase(p));
    sub(EVENTS.startup, (p) => {
      const ev = readStartup(p);
      if (ev) useChatStore.getState().applyStartup(ev);
    });
    sub(EVENTS.reload, (p) => {
      if (!p || typeof p !== 'object') return;
      const { sessionId, state } = p as { sessionId?: unknown; state?: unknown };
      const r = readReload(state);
      if (typeof sessionId === 'string' && r) receiveReload(sessionId, r);
    });
    sub(EVENTS.queue, (p) => useQueueStore.getState().apply(p));
    sub(EVENTS.queueError, (p) => useQueueStore.getState().applyError(p));
    sub(EVENTS.queueStarted, (p) => {
      // The git panel's turn review takes the queue's record of what the files held first.
      const start = readQueueStarted(p);
      if (start) useGitStore.getState().queueTurnStarted(start);
      useQueueStore.getState().onStarted(p);
    });
    sub(EVENTS.steering, (p) => useSteeringStore.getState().apply(p));
    sub(EVENTS.compactionCapability, (p) => useCompactionStore.getState().applyCapability(p));
    sub(EVENTS.compactionMaintenance, (p) => void useCompactionStore.getState().acceptState(p));
    sub(EVENTS.compactionError, (p) => useCompactionStore.getState().applyError(p));
    sub(EVENTS.backgroundResult, (p) => useChatStore.getState().receiveBackground(p));
    sub(EVENTS.backgroundError, (p) => useChatStore.getState().backgroundFailed(p));
    sub(EVENTS.noticeSaved, (p) => useChatStore.getState().receiveNotice(p));
    sub(EVENTS.projectSkills, (p) => useSkillPickerStore.getState().changed(p));
    sub(EVENTS.artifacts, (p) => useArtifactsStore.getState().changed(p));
    sub(EVENTS.projectFiles, (p) => {
      void useFilesStore.getState().changed(p as FilesChanged);
      useGitStore.getState().filesChanged(p as { projectRoot?: string });
    });
    for (const events of contributions('events')) for (const [event, cb] of Object.entries(events)) sub(event, cb);
    let wasConnected: boolean | null = null;
    this.unlisten.push(
      onConnectionChange((up) => {
        if (up && wasConnected === false) onReconnect();
        wasConnected = up;
      }),
    );
  }

  stop(): void {
    this.stopped = true;
    this.queue = [];
    for (const u of this.unlisten.splice(0)) u();
  }

  /** Applies what is waiting at once (tests; and before reading state the view needs now). */
  flush(): void {
    this.scheduled = false;
    const batch = this.queue;
    this.queue = [];
    if (batch.length > 0) useChatStore.getState().applyAcp(batch);
  }

  private push(payload: unknown): void {
    const env = permissionEvent(payload, false);
    if (!env) return;
    // The compaction controls follow at once; the context figure goes with the batch, in order.
    if (env.type === 'compaction_update') useCompactionStore.getState().applyOperation(env.connectionId, env.operation);
    this.queue.push(env);
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => {
      if (this.scheduled) this.flush();
    });
  }
}
