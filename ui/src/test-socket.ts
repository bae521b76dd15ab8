// A scripted stand-in for the browser WebSocket, for unit tests of the IPC client.
import { afterEach, beforeEach } from 'vitest';
import { IpcClient, setIpcClient, type IpcSocket } from './ipc';

export interface Frame {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeSocket implements IpcSocket {
  readyState = 0;
  readonly sent: string[] = [];
  closedByClient = false;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;

  constructor(readonly url: string) {}

  send(data: string): void {
    if (this.readyState !== 1) throw new Error('InvalidStateError');
    this.sent.push(data);
  }

  close(): void {
    this.closedByClient = true;
    this.readyState = 3;
  }

  /** The server accepted the upgrade. */
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }

  /** The upgrade was refused or the link broke: browsers fire error, then close. */
  drop(): void {
    this.readyState = 3;
    this.onerror?.({});
    this.onclose?.({});
  }

  receive(message: unknown): void {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }

  /** The frames sent whole, with those sent in parts joined as the server joins them. */
  frames(): Frame[] {
    const out: Frame[] = [];
    const open = new Map<string, string>();
    for (const s of this.sent) {
      const part = /^([+=])(\d+):/.exec(s);
      if (!part) {
        out.push(JSON.parse(s) as Frame);
        continue;
      }
      const text = (open.get(part[2]) ?? '') + s.slice(part[0].length);
      if (part[1] === '+') open.set(part[2], text);
      else {
        open.delete(part[2]);
        out.push(JSON.parse(text) as Frame);
      }
    }
    return out;
  }

  lastFrame(): Frame {
    const all = this.frames();
    if (all.length === 0) throw new Error('nothing sent');
    return all[all.length - 1];
  }
}

export class SocketLog {
  readonly sockets: FakeSocket[] = [];

  readonly factory = (url: string): FakeSocket => {
    const socket = new FakeSocket(url);
    this.sockets.push(socket);
    return socket;
  };

  get current(): FakeSocket {
    const s = this.sockets[this.sockets.length - 1];
    if (!s) throw new Error('no socket made');
    return s;
  }
}

/** Lets pending promise callbacks run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

export type Reply = { ok: true; result: unknown } | { ok: false; error: string };

/**
 * Around every test of the calling describe block: a fresh IPC client over an open fake socket
 * (after `reset`, which puts the store under test back to its first state), closed afterwards.
 */
export function useFakeIpc(reset: () => void): {
  socket(): FakeSocket;
  answerLast(reply: Reply): void;
} {
  let log = new SocketLog();
  let client: IpcClient | null = null;
  beforeEach(() => {
    log = new SocketLog();
    client = new IpcClient({ url: 'ws://127.0.0.1:1/ipc', createSocket: log.factory });
    setIpcClient(client);
    reset();
    log.current.open();
  });
  afterEach(() => {
    client?.close();
    setIpcClient(null);
  });
  return {
    socket: () => log.current,
    answerLast(reply: Reply) {
      log.current.receive({ id: log.current.lastFrame().id, ...reply });
    },
  };
}

/** The commands a store sent over `ipc`, and the answer to one of them (the last by default). */
export function commandsOf(ipc: { socket(): FakeSocket }) {
  const frames = (cmd: string) => ipc.socket().frames().filter((f) => f.cmd === cmd);
  const answer = async (cmd: string, reply: Reply, nth = -1) => {
    await flush();
    const list = frames(cmd);
    const f = nth < 0 ? list[list.length + nth] : list[nth];
    if (!f) throw new Error(`no ${cmd} call; sent: ${ipc.socket().frames().map((x) => x.cmd).join(', ')}`);
    ipc.socket().receive({ id: f.id, ...reply });
    await flush();
  };
  return { frames, answer };
}
