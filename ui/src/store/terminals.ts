// The project's terminals: shells on the native side under ids this window chooses, shown as
// tabs. A terminal lives on when its view goes away (another tab, a page reload); a view that
// comes later redraws it from the native replay and then follows the live output.
//
// Output of a terminal is listened for from before its spawn until it is killed; only a view
// that is attached receives it (nothing is kept here: the native replay keeps it).
import { create } from 'zustand';
import { invoke, type Unlisten } from '../ipc';
import { subscribe } from '../events/hub';
import { shownError } from '../chat/errors';

export type TerminalState = 'starting' | 'running' | 'exited' | 'failed';

export interface TerminalRecord {
  id: string;
  projectPath: string;
  /** The number shown on its tab ("终端 N"). */
  number: number;
  state: TerminalState;
  exitCode: number | null;
  error?: string;
}

/** What a view gives to receive a terminal's output; `drawn` runs once the view has drawn it. */
export interface TerminalSink {
  write: (data: string, drawn?: () => void) => void;
  exited: (code: number | null) => void;
}

/**
 * Flow control: the native side stops reading a terminal while the page is far behind on its
 * output, and goes on once told what was drawn (in UTF-16 code units, what a string's length
 * counts). The page tells it a batch at a time; output that no view draws counts as drawn. A
 * replay starts the native count afresh, so what was counted here before it is forgotten.
 */
export const ACK_EVERY = 32 * 1024;

export function acknowledger(send: (units: number) => void): { drawn: (units: number) => void; reset: () => void } {
  let count = 0;
  return {
    drawn: (units) => {
      count += units;
      if (count < ACK_EVERY) return;
      const n = count;
      count = 0;
      send(n);
    },
    reset: () => {
      count = 0;
    },
  };
}

// Ids reach event names, which allow only letters, digits, "-", "/", ":" and "_".
export const ID_PREFIX = 'corvane-term-';
export const EVENT_NAME_SAFE = /^[A-Za-z0-9\-/:_]+$/;

export function newTerminalId(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return ID_PREFIX + [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * The live chunks to write after a replay: the chunks that came while the replay was asked
 * for, less those at their front that the replay already ends with (the native side pushes a
 * chunk before it can be part of a replay, so the ones it holds are the earliest).
 */
export function afterReplay(replay: string, early: readonly string[]): string[] {
  for (let k = early.length; k > 0; k--) {
    const joined = early.slice(0, k).join('');
    if (replay.endsWith(joined)) return early.slice(k);
  }
  return [...early];
}

/** Whether a folder the native side reports lies in the project. */
export function inProject(cwd: string, projectPath: string): boolean {
  const root = projectPath.replace(/\/+$/, '');
  return cwd === root || cwd.startsWith(`${root}/`);
}

interface Attachment {
  sink: TerminalSink;
  /** Live chunks that came before the replay was written; null once it was. */
  early: string[] | null;
}

/**
 * Keystrokes in their order: each command runs as a task of its own on the native side, so two
 * writes in flight can reach the shell swapped. One write is in flight at a time; what is typed
 * meanwhile goes out together after it.
 */
export function orderedWriter(send: (data: string) => Promise<unknown>): (data: string) => void {
  let waiting = '';
  let busy = false;
  const pump = () => {
    if (busy || !waiting) return;
    const data = waiting;
    waiting = '';
    busy = true;
    void send(data)
      .catch(() => undefined)
      .finally(() => {
        busy = false;
        pump();
      });
  };
  return (data) => {
    waiting += data;
    pump();
  };
}

const writers = new Map<string, (data: string) => void>();
const acks = new Map<string, ReturnType<typeof acknowledger>>();

function ackOf(id: string) {
  let a = acks.get(id);
  if (!a) {
    a = acknowledger((units) => void invoke('terminal_ack', { id, units }).catch(() => undefined));
    acks.set(id, a);
  }
  return a;
}

const attachments = new Map<string, Attachment>();
const unlisteners = new Map<string, Unlisten[]>();

export interface TerminalsState {
  terminals: TerminalRecord[];
  active: Record<string, string | undefined>;
  /** Projects whose existing terminals were asked for (once per page). */
  listed: Record<string, boolean>;
  error: Record<string, string | undefined>;
  /** Asks for the terminals already running in the project (after a page reload); true when it found any. */
  load: (projectPath: string) => Promise<boolean>;
  create: (projectPath: string) => Promise<string | null>;
  kill: (id: string) => Promise<void>;
  setActive: (projectPath: string, id: string) => void;
  write: (id: string, data: string) => void;
  resize: (id: string, rows: number, cols: number) => void;
  /** Connects a view: it gets the replay, then the live output. Returns the detach. */
  attach: (id: string, sink: TerminalSink) => () => void;
}

export const useTerminalsStore = create<TerminalsState>((set, get) => {
  const patch = (id: string, p: Partial<TerminalRecord>) =>
    set((st) => ({ terminals: st.terminals.map((t) => (t.id === id ? { ...t, ...p } : t)) }));

  const nextNumber = (projectPath: string) =>
    get().terminals.filter((t) => t.projectPath === projectPath).reduce((n, t) => Math.max(n, t.number), 0) + 1;

  /** Listens to the terminal's two events; resolves once both registrations are in place. */
  async function follow(id: string): Promise<void> {
    if (unlisteners.has(id)) return;
    unlisteners.set(id, []);
    const output = await subscribe<{ data?: unknown }>(`terminal://output/${id}`, (p) => {
      if (typeof p?.data !== 'string') return;
      const data = p.data;
      const a = attachments.get(id);
      if (!a) ackOf(id).drawn(data.length);
      else if (a.early) a.early.push(data);
      else a.sink.write(data, () => ackOf(id).drawn(data.length));
    });
    const exit = await subscribe<{ exit_code?: unknown }>(`terminal://exit/${id}`, (p) => {
      const code = typeof p?.exit_code === 'number' ? p.exit_code : null;
      patch(id, { state: 'exited', exitCode: code });
      // A view still waiting for its replay shows the exit after it.
      const a = attachments.get(id);
      if (a && !a.early) a.sink.exited(code);
    });
    const list = unlisteners.get(id);
    if (list) list.push(output, exit);
    else {
      // Killed while the registrations were under way.
      output();
      exit();
    }
  }

  function unfollow(id: string) {
    for (const u of unlisteners.get(id) ?? []) u();
    unlisteners.delete(id);
    attachments.delete(id);
    acks.delete(id);
  }

  return {
    terminals: [],
    active: {},
    listed: {},
    error: {},

    load: async (projectPath) => {
      if (get().listed[projectPath]) return get().terminals.some((t) => t.projectPath === projectPath);
      set((st) => ({ listed: { ...st.listed, [projectPath]: true } }));
      let found: { id: string; cwd: string }[] = [];
      try {
        found = await invoke<{ id: string; cwd: string }[]>('terminal_list', {});
      } catch (e) {
        set((st) => ({ error: { ...st.error, [projectPath]: shownError(e) } }));
        return false;
      }
      const known = new Set(get().terminals.map((t) => t.id));
      const mine = found.filter((t) => t.id.startsWith(ID_PREFIX) && !known.has(t.id) && inProject(t.cwd, projectPath));
      for (const t of mine) {
        await follow(t.id);
        set((st) => ({
          terminals: [...st.terminals, { id: t.id, projectPath, number: nextNumber(projectPath), state: 'running', exitCode: null }],
        }));
      }
      if (mine.length > 0 && !get().active[projectPath]) get().setActive(projectPath, mine[0].id);
      return get().terminals.some((t) => t.projectPath === projectPath);
    },

    create: async (projectPath) => {
      const id = newTerminalId();
      set((st) => ({
        terminals: [...st.terminals, { id, projectPath, number: nextNumber(projectPath), state: 'starting', exitCode: null }],
        active: { ...st.active, [projectPath]: id },
        error: { ...st.error, [projectPath]: undefined },
      }));
      // Output can come before the spawn answers: listen first.
      await follow(id);
      try {
        await invoke('terminal_spawn', { id, cwd: projectPath, shell: null });
        if (get().terminals.find((t) => t.id === id)?.state === 'starting') patch(id, { state: 'running' });
        return id;
      } catch (e) {
        patch(id, { state: 'failed', error: shownError(e) });
        return null;
      }
    },

    kill: async (id) => {
      const t = get().terminals.find((x) => x.id === id);
      if (!t) return;
      try {
        if (t.state !== 'failed') await invoke('terminal_kill', { id });
      } catch (e) {
        // Already gone natively (a restart of Corvane): the tab goes all the same.
        if (!(typeof e === 'string' && e.startsWith('Terminal not found'))) {
          set((st) => ({ error: { ...st.error, [t.projectPath]: shownError(e) } }));
          return;
        }
      }
      unfollow(id);
      writers.delete(id);
      set((st) => {
        const terminals = st.terminals.filter((x) => x.id !== id);
        const active = { ...st.active };
        if (active[t.projectPath] === id) active[t.projectPath] = terminals.filter((x) => x.projectPath === t.projectPath).at(-1)?.id;
        return { terminals, active };
      });
    },

    setActive: (projectPath, id) => set((st) => ({ active: { ...st.active, [projectPath]: id } })),

    write: (id, data) => {
      let w = writers.get(id);
      if (!w) {
        w = orderedWriter((d) => invoke('terminal_write', { id, data: d }).catch((e) => patch(id, { error: shownError(e) })));
        writers.set(id, w);
      }
      w(data);
    },

    resize: (id, rows, cols) => {
      if (rows <= 0 || cols <= 0) return;
      invoke('terminal_resize', { id, rows: Math.min(rows, 65535), cols: Math.min(cols, 65535) }).catch(() => undefined);
    },

    attach: (id, sink) => {
      const a: Attachment = { sink, early: [] };
      attachments.set(id, a);
      invoke<string>('terminal_replay', { id }).then(
        (replay) => {
          if (attachments.get(id) !== a) return;
          const rest = afterReplay(replay, a.early ?? []);
          a.early = null;
          const ack = ackOf(id);
          ack.reset();
          if (replay) sink.write(replay);
          for (const chunk of rest) sink.write(chunk, () => ack.drawn(chunk.length));
          const t = get().terminals.find((x) => x.id === id);
          if (t?.state === 'exited') sink.exited(t.exitCode);
        },
        () => {
          if (attachments.get(id) !== a) return;
          const ack = ackOf(id);
          for (const chunk of a.early ?? []) sink.write(chunk, () => ack.drawn(chunk.length));
          a.early = null;
        },
      );
      return () => {
        if (attachments.get(id) === a) attachments.delete(id);
      };
    },
  };
});
