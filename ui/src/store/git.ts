// The git panel of the open project: its status (staged and unstaged files), the diff of the
// chosen file, the branch comparison, the commit history with one commit's diff, and the review
// of what the last chat turn changed.
//
// Every view asks the native side again when it opens and after the project's files changed;
// answers to a question no longer current (another project, another file, a later refresh)
// are dropped. Errors are kept as the text the native side gave (git's texts are plain Chinese).
//
// Turn review: the window notes what every changed file of the project held when a turn
// started (its own capture for a turn it sends, the queue's record from chat://queue-started for
// a queued one), and compares that with the files when the turn ends: a file the turn did not
// touch reads the same, a file that was clean at the start is compared with its content at HEAD.
// What the comparison found at the turn's end is kept and shown from then on, so that the
// user's own edits after the turn never pass for the turn's; only a turn still running is
// compared with the files as they are now.
import { create } from 'zustand';
import { invoke } from '../ipc';
import { shownError } from '../chat/errors';
import { lineCounts } from '../model/diff';

export interface GitFileChange {
  path: string;
  status: string;
  additions: number;
  deletions: number;
}
export interface GitChangeSet {
  files: GitFileChange[];
  summary: { additions: number; deletions: number };
}
export interface GitStatusSnapshot {
  currentBranch: string;
  staged: GitChangeSet;
  unstaged: GitChangeSet;
}
export interface GitReviewFile extends GitFileChange {
  oldPath: string | null;
  baseContent: string;
  currentContent: string;
  isBinary: boolean;
}
export interface GitReviewSession {
  currentBranch: string;
  baseBranch: string | null;
  summary: { additions: number; deletions: number };
  files: GitReviewFile[];
  patch: string;
}
export interface GitBranchRef {
  name: string;
  fullName: string;
  kind: 'local' | 'remote';
  isCurrent: boolean;
}
export interface GitBranchCompare extends GitChangeSet {
  currentBranch: string;
  baseBranch: string;
}
export interface GitRefs {
  currentBranch: string;
  local: GitBranchRef[];
  remote: GitBranchRef[];
}
export interface GitCommit {
  hash: string;
  shortHash: string;
  subject: string;
  authorName: string;
  authoredAt: string;
}
export interface GitCommitDiff extends GitChangeSet {
  commit: GitCommit;
  parent: string | null;
  diff: string;
}

export interface TurnReviewFileSnapshot {
  path: string;
  exists: boolean;
  content: string;
  isBinary: boolean;
}
export interface TurnReviewStart {
  turnId: string;
  sessionId: string;
  projectPath: string;
  userMessageId: string;
  currentBranch: string;
  startFilesByPath: Record<string, TurnReviewFileSnapshot>;
}
export interface TurnReviewFile {
  path: string;
  /** "A" made by the turn, "D" removed by it, "M" changed. */
  status: 'A' | 'D' | 'M';
  additions: number;
  deletions: number;
  baseContent: string;
  currentContent: string;
  isBinary: boolean;
}

export const HISTORY_LIMIT = 80;

export type GitView = 'changes' | 'branch' | 'history' | 'turn';
export type DiffLayout = 'unified' | 'split';
export type Group = 'staged' | 'unstaged';

/** A value being asked for: nothing yet, the answer, or the error text. */
export interface Ask<T> {
  loading: boolean;
  value?: T;
  error?: string;
}

type Call = <T>(cmd: string, args: object) => Promise<T>;
const ipcCall: Call = (cmd, args) => invoke(cmd, args);

// ---- turn review (pure, with the call passed in) ------------------------------------------------

/** What one file of the project holds now, in the form of the start records. */
export async function readSnapshotFile(call: Call, projectPath: string, path: string): Promise<TurnReviewFileSnapshot> {
  try {
    const r = await call<{ content: string | null; tooLarge: boolean; binary: boolean; entry?: { kind?: string } }>('project_file_read', {
      project_root: projectPath,
      path,
    });
    if (r.entry?.kind === 'directory') return { path, exists: false, content: '', isBinary: false };
    if (r.tooLarge || r.binary || typeof r.content !== 'string') return { path, exists: true, content: '', isBinary: true };
    return { path, exists: true, content: r.content, isBinary: false };
  } catch {
    return { path, exists: false, content: '', isBinary: false };
  }
}

function changedPaths(s: GitStatusSnapshot): string[] {
  const all = new Set<string>();
  for (const f of s.staged.files) all.add(f.path);
  for (const f of s.unstaged.files) all.add(f.path);
  // Byte order of the UTF-8 text, as the queue's record has it.
  const enc = new TextEncoder();
  return [...all].sort((a, b) => {
    const x = enc.encode(a);
    const y = enc.encode(b);
    for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
    return x.length - y.length;
  });
}

/**
 * The start record of a turn the window sends itself: the branch and what every changed file
 * holds now. Null when the project is no git repository (or its status cannot be read).
 */
export async function captureTurnStart(
  call: Call,
  ids: { projectPath: string; sessionId: string; userMessageId: string; turnId?: string },
): Promise<TurnReviewStart | null> {
  let status: GitStatusSnapshot;
  try {
    status = await call<GitStatusSnapshot>('project_git_review_overview', { project_root: ids.projectPath });
  } catch {
    return null;
  }
  const startFilesByPath: Record<string, TurnReviewFileSnapshot> = {};
  for (const path of changedPaths(status)) startFilesByPath[path] = await readSnapshotFile(call, ids.projectPath, path);
  return {
    turnId: ids.turnId ?? ids.userMessageId,
    sessionId: ids.sessionId,
    projectPath: ids.projectPath,
    userMessageId: ids.userMessageId,
    currentBranch: status.currentBranch,
    startFilesByPath,
  };
}

/** The queue's start record from a chat://queue-started payload; null when it has none. */
export function readQueueStarted(payload: unknown): TurnReviewStart | null {
  if (!payload || typeof payload !== 'object') return null;
  const review = (payload as { review?: unknown }).review;
  if (!review || typeof review !== 'object') return null;
  const r = review as Record<string, unknown>;
  const text = (k: string) => (typeof r[k] === 'string' ? (r[k] as string) : null);
  const files = r.startFilesByPath;
  if (!text('sessionId') || !text('projectPath') || !files || typeof files !== 'object') return null;
  const startFilesByPath: Record<string, TurnReviewFileSnapshot> = {};
  for (const [path, v] of Object.entries(files as Record<string, unknown>)) {
    if (!v || typeof v !== 'object') continue;
    const f = v as Record<string, unknown>;
    startFilesByPath[path] = {
      path,
      exists: f.exists === true,
      content: typeof f.content === 'string' ? f.content : '',
      isBinary: f.isBinary === true,
    };
  }
  return {
    turnId: text('turnId') ?? '',
    sessionId: text('sessionId')!,
    projectPath: text('projectPath')!,
    userMessageId: text('userMessageId') ?? '',
    currentBranch: text('currentBranch') ?? '',
    startFilesByPath,
  };
}

/**
 * What the turn changed: every file changed now or at the start whose content differs from
 * what it held when the turn started. A file clean at the start held its HEAD content; a
 * failed read counts as an absent file.
 */
export async function rebuildTurnReview(call: Call, start: TurnReviewStart): Promise<TurnReviewFile[]> {
  const status = await call<GitStatusSnapshot>('project_git_review_overview', { project_root: start.projectPath });
  const paths = new Set([...changedPaths(status), ...Object.keys(start.startFilesByPath)]);
  const out: TurnReviewFile[] = [];
  for (const path of [...paths].sort()) {
    let before = start.startFilesByPath[path];
    if (!before) {
      try {
        const head = await call<string>('project_git_read_head', { project_root: start.projectPath, path });
        // An empty answer is a file HEAD does not hold (or an empty one: the same to a reader).
        before = { path, exists: head !== '', content: head, isBinary: false };
      } catch {
        before = { path, exists: false, content: '', isBinary: false };
      }
    }
    const now = await readSnapshotFile(call, start.projectPath, path);
    const binary = before.isBinary || now.isBinary;
    // A binary file's content is not known on both sides: it counts as changed only when it
    // appeared, went away, or was not part of the start record.
    const differs = binary
      ? before.exists !== now.exists || !start.startFilesByPath[path]
      : before.exists !== now.exists || before.content !== now.content;
    if (!differs) continue;
    const counts = binary ? { additions: 0, deletions: 0 } : lineCounts(before.content, now.content);
    out.push({
      path,
      status: !before.exists ? 'A' : !now.exists ? 'D' : 'M',
      ...counts,
      baseContent: binary ? '' : before.content,
      currentContent: binary ? '' : now.content,
      isBinary: binary,
    });
  }
  return out;
}

// ---- the store ----------------------------------------------------------------------------------

export interface GitState {
  projectPath: string | null;
  view: GitView;
  layout: DiffLayout;
  overview: Ask<GitStatusSnapshot>;
  /** The review bundles of the two status groups, asked for when a file of the group is chosen. */
  bundles: Partial<Record<Group, Ask<GitReviewSession>>>;
  selected: { group: Group; path: string } | null;

  base: string | null;
  compare: Ask<GitBranchCompare>;
  refs: Ask<GitRefs>;
  branchPath: string | null;
  branchDiff: Ask<string>;

  history: Ask<GitCommit[]>;
  commit: string | null;
  commitDiff: Ask<GitCommitDiff>;
  commitPath: string | null;

  /** The start record of each session's last turn (a capture may still be under way). */
  turnStarts: Record<string, TurnReviewStart | 'capturing' | null>;
  /** What each session's last turn changed, as found when it ended (for the turn of that start). */
  turnEnds: Record<string, { turnId: string; files: TurnReviewFile[] } | undefined>;
  turn: Ask<TurnReviewFile[]> & { sessionId?: string; final?: boolean };
  turnPath: string | null;

  open: (projectPath: string) => void;
  setView: (view: GitView) => void;
  setLayout: (layout: DiffLayout) => void;
  refresh: () => void;
  select: (group: Group, path: string) => void;
  setBase: (base: string | null) => void;
  selectBranchFile: (path: string) => void;
  selectCommit: (hash: string) => void;
  selectCommitFile: (path: string | null) => void;
  /** Notes the start of a turn the window sends (called before it reaches the agent). */
  turnStarting: (ids: { sessionId: string; projectPath: string; userMessageId: string }) => void;
  /** The start record of the session's turn being captured, if one is; done when it is taken. */
  turnCapture: (sessionId: string) => Promise<unknown> | undefined;
  /**
   * Records what the session's turn changed, now that it ended; `stillEnded` says whether it
   * still has when the comparison is done (a turn that went on is not recorded).
   */
  turnEnded: (sessionId: string, stillEnded?: () => boolean) => Promise<void>;
  /** The queue's record of a turn it started. */
  queueTurnStarted: (start: TurnReviewStart) => void;
  /**
   * Starts the project's file watcher for a view of the panel (started per view, counted
   * natively); its changes ask the open view again. Returns the stop.
   */
  watchFiles: (projectPath: string) => () => void;
  /** A change the project's file watcher reported. */
  filesChanged: (event: { projectRoot?: string }) => void;
  openTurnReview: (sessionId: string | null, path: string | null) => void;
  selectTurnFile: (path: string) => void;
}

// Changes arrive in bursts (an agent writing several files): one refresh per burst.
const REFRESH_DELAY_MS = 300;

/** The views that watch a project's files, each with the refresh its last change put off. */
const watchers = new Set<{ projectPath: string; timer: ReturnType<typeof setTimeout> | null }>();

/** What the views of one project hold: nothing asked yet. */
function projectViews() {
  return {
    overview: { loading: false },
    bundles: {},
    selected: null,
    base: null,
    compare: { loading: false },
    refs: { loading: false },
    branchPath: null,
    branchDiff: { loading: false },
    history: { loading: false },
    commit: null,
    commitDiff: { loading: false },
    commitPath: null,
    turnPath: null,
  } satisfies Partial<GitState>;
}

let generation = 0;
const captures = new Map<string, Promise<TurnReviewStart | null>>();
// The end records under way, by session: a view opened meanwhile waits for the one it needs.
const endings = new Map<string, Promise<void>>();
const endTickets = new Map<string, number>();

export const useGitStore = create<GitState>((set, get) => {
  /** Runs `ask` and stores its answer under `key` unless the question changed meanwhile. */
  function ask<K extends keyof GitState, T>(
    key: K,
    run: () => Promise<T>,
    still: () => boolean = () => true,
  ): Promise<void> {
    const gen = generation;
    set({ [key]: { loading: true, value: (get()[key] as Ask<T>)?.value } } as Partial<GitState>);
    return run().then(
      (value) => {
        if (gen === generation && still()) set({ [key]: { loading: false, value } } as Partial<GitState>);
      },
      (e) => {
        if (gen === generation && still()) set({ [key]: { loading: false, error: shownError(e) } } as Partial<GitState>);
      },
    );
  }

  const root = () => get().projectPath ?? '';

  function loadBundle(group: Group) {
    const gen = generation;
    set((st) => ({ bundles: { ...st.bundles, [group]: { loading: true, value: st.bundles[group]?.value } } }));
    ipcCall<GitReviewSession>('project_git_review_session', { project_root: root(), mode: group, target: null }).then(
      (value) => gen === generation && set((st) => ({ bundles: { ...st.bundles, [group]: { loading: false, value } } })),
      (e) => gen === generation && set((st) => ({ bundles: { ...st.bundles, [group]: { loading: false, error: shownError(e) } } })),
    );
  }

  function loadView() {
    const st = get();
    if (!st.projectPath) return;
    if (st.view === 'changes') {
      void ask('overview', () => ipcCall<GitStatusSnapshot>('project_git_review_overview', { project_root: root() }));
      set({ bundles: {} });
      if (st.selected) loadBundle(st.selected.group);
    } else if (st.view === 'branch') {
      // The compare and the branch list go together; no base until the user picks one.
      void ask('compare', () => ipcCall<GitBranchCompare>('project_git_branch_compare', { project_root: root(), base_branch: st.base }));
      void ask('refs', () => ipcCall<GitRefs>('project_git_branch_refs', { project_root: root() }));
      if (st.branchPath) loadBranchDiff(st.branchPath);
    } else if (st.view === 'history') {
      void ask('history', () => ipcCall<GitCommit[]>('project_git_commit_history', { project_root: root(), limit: HISTORY_LIMIT }));
      if (st.commit) loadCommit(st.commit);
    } else if (st.view === 'turn') {
      loadTurn(st.turn.sessionId ?? null);
    }
  }

  function loadBranchDiff(path: string) {
    const base = get().compare.value?.baseBranch ?? get().base ?? '';
    void ask(
      'branchDiff',
      () => ipcCall<string>('project_git_branch_diff', { project_root: root(), base_branch: base, path }),
      () => get().branchPath === path,
    );
  }

  function loadCommit(hash: string) {
    void ask(
      'commitDiff',
      () => ipcCall<GitCommitDiff>('project_git_commit_diff', { project_root: root(), commit: hash }),
      () => get().commit === hash,
    );
  }

  function loadTurn(sessionId: string | null) {
    set({ turn: { loading: true, sessionId: sessionId ?? undefined } });
    if (!sessionId) {
      set({ turn: { loading: false, error: '当前会话还没有可审查的回合' } });
      return;
    }
    const gen = generation;
    const still = () => gen === generation && get().turn.sessionId === sessionId;
    const pending = captures.get(sessionId);
    void (async () => {
      const start = pending ? await pending : get().turnStarts[sessionId];
      await endings.get(sessionId);
      if (!still()) return;
      if (!start || start === 'capturing') {
        set({ turn: { loading: false, sessionId, error: start === null ? '项目不是 Git 仓库，无法审查本回合的改动' : '当前会话还没有可审查的回合' } });
        return;
      }
      const ended = get().turnEnds[sessionId];
      if (ended && ended.turnId === start.turnId) {
        set({ turn: { loading: false, sessionId, value: ended.files, final: true } });
        return;
      }
      try {
        const files = await rebuildTurnReview(ipcCall, start);
        if (still()) set({ turn: { loading: false, sessionId, value: files, final: false } });
      } catch (e) {
        if (still()) set({ turn: { loading: false, sessionId, error: shownError(e) } });
      }
    })();
  }

  function forgetEnd(sessionId: string) {
    endings.delete(sessionId);
    endTickets.set(sessionId, (endTickets.get(sessionId) ?? 0) + 1);
    set((st) => ({ turnEnds: { ...st.turnEnds, [sessionId]: undefined } }));
  }

  return {
    projectPath: null,
    view: 'changes',
    layout: 'unified',
    ...projectViews(),
    turnStarts: {},
    turnEnds: {},
    turn: { loading: false },

    open: (projectPath) => {
      if (get().projectPath !== projectPath) {
        generation++;
        set({ projectPath, ...projectViews() });
      }
      loadView();
    },
    setView: (view) => {
      set({ view });
      loadView();
    },
    setLayout: (layout) => set({ layout }),
    refresh: () => {
      // A refresh asks everything of the open view again; older answers still on the way lose.
      generation++;
      loadView();
    },
    select: (group, path) => {
      set({ selected: { group, path } });
      const b = get().bundles[group];
      if (!b || (!b.loading && !b.value)) loadBundle(group);
    },
    setBase: (base) => {
      set({ base, branchPath: null, branchDiff: { loading: false } });
      void ask('compare', () => ipcCall<GitBranchCompare>('project_git_branch_compare', { project_root: root(), base_branch: base }));
    },
    selectBranchFile: (path) => {
      set({ branchPath: path });
      loadBranchDiff(path);
    },
    selectCommit: (hash) => {
      set({ commit: hash, commitPath: null, commitDiff: { loading: false } });
      loadCommit(hash);
    },
    selectCommitFile: (path) => set({ commitPath: path }),

    turnStarting: ({ sessionId, projectPath, userMessageId }) => {
      forgetEnd(sessionId);
      set((st) => ({ turnStarts: { ...st.turnStarts, [sessionId]: 'capturing' } }));
      const capture = captureTurnStart(ipcCall, { projectPath, sessionId, userMessageId });
      captures.set(sessionId, capture);
      void capture.then((start) => {
        if (captures.get(sessionId) !== capture) return;
        captures.delete(sessionId);
        set((st) => ({ turnStarts: { ...st.turnStarts, [sessionId]: start } }));
      });
    },
    turnCapture: (sessionId) => captures.get(sessionId),
    turnEnded: (sessionId, stillEnded = () => true) => {
      const ticket = (endTickets.get(sessionId) ?? 0) + 1;
      endTickets.set(sessionId, ticket);
      const work = (async () => {
        const capture = captures.get(sessionId);
        const start = capture ? await capture : get().turnStarts[sessionId];
        if (!start || start === 'capturing') return;
        let files: TurnReviewFile[];
        try {
          files = await rebuildTurnReview(ipcCall, start);
        } catch {
          // Unreadable now (the folder went away): the view asks again when opened.
          return;
        }
        // A later end (or a new turn) of the session has the last word.
        if (endTickets.get(sessionId) !== ticket || get().turnStarts[sessionId] !== start || !stillEnded()) return;
        set((st) => ({ turnEnds: { ...st.turnEnds, [sessionId]: { turnId: start.turnId, files } } }));
        const shown = get().turn;
        if (shown.sessionId === sessionId && !shown.loading) set({ turn: { loading: false, sessionId, value: files, final: true } });
      })();
      endings.set(sessionId, work);
      return work.finally(() => {
        if (endings.get(sessionId) === work) endings.delete(sessionId);
      });
    },
    queueTurnStarted: (start) => {
      forgetEnd(start.sessionId);
      captures.delete(start.sessionId);
      set((st) => ({ turnStarts: { ...st.turnStarts, [start.sessionId]: start } }));
    },
    watchFiles: (projectPath) => {
      const watcher = { projectPath, timer: null as ReturnType<typeof setTimeout> | null };
      watchers.add(watcher);
      invoke('project_file_watch_start', { project_root: projectPath }).catch(() => undefined);
      return () => {
        watchers.delete(watcher);
        if (watcher.timer) clearTimeout(watcher.timer);
        invoke('project_file_watch_stop', { project_root: projectPath }).catch(() => undefined);
      };
    },
    filesChanged: (event) => {
      for (const w of watchers) {
        if (event?.projectRoot !== w.projectPath) continue;
        if (w.timer) clearTimeout(w.timer);
        w.timer = setTimeout(() => get().refresh(), REFRESH_DELAY_MS);
      }
    },
    openTurnReview: (sessionId, path) => {
      set({ view: 'turn', turnPath: path });
      loadTurn(sessionId);
    },
    selectTurnFile: (path) => set({ turnPath: path }),
  };
});
