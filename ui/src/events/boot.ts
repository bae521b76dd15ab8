// Start-up of the window's chat road, in order: subscribe to every pushed event first, then
// read what the native side holds. After a reconnect the same state is read again, because
// events sent while the link was down are gone.
import { EventHub } from './hub';
import { useChatStore } from '../store/chat';
import { useProjectsStore } from '../store/projects';
import { useRunsStore } from '../store/runs';
import { useRuntimeStore } from '../store/runtime';
import { useSessionsStore } from '../store/sessions';
import { useSettingsStore } from '../store/settings';

let hub: EventHub | null = null;

async function readRuns(): Promise<void> {
  await useRunsStore.getState().load();
  await useRuntimeStore.getState().loadActive();
  // A page that starts while a turn runs has seen none of its status events.
  useChatStore.getState().restoreActive(useRuntimeStore.getState().active);
}

export async function resync(): Promise<void> {
  const chat = useChatStore.getState();
  await Promise.all([
    readRuns(),
    useProjectsStore.getState().load(),
    useSessionsStore.getState().refresh(),
    useRuntimeStore.getState().loadSidecar(),
    ...Object.keys(chat.history).map((sid) => chat.loadHistory(sid)),
  ]);
}

/** Subscribes and runs the start-up reads; returns the hub (tests flush it). */
export function boot(): EventHub {
  if (hub) return hub;
  hub = new EventHub();
  hub.start(() => void resync());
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
