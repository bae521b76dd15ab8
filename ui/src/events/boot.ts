// Start-up of the window's chat road, in order: subscribe to every pushed event first, then
// read what the native side holds. After a reconnect the same state is read again, because
// events sent while the link was down are gone.
import { EventHub } from './hub';
import { useChatStore } from '../store/chat';
import { useProjectsStore } from '../store/projects';
import { useQueueStore } from '../store/queue';
import { useRunsStore } from '../store/runs';
import { useRuntimeStore } from '../store/runtime';
import { useSessionsStore } from '../store/sessions';
import { useSettingsStore } from '../store/settings';
import { usePermissionRulesStore } from '../store/permissionRules';
import { useTraceStore } from '../store/trace';
import { useSteeringStore } from '../store/steering';
import { useLegacyStore } from '../store/legacy';
import { useCompactionStore } from '../store/compaction';
import { startTurnTracking } from '../store/turnTracking';
import { readReloadOnce } from '../store/reload';

let hub: EventHub | null = null;

async function readRuns(): Promise<void> {
  // The queues that need the user (paused ones after a restart among them), once subscribed.
  void useQueueStore.getState().loadAll();
  await useRunsStore.getState().load();
  await useRuntimeStore.getState().loadActive();
  // A page that starts while a turn runs has seen none of its status events.
  useChatStore.getState().restoreActive(useRuntimeStore.getState().active);
  // Nor the turn's start: it is read back and rebuilt, and streams on from there.
  await useChatStore.getState().rejoin(Object.values(useRunsStore.getState().bySession).flat());
}

export async function resync(): Promise<void> {
  const chat = useChatStore.getState();
  // The reload notices of the sessions opened so far: a change pushed while down is gone too.
  for (const sid of Object.keys(chat.history)) readReloadOnce(sid);
  await Promise.all([
    readRuns(),
    useProjectsStore.getState().load(),
    useSessionsStore.getState().refresh(),
    useRuntimeStore.getState().loadSidecar(),
    ...Object.keys(chat.history).map((sid) => chat.loadHistory(sid)),
    useSteeringStore.getState().reread(),
    useLegacyStore.getState().reread(),
    useCompactionStore.getState().reread(),
  ]);
}

/** Subscribes and runs the start-up reads; returns the hub (tests flush it). */
export function boot(): EventHub {
  if (hub) return hub;
  hub = new EventHub();
  hub.start(() => void resync());
  // Turns are tracked for the git panel's turn review from start-up on, whether it is open or not.
  startTurnTracking();
  // The native side holds no rules until the window pushes them.
  usePermissionRulesStore.getState().start();
  // The trace view's rows and notices, and its reload after a reconnect.
  useTraceStore.getState().start();
  void Promise.all([
    useSettingsStore.getState().load(),
    useRuntimeStore.getState().loadFeatures(),
    useRuntimeStore.getState().loadSidecar(),
    useProjectsStore.getState().load(),
  ]).then(readRuns);
  return hub;
}

export function shutdownForTests(): void {
  hub?.stop();
  hub = null;
}
