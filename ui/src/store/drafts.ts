// What the user typed into a composer and has not sent yet, with the files and skills attached
// to it: one draft per session (a conversation not yet stored keeps its under its project), so
// a switch to another session, a trip to the settings or a reload of the page gives it back.
// The native side keeps no unsent text, so the drafts live in the page's own storage, bounded:
// the most recently touched drafts are kept, the oldest go first when the bound is reached.
import { create } from 'zustand';
import type { Attachment } from './composerFiles';

export interface Draft {
  text: string;
  attachments: Attachment[];
  /** When the draft was last changed (ms since the epoch): the oldest are dropped first. */
  at: number;
}

export const DRAFTS_STORAGE_KEY = 'corvane.composerDrafts';
/** At most this many sessions keep a draft. */
export const MAX_DRAFTS = 50;
/** The stored drafts together stay under this many characters (the page's storage is small). */
export const MAX_STORED_CHARS = 1_000_000;
/** Typing is written out this long after the last key, and at once when the page goes away. */
export const WRITE_DELAY_MS = 300;

/** The draft of a stored session, or of the new conversation of a project. */
export function draftKey(sessionId: string | null, projectPath: string): string {
  return sessionId ? `session:${sessionId}` : `new:${projectPath}`;
}

function isAttachment(v: unknown): v is Attachment {
  if (!v || typeof v !== 'object') return false;
  const a = v as Record<string, unknown>;
  if (a.type === 'skill') return typeof a.skillName === 'string';
  if (a.type === 'externalFile') return typeof a.path === 'string' && typeof a.name === 'string';
  if (a.type === 'projectFile') return typeof a.path === 'string' && typeof a.name === 'string' && typeof a.projectRoot === 'string';
  return false;
}

function isEmpty(d: Draft | undefined): boolean {
  return !d || (d.text === '' && d.attachments.length === 0);
}

/** The drafts as stored: a missing, damaged or foreign value reads as none, bad entries are skipped. */
export function readDrafts(raw: string | null): Record<string, Draft> {
  if (!raw) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const out: Record<string, Draft> = {};
  for (const [key, v] of Object.entries(parsed as Record<string, unknown>)) {
    if (!v || typeof v !== 'object') continue;
    const d = v as Record<string, unknown>;
    if (typeof d.text !== 'string' || !Array.isArray(d.attachments) || typeof d.at !== 'number') continue;
    const draft = { text: d.text, attachments: d.attachments.filter(isAttachment), at: d.at };
    if (!isEmpty(draft)) out[key] = draft;
  }
  return out;
}

/**
 * The drafts that are stored: empty ones dropped, then the newest first as long as they fit
 * the count and the size. The newest draft is kept whatever its size: it is what the user
 * types now (the storage itself may still refuse it; it then lives on in the page).
 */
export function boundDrafts(drafts: Record<string, Draft>): Record<string, Draft> {
  const newest = Object.entries(drafts)
    .filter(([, d]) => !isEmpty(d))
    .sort(([, a], [, b]) => b.at - a.at);
  const out: Record<string, Draft> = {};
  let chars = 2;
  for (const [key, d] of newest) {
    if (Object.keys(out).length >= MAX_DRAFTS) break;
    const size = JSON.stringify(key).length + JSON.stringify(d).length + 2;
    if (Object.keys(out).length > 0 && chars + size > MAX_STORED_CHARS) continue;
    out[key] = d;
    chars += size;
  }
  return out;
}

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

export interface DraftsState {
  drafts: Record<string, Draft>;
  setText: (key: string, text: string) => void;
  setAttachments: (key: string, attachments: Attachment[]) => void;
  /** Writes what is held now (the page is going away). */
  flush: () => void;
}

let timer: ReturnType<typeof setTimeout> | null = null;

export const useDraftsStore = create<DraftsState>()((set, get) => {
  const write = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const kept = boundDrafts(get().drafts);
    try {
      const s = storage();
      if (Object.keys(kept).length === 0) s?.removeItem(DRAFTS_STORAGE_KEY);
      else s?.setItem(DRAFTS_STORAGE_KEY, JSON.stringify(kept));
    } catch {
      // A full or missing storage: the drafts stay in the page until it goes.
    }
  };
  const later = () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(write, WRITE_DELAY_MS);
  };
  const change = (key: string, f: (d: Draft) => Draft) => {
    set((st) => {
      const held = st.drafts[key] ?? { text: '', attachments: [], at: 0 };
      const next = { ...f(held), at: Date.now() };
      const drafts = { ...st.drafts };
      if (isEmpty(next)) delete drafts[key];
      else drafts[key] = next;
      return { drafts: boundDrafts(drafts) };
    });
    later();
  };
  return {
    drafts: (() => {
      try {
        return readDrafts(storage()?.getItem(DRAFTS_STORAGE_KEY) ?? null);
      } catch {
        return {};
      }
    })(),
    setText: (key, text) => {
      if ((get().drafts[key]?.text ?? '') === text) return;
      change(key, (d) => ({ ...d, text }));
    },
    setAttachments: (key, attachments) => {
      const held = get().drafts[key]?.attachments ?? [];
      if (held.length === attachments.length && held.every((a, i) => a === attachments[i])) return;
      change(key, (d) => ({ ...d, attachments }));
    },
    flush: write,
  };
});

if (typeof globalThis.addEventListener === 'function') {
  // A reload or a closed window while the last keys wait for their write.
  globalThis.addEventListener('pagehide', () => useDraftsStore.getState().flush());
  globalThis.addEventListener('beforeunload', () => useDraftsStore.getState().flush());
}
