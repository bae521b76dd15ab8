// The chat the user was in last. Other views (the documents page) hand text to its composer,
// and the window reopens it at its next start: the id is kept in the native settings, as the
// page's own storage does not outlive a new address.
import { invoke } from '../ipc';
import type { Session } from '../chat/types';

export const LAST_SESSION_SETTING = 'lastSessionId';

let lastSession: string | null = null;
let written: string | null = null;

export function noteChat(sessionId: string): void {
  lastSession = sessionId;
  if (written === sessionId) return;
  written = sessionId;
  // Only a convenience for the next start: a failed write is not worth the user's attention.
  invoke('settings_set', { key: LAST_SESSION_SETTING, value: sessionId }).catch(() => {
    if (written === sessionId) written = null;
  });
}

export function lastChat(): string | null {
  return lastSession;
}

/**
 * The session to reopen at start: the one noted last, while it still exists unarchived; null
 * when there is none or it cannot be read.
 */
export async function sessionToReopen(): Promise<string | null> {
  try {
    const all = await invoke<Record<string, string>>('settings_get_all');
    const id = all?.[LAST_SESSION_SETTING];
    if (typeof id !== 'string' || id === '') return null;
    const session = await invoke<Session | null>('session_get', { id });
    return session && !session.archivedAt ? session.id : null;
  } catch {
    return null;
  }
}
