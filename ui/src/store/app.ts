// App-frame state: who the native side says it is, whether the IPC link is up, and the
// round trip of a live event that proves pushed events reach the page.
import { create } from 'zustand';
import { invoke, onConnectionChange } from '../ipc';
import { subscribe } from '../events/hub';
import { shownError } from '../chat/errors';

export const PING_EVENT = 'corvane://ping';

export interface PingPayload {
  at: number;
}

export interface AppState {
  connected: boolean;
  name: string | null;
  version: string | null;
  /** The sentence of a failed start-up call's error (its codes stripped). */
  loadError: string | null;
  liveEvent: PingPayload | null;
  /** Runs the start-up calls; returns the clean-up for the subscriptions it made. */
  start: () => () => void;
}

function isPing(value: unknown): value is PingPayload {
  return (
    value !== null &&
    typeof value === 'object' &&
    typeof (value as { at?: unknown }).at === 'number'
  );
}

export const useAppStore = create<AppState>()((set) => ({
  connected: false,
  name: null,
  version: null,
  loadError: null,
  liveEvent: null,
  start: () => {
    let disposed = false;
    let unlistenPing: (() => void) | null = null;
    const fail = (error: unknown) => {
      if (!disposed) set({ loadError: shownError(error) });
    };

    const stopConnection = onConnectionChange((connected) => {
      if (!disposed) set({ connected });
    });

    invoke<string>('plugin:app|name').then((name) => {
      if (!disposed) set({ name });
    }, fail);
    invoke<string>('plugin:app|version').then((version) => {
      if (!disposed) set({ version });
    }, fail);

    // Listen first, then ask the native side to emit: the echo cannot overtake the listener.
    void subscribe<unknown>(PING_EVENT, (payload) => {
      if (!disposed && isPing(payload)) set({ liveEvent: { at: payload.at } });
    }).then((unlisten) => {
      if (disposed) {
        unlisten();
        return;
      }
      unlistenPing = unlisten;
      invoke('plugin:event|emit', { event: PING_EVENT, payload: { at: Date.now() } }).catch(fail);
    });

    return () => {
      disposed = true;
      stopConnection();
      unlistenPing?.();
    };
  },
}));
