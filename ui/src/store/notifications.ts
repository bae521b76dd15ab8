// The window's notification centre: what happened that the user may have missed (new
// announcements now; other sources add their entries the same way). Entries and their read
// marks live in the page's storage, bounded. While the page is hidden an entry is also shown
// by the desktop, pointing the user back to the window.
import { create } from 'zustand';
import { invoke } from '../ipc';

export interface NotificationEntry {
  /** Unique per source: an entry added twice is kept once. */
  id: string;
  source: string;
  title: string;
  /** ms since the epoch */
  at: number;
  read: boolean;
}

export const NOTIFICATIONS_STORAGE_KEY = 'corvane.notifications';
export const MAX_NOTIFICATIONS = 100;
/** The desktop notification's body is at most this many characters. */
export const MAX_DESKTOP_BODY = 120;

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function readEntries(): NotificationEntry[] {
  try {
    const v = JSON.parse(storage()?.getItem(NOTIFICATIONS_STORAGE_KEY) ?? '[]') as unknown;
    if (!Array.isArray(v)) return [];
    return v.filter(
      (e): e is NotificationEntry =>
        !!e && typeof e.id === 'string' && typeof e.source === 'string' && typeof e.title === 'string' && typeof e.at === 'number' && typeof e.read === 'boolean',
    );
  } catch {
    return [];
  }
}

/** At most `max` characters (code points), with an ellipsis when cut. */
export function cutText(text: string, max: number): string {
  const chars = [...text];
  return chars.length <= max ? text : `${chars.slice(0, max - 1).join('')}…`;
}

export interface NotificationsState {
  entries: NotificationEntry[];
  /** `desktopBody`: the desktop notice's text instead of the default one. */
  add: (entries: Array<Omit<NotificationEntry, 'read'>>, options?: { desktopBody?: string }) => void;
  markRead: (id: string) => void;
  markAllRead: () => void;
}

export const useNotificationsStore = create<NotificationsState>()((set, get) => {
  const write = (entries: NotificationEntry[]) => {
    try {
      storage()?.setItem(NOTIFICATIONS_STORAGE_KEY, JSON.stringify(entries));
    } catch {
      // A full storage: the entries stay in the page.
    }
  };
  const change = (entries: NotificationEntry[]) => {
    set({ entries });
    write(entries);
  };
  return {
    entries: readEntries(),
    add: (added, options) => {
      const known = new Set(get().entries.map((e) => e.id));
      const fresh = added.filter((e) => !known.has(e.id)).map((e) => ({ ...e, read: false }));
      if (fresh.length === 0) return;
      change([...fresh, ...get().entries].sort((a, b) => b.at - a.at).slice(0, MAX_NOTIFICATIONS));
      if (typeof document !== 'undefined' && document.hidden) {
        const body = options?.desktopBody ?? (fresh.length === 1 ? `${fresh[0].source}：${fresh[0].title}` : `${fresh.length} 条新通知`);
        // Only a pointer back to the window; a desktop that refuses it changes nothing here.
        void invoke('notification_show', { title: 'Corvane', body: cutText(body, MAX_DESKTOP_BODY) }).catch(() => undefined);
      }
    },
    markRead: (id) => change(get().entries.map((e) => (e.id === id ? { ...e, read: true } : e))),
    markAllRead: () => change(get().entries.map((e) => ({ ...e, read: true }))),
  };
});
