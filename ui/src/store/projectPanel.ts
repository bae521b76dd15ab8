// Requests for the project side panel from outside it: a chat file link, a tree drop target or
// an agent's host action asks to show a file or the current turn's review. The panel switches to
// the tab that serves the request; that tab takes the request and clears it once shown.
import { create } from 'zustand';

/** The side panel's tabs (the panel view draws them in this order). */
export type ProjectTab = 'files' | 'search' | 'git' | 'terminal' | 'trace' | 'results';

export type PanelRequest =
  | { kind: 'file'; projectPath: string; path: string; view: 'source' | 'preview' }
  | { kind: 'turnReview'; projectPath: string; path: string | null };

type ProjectPanelState = {
  /** The tab the panel shows; null when the panel is folded. */
  tab: ProjectTab | null;
  request: (PanelRequest & { seq: number }) | null;
  /** The open panel's width in pixels as the user dragged it; null for the layout's own. */
  width: number | null;
  /** Kept across reloads; clamped to the bounds within `room` (the chat's and the panel's). */
  setWidth: (width: number, room?: number) => void;
  setTab: (tab: ProjectTab | null) => void;
  /** Shows what was asked for; answers the tab that will show it. */
  open: (request: PanelRequest) => ProjectTab;
  /** Called by the tab that showed the request with that sequence number. */
  taken: (seq: number) => void;
};

const STORAGE_KEY = 'corvane.projectPanel';
const WIDTH_KEY = 'corvane.projectPanelWidth';
/** The narrowest a dragged panel gets, and the room the chat beside it always keeps. */
export const PANEL_MIN_WIDTH = 260;
export const CHAT_MIN_WIDTH = 320;

/**
 * The width a drag asks for, inside `room` (the chat's and the panel's together): the chat keeps
 * its floor, before the panel keeps its own.
 */
export function clampPanelWidth(width: number, room: number): number {
  const max = Math.max(0, room - CHAT_MIN_WIDTH);
  return Math.round(Math.min(max, Math.max(PANEL_MIN_WIDTH, width)));
}

function storedWidth(): number | null {
  try {
    const v = Number(localStorage.getItem(WIDTH_KEY));
    return Number.isFinite(v) && v >= PANEL_MIN_WIDTH ? v : null;
  } catch {
    return null;
  }
}
const TABS: ProjectTab[] = ['files', 'search', 'git', 'terminal', 'trace', 'results'];

function storedTab(): ProjectTab | null {
  try {
    const v = localStorage.getItem(STORAGE_KEY);
    if (v === 'closed') return null;
    return TABS.includes(v as ProjectTab) ? (v as ProjectTab) : 'files';
  } catch {
    return 'files';
  }
}

function remember(tab: ProjectTab | null) {
  try {
    localStorage.setItem(STORAGE_KEY, tab ?? 'closed');
  } catch {
    // A page without storage just forgets the choice.
  }
}

let seq = 0;

export const useProjectPanelStore = create<ProjectPanelState>((set, get) => ({
  tab: storedTab(),
  request: null,
  width: storedWidth(),
  setWidth: (w, room) => {
    const width = clampPanelWidth(w, room ?? (typeof window === 'undefined' ? Infinity : window.innerWidth));
    try {
      localStorage.setItem(WIDTH_KEY, String(width));
    } catch {
      // A page without storage keeps the width until it reloads.
    }
    set({ width });
  },
  setTab: (tab) => {
    remember(tab);
    set({ tab });
  },
  open: (request) => {
    const tab: ProjectTab = request.kind === 'file' ? 'files' : 'git';
    seq += 1;
    remember(tab);
    set({ tab, request: { ...request, seq } });
    return tab;
  },
  taken: (n) => {
    if (get().request?.seq === n) set({ request: null });
  },
}));
