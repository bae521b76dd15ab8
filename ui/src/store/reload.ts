// A shown session's runtime-reload state. The native side pushes chat://runtime-reload on every
// change of it (requested, retried, waiting for the turn, switching, failed, ready), and the
// event hub hands each to receiveReload. An event sent before the page loaded, or while the link
// was down, is gone: the state is read once when a session opens and again after a reconnect.
import { shownError } from '../chat/errors';
import type { ReloadState } from '../chat/types';
import { readReload } from '../events/order';
import { invoke } from '../ipc';
import { useChatStore } from './chat';

// Events received per session: a read that an event overtook answers an older state.
const heard = new Map<string, number>();

/** A pushed reload state of the session. */
export function receiveReload(sessionId: string, state: ReloadState): void {
  heard.set(sessionId, (heard.get(sessionId) ?? 0) + 1);
  useChatStore.getState().applyReload(sessionId, state);
}

/** Reads the session's reload state once; returns the stop (the answer is then dropped). */
export function readReloadOnce(sessionId: string): () => void {
  let stop = false;
  const before = heard.get(sessionId) ?? 0;
  void (async () => {
    try {
      const r = readReload(await invoke('chat_runtime_reload_status', { session_id: sessionId }));
      // An event that came in meanwhile was sent no earlier than this answer was read.
      if (!stop && r && (heard.get(sessionId) ?? 0) === before) useChatStore.getState().applyReload(sessionId, r);
    } catch {
      // The next change of the state is pushed.
    }
  })();
  return () => {
    stop = true;
  };
}

/** Asks for a failed reload again; the error text when it could not be asked, else null. */
export async function retryReload(sessionId: string): Promise<string | null> {
  try {
    // The new state is pushed as soon as the retry is recorded.
    await invoke('chat_runtime_reload_retry', { session_id: sessionId });
    return null;
  } catch (e) {
    return shownError(e);
  }
}
