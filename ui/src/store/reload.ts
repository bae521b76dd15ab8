// A shown session's runtime-reload state, read from the native side. The pushed
// chat://runtime-reload event (through the event hub) announces a switch's outcome and a lost
// runtime, but a reload being requested or retried is not pushed: the state is read when the
// session opens, every RELOAD_POLL_MS while it stays open, and right after a retry.
import { shownError } from '../chat/errors';
import { readReload } from '../events/order';
import { invoke } from '../ipc';
import { useChatStore } from './chat';

const RELOAD_POLL_MS = 1500;

async function readReloadState(sessionId: string): Promise<void> {
  const r = readReload(await invoke('chat_runtime_reload_status', { session_id: sessionId }));
  if (r) useChatStore.getState().applyReload(sessionId, r);
}

/** Follows the session's reload state while it is shown; returns the stop. */
export function watchReload(sessionId: string): () => void {
  let stop = false;
  const poll = async () => {
    try {
      const r = readReload(await invoke('chat_runtime_reload_status', { session_id: sessionId }));
      if (!stop && r) useChatStore.getState().applyReload(sessionId, r);
    } catch {
      // The next poll asks again.
    }
  };
  void poll();
  const t = setInterval(() => void poll(), RELOAD_POLL_MS);
  return () => {
    stop = true;
    clearInterval(t);
  };
}

/** Asks for a failed reload again; the error text when it could not be asked, else null. */
export async function retryReload(sessionId: string): Promise<string | null> {
  try {
    await invoke('chat_runtime_reload_retry', { session_id: sessionId });
    // The notice follows the retry at once, not at the next poll.
    await readReloadState(sessionId);
    return null;
  } catch (e) {
    return shownError(e);
  }
}
