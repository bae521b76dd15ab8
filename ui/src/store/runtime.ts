// The agent runtime and session-wide facts: the sidecar (agent runtime) status behind the
// start-up overlay, the feature switches, and which sessions hold a live agent connection.
import { create } from 'zustand';
import type { SessionFeatures, SidecarStatus } from '../chat/types';
import { invoke } from '../ipc';
import { shownError } from '../chat/errors';

export interface RuntimeState {
  sidecar: SidecarStatus | null;
  features: SessionFeatures | null;
  active: ReadonlySet<string>;
  retrying: boolean;
  error: string | null;
  setSidecar: (s: SidecarStatus) => void;
  loadSidecar: () => Promise<void>;
  retrySidecar: () => Promise<void>;
  loadFeatures: () => Promise<void>;
  loadActive: () => Promise<void>;
}

/** `sidecar_status` answers the status object as JSON text; events carry the object. */
export function readSidecar(value: unknown): SidecarStatus | null {
  let v = value;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  if (v === null || typeof v !== 'object' || typeof (v as { state?: unknown }).state !== 'string') return null;
  return v as SidecarStatus;
}

// A download sends one status per received chunk; the overlay is drawn anew at most this often
// while it downloads. Every other state, and a new package, is drawn at once.
export const SIDECAR_RENDER_INTERVAL_MS = 100;

export const useRuntimeStore = create<RuntimeState>()((set, get) => {
  let held: SidecarStatus | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let shownAt = 0;
  const show = (s: SidecarStatus) => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    held = null;
    shownAt = Date.now();
    set({ sidecar: s });
  };
  const setSidecar = (s: SidecarStatus) => {
    const cur = get().sidecar;
    const since = Date.now() - shownAt;
    const samePackage =
      s.state === 'downloading' && cur?.state === 'downloading' && cur.currentPackage === s.currentPackage && cur.packageIndex === s.packageIndex;
    if (!samePackage || since >= SIDECAR_RENDER_INTERVAL_MS) {
      show(s);
      return;
    }
    held = s;
    timer ??= setTimeout(() => {
      timer = null;
      if (held) show(held);
    }, SIDECAR_RENDER_INTERVAL_MS - since);
  };
  return {
    sidecar: null,
    features: null,
    active: new Set(),
    retrying: false,
    error: null,
    setSidecar,
    loadSidecar: async () => {
      try {
        const s = readSidecar(await invoke('sidecar_status'));
        if (s) get().setSidecar(s);
      } catch (e) {
        set({ error: shownError(e) });
      }
    },
    retrySidecar: async () => {
      set({ retrying: true, error: null });
      try {
        await invoke('sidecar_retry');
      } catch (e) {
        set({ error: shownError(e) });
      } finally {
        set({ retrying: false });
      }
    },
    loadFeatures: async () => {
      try {
        set({ features: await invoke<SessionFeatures>('chat_session_features') });
      } catch (e) {
        set({ error: shownError(e) });
      }
    },
    loadActive: async () => {
      try {
        const ids = await invoke<string[]>('chat_active_sessions');
        set({ active: new Set(Array.isArray(ids) ? ids : []) });
      } catch {
        // Not known yet: the sessions show no streaming mark until the next read.
      }
    },
  };
});
