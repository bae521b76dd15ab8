// The page's only door to the native side.
//
// Transport: one WebSocket to `ws://<page host>/ipc` (the auth cookie rides along with the upgrade).
//   page -> native  {"id": n, "cmd": "<name>", "args": {...}}
//   native -> page  {"id": n, "ok": true, "result": <json>} | {"id": n, "ok": false, "error": "<text>"}
//                   {"event": "<name>", "payload": <json>}     (every event reaches the page; listeners filter)
//                   [<frame>, <frame>, ...]   events that waited together, sent as one message:
//                                             handled as its frames, in order
//
// Promises kept here:
// - `invoke` answers are matched by id, so answers may arrive in any order.
// - A call made while disconnected waits in a queue and is sent, in call order, once the socket opens.
// - A call already sent when the socket drops rejects with "IPC connection lost"; it is not resent,
//   because the native side may already have run it.
// - Failures reject with one error text (a string), never an Error object.
// - Every failed call except `diagnostics_report_error` itself is reported through
//   `diagnostics_report_error` before the failure is passed on; a failed report is ignored.
// - Until the native side has finished set-up it refuses the upgrade; the client retries with a
//   backoff that starts at 50 ms and doubles up to 2 s, and starts again at 50 ms after a success.
//
// The socket is made by a factory so tests can drive the client with a fake socket.

/**
 * The page's /ipc address. Every window's page is loaded at `/?w=KEY`, where KEY is the page
 * key the native side made when the window's one-time ticket was used; passing it on binds the
 * connection to that window's label (the main window's too). Without it the connection belongs
 * to no window.
 */
export function defaultIpcUrl(loc: { host: string; search: string }): string {
  const ticket = new URLSearchParams(loc.search).get('w');
  const query = ticket && /^[0-9a-f]{1,128}$/.test(ticket) ? `?w=${ticket}` : '';
  return `ws://${loc.host}/ipc${query}`;
}

export const CONNECTION_LOST = 'IPC connection lost';
export const REPORT_COMMAND = 'diagnostics_report_error';

/** The part of the browser WebSocket that the client uses. */
export interface IpcSocket {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

export type SocketFactory = (url: string) => IpcSocket;

export interface IpcClientOptions {
  url: string;
  createSocket?: SocketFactory;
  initialBackoffMs?: number;
  maxBackoffMs?: number;
  /** Monotonic clock in milliseconds for `elapsed_ms`; undefined when the page has none. */
  now?: () => number | undefined;
}

export type Unlisten = () => void;
export type ConnectionListener = (connected: boolean) => void;

/**
 * Command arguments already written as JSON text, for a call whose arguments are too long to
 * write in one task (see `prepareArgs`). `context` holds the identifiers a failure report names.
 */
export class PreparedArgs {
  constructor(
    readonly json: string,
    readonly context: Record<string, string | number>,
  ) {}
}

// Strings longer than this are written a slice per task.
const SLICE_CHARS = 128 * 1024;
// Frames longer than this are sent in parts, a part per task (see `transmitInParts`).
const PART_CHARS = 64 * 1024;
// Frames read are handled for this long per task at most (see `drainInbox`).
const INBOX_SHARE_MS = 8;

// The next task, without the clamp nested timers get.
function yieldTask(fn: () => void): void {
  if (typeof MessageChannel === 'function') {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      fn();
    };
    channel.port2.postMessage(null);
  } else {
    setTimeout(fn, 0);
  }
}

function nextTask(): Promise<void> {
  return new Promise((resolve) => yieldTask(resolve));
}

/** Where a slice of `text` from `from` of at most `max` code units ends, never inside a pair. */
function sliceEnd(text: string, from: number, max: number): number {
  const to = Math.min(text.length, from + max);
  const last = text.charCodeAt(to - 1);
  return to < text.length && last >= 0xd800 && last <= 0xdbff ? to - 1 : to;
}

/**
 * Writes `args` as JSON without holding the page: the record's shape in one go, every long
 * string in slices, each slice in a task of its own. The text is exactly what JSON.stringify
 * would write (a slice boundary never splits a surrogate pair).
 */
export async function prepareArgs(args: object): Promise<PreparedArgs> {
  const longs: string[] = [];
  const mark = `@@${Math.random().toString(36).slice(2)}${Date.now().toString(36)}:`;
  const shape = JSON.stringify(args, (_key, value: unknown) => {
    if (typeof value !== 'string' || value.length <= SLICE_CHARS) return value;
    longs.push(value);
    return `${mark}${longs.length - 1}@@`;
  });
  const parts: string[] = [];
  let at = 0;
  // The mark is letters, digits, '@' and ':' only: nothing in it needs escaping.
  const marker = new RegExp(`"${mark}(\\d+)@@"`, 'g');
  for (let m = marker.exec(shape); m !== null; m = marker.exec(shape)) {
    parts.push(shape.slice(at, m.index), '"');
    const text = longs[Number(m[1])];
    for (let from = 0; from < text.length; ) {
      await nextTask();
      const to = sliceEnd(text, from, SLICE_CHARS);
      parts.push(JSON.stringify(text.slice(from, to)).slice(1, -1));
      from = to;
    }
    parts.push('"');
    at = m.index + m[0].length;
  }
  parts.push(shape.slice(at));
  return new PreparedArgs(parts.join(''), filterContext(args));
}

interface Call {
  id: number;
  frame: string;
  resolve: (value: unknown) => void;
  reject: (error: string) => void;
}

type Listener = (payload: unknown) => void;

const CONTEXT_KEYS: ReadonlySet<string> = new Set([
  'session_id', 'sessionId', 'run_id', 'runId', 'turn_id', 'turnId', 'input_id', 'inputId',
  'call_id', 'callId', 'request_id', 'requestId', 'server_id', 'serverId', 'endpoint_id',
  'endpointId', 'device_id', 'deviceId', 'id', 'resource_id', 'resourceId', 'skill_id', 'skillId',
  'plugin_id', 'pluginId', 'operation_id', 'operationId', 'instance_id', 'instanceId', 'leg_id',
  'legId',
]);

const ERROR_MEMBERS = ['code', 'message', 'error', 'status', 'httpStatus', 'name'] as const;

function isReportable(value: unknown): value is string | number {
  return typeof value === 'string' || (typeof value === 'number' && Number.isFinite(value));
}

/**
 * Keeps only the identifiers of a call's arguments, so a report never carries prompts, paths,
 * keys or other payload.
 */
export function filterContext(args: unknown): Record<string, string | number> {
  const out: Record<string, string | number> = {};
  if (args === null || typeof args !== 'object' || Array.isArray(args)) return out;
  for (const [key, value] of Object.entries(args as Record<string, unknown>)) {
    if (CONTEXT_KEYS.has(key) && isReportable(value)) out[key] = value;
  }
  return out;
}

function isError(value: unknown): value is Error {
  return value instanceof Error || Object.prototype.toString.call(value) === '[object Error]';
}

/** The outcome of one piece of work, with a failure as the text a report carries. */
export type Attempt<T> = { ok: true; value: T } | { ok: false; error: string };

export async function attempt<T>(work: () => Promise<T>): Promise<Attempt<T>> {
  try {
    return { ok: true, value: await work() };
  } catch (e) {
    return { ok: false, error: renderError(e) };
  }
}

/** Turns any thrown or rejected value into the one text a report carries. */
export function renderError(error: unknown): string {
  if (isError(error)) {
    if (typeof error.stack === 'string' && error.stack !== '') return error.stack;
    return `${error.name}: ${error.message}`;
  }
  if (error !== null && typeof error === 'object') {
    const picked: Record<string, string | number> = {};
    const members = error as Record<string, unknown>;
    for (const key of ERROR_MEMBERS) {
      const value = members[key];
      if (isReportable(value)) picked[key] = value;
    }
    if (Object.keys(picked).length > 0) return JSON.stringify(picked);
  }
  return String(error);
}

function defaultNow(): number | undefined {
  return typeof performance !== 'undefined' ? performance.now() : undefined;
}

function errorText(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value ?? null);
}

export class IpcClient {
  private readonly url: string;
  private readonly createSocket: SocketFactory;
  private readonly initialBackoffMs: number;
  private readonly maxBackoffMs: number;
  private readonly now: () => number | undefined;

  private socket: IpcSocket | null = null;
  private connected = false;
  private closed = false;
  private backoffMs: number;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private nextId = 1;
  private readonly queued: Call[] = [];
  private readonly inFlight = new Map<number, Call>();
  private readonly listeners = new Map<string, Set<Listener>>();
  private readonly connectionListeners = new Set<ConnectionListener>();
  // Frames read but not yet handled, in order, with the socket each came on.
  private inbox: { socket: IpcSocket; frame: unknown }[] = [];
  private inboxAt = 0;
  private resumeScheduled = false;

  constructor(options: IpcClientOptions) {
    this.url = options.url;
    this.createSocket = options.createSocket ?? ((url) => new WebSocket(url) as unknown as IpcSocket);
    this.initialBackoffMs = options.initialBackoffMs ?? 50;
    this.maxBackoffMs = options.maxBackoffMs ?? 2000;
    this.now = options.now ?? defaultNow;
    this.backoffMs = this.initialBackoffMs;
    this.connect();
  }

  get isConnected(): boolean {
    return this.connected;
  }

  invoke<T = unknown>(cmd: string, args: object | PreparedArgs = {}): Promise<T> {
    const started = this.now();
    return this.call(cmd, args).then(
      (result) => result as T,
      (error: string) => {
        if (cmd !== REPORT_COMMAND) {
          const end = this.now();
          const elapsed = started === undefined || end === undefined ? null : end - started;
          this.report(cmd, error, args instanceof PreparedArgs ? args.context : filterContext(args), elapsed);
        }
        throw error;
      },
    );
  }

  /** Sends a failure to the native diagnostics; never reports its own failure, never rejects. */
  report(
    phase: string,
    error: unknown,
    context: Record<string, string | number> = {},
    elapsedMs: number | null = null,
  ): void {
    this.call(REPORT_COMMAND, {
      phase,
      error: renderError(error),
      context,
      elapsed_ms: elapsedMs,
    }).catch(() => undefined);
  }

  listen<T = unknown>(event: string, cb: (payload: T) => void): Promise<Unlisten> {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    // A wrapper gives every registration its own identity, so listening twice with one
    // callback needs two unlistens.
    const entry: Listener = (payload) => cb(payload as T);
    set.add(entry);
    let active = true;
    return Promise.resolve(() => {
      if (!active) return;
      active = false;
      const current = this.listeners.get(event);
      current?.delete(entry);
      if (current && current.size === 0) this.listeners.delete(event);
    });
  }

  /** Calls `cb` at once with the current state, then on every change; returns an unsubscribe. */
  onConnectionChange(cb: ConnectionListener): Unlisten {
    this.connectionListeners.add(cb);
    cb(this.connected);
    return () => {
      this.connectionListeners.delete(cb);
    };
  }

  /** Stops reconnecting and fails every waiting call. */
  close(): void {
    this.closed = true;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      this.detach(socket);
      socket.close();
    }
    this.setConnected(false);
    this.failInFlight();
    for (const call of this.queued.splice(0)) call.reject(CONNECTION_LOST);
  }

  private call(cmd: string, args: object | PreparedArgs): Promise<unknown> {
    return new Promise((resolve, reject) => {
      if (this.closed) {
        reject(CONNECTION_LOST);
        return;
      }
      const id = this.nextId++;
      let frame: string;
      try {
        frame =
          args instanceof PreparedArgs
            ? `{"id":${id},"cmd":${JSON.stringify(cmd)},"args":${args.json}}`
            : JSON.stringify({ id, cmd, args });
      } catch (e) {
        reject(`invalid args for command ${cmd}: ${renderError(e)}`);
        return;
      }
      const call: Call = { id, frame, resolve, reject };
      if (this.connected && this.socket) this.transmit(this.socket, call);
      else this.queued.push(call);
    });
  }

  private transmit(socket: IpcSocket, call: Call): void {
    this.inFlight.set(call.id, call);
    if (call.frame.length > PART_CHARS) {
      void this.transmitInParts(socket, call);
      return;
    }
    try {
      socket.send(call.frame);
    } catch {
      // The socket is going away; its close handler fails this call with the in-flight ones.
    }
  }

  /**
   * A long frame goes as parts, one per task ("+id:" slice ..., "=id:" last slice), so that
   * sending it never holds the page: the browser copies and encodes a message in the task
   * that sends it. A slice boundary never splits a surrogate pair.
   */
  private async transmitInParts(socket: IpcSocket, call: Call): Promise<void> {
    const text = call.frame;
    for (let from = 0; from < text.length; ) {
      const to = sliceEnd(text, from, PART_CHARS);
      // A socket that went away meanwhile has failed the call (its close handler did).
      if (socket !== this.socket || !this.inFlight.has(call.id)) return;
      try {
        socket.send(`${to < text.length ? '+' : '='}${call.id}:${text.slice(from, to)}`);
      } catch {
        return;
      }
      from = to;
      if (from < text.length) await nextTask();
    }
  }

  private connect(): void {
    this.retryTimer = null;
    if (this.closed) return;
    let socket: IpcSocket;
    try {
      socket = this.createSocket(this.url);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => this.handleOpen(socket);
    socket.onclose = () => this.handleClose(socket);
    socket.onerror = () => {
      // A refused upgrade or a broken link is always followed by close; that is where we act.
    };
    socket.onmessage = (ev) => this.handleMessage(socket, ev.data);
  }

  private handleOpen(socket: IpcSocket): void {
    if (socket !== this.socket) return;
    this.backoffMs = this.initialBackoffMs;
    this.setConnected(true);
    while (this.queued.length > 0 && this.socket === socket && this.connected) {
      this.transmit(socket, this.queued.shift()!);
    }
  }

  private handleClose(socket: IpcSocket): void {
    if (socket !== this.socket) return;
    this.detach(socket);
    this.socket = null;
    this.setConnected(false);
    this.failInFlight();
    this.scheduleReconnect();
  }

  private handleMessage(socket: IpcSocket, data: unknown): void {
    if (socket !== this.socket || typeof data !== 'string') return;
    let msg: unknown;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (Array.isArray(msg)) {
      for (const frame of msg) if (!Array.isArray(frame)) this.inbox.push({ socket, frame });
    } else {
      this.inbox.push({ socket, frame: msg });
    }
    if (!this.resumeScheduled) this.drainInbox();
  }

  /**
   * Handles the frames read so far, in order, for a share of a task at most: a burst of events
   * (a long batch, or many messages at once) is spread over tasks instead of holding the page.
   * Frames read meanwhile wait behind the ones left.
   */
  private drainInbox(): void {
    this.resumeScheduled = false;
    const until = performance.now() + INBOX_SHARE_MS;
    while (this.inboxAt < this.inbox.length) {
      const { socket, frame } = this.inbox[this.inboxAt++];
      // A listener may close the client or drop the socket; what came on it then has no page
      // to reach.
      if (socket === this.socket) this.handleFrame(frame);
      if (this.inboxAt < this.inbox.length && performance.now() >= until) {
        this.resumeScheduled = true;
        yieldTask(() => this.drainInbox());
        return;
      }
    }
    this.inbox = [];
    this.inboxAt = 0;
  }

  private handleFrame(msg: unknown): void {
    if (msg === null || typeof msg !== 'object') return;
    const frame = msg as Record<string, unknown>;
    if (typeof frame.event === 'string') {
      this.dispatch(frame.event, frame.payload);
      return;
    }
    if (typeof frame.id !== 'number') return;
    const call = this.inFlight.get(frame.id);
    if (!call) return;
    this.inFlight.delete(frame.id);
    if (frame.ok === true) call.resolve(frame.result ?? null);
    else call.reject(errorText(frame.error));
  }

  private dispatch(event: string, payload: unknown): void {
    const set = this.listeners.get(event);
    if (!set) return;
    for (const listener of [...set]) {
      try {
        listener(payload);
      } catch (e) {
        this.report('window_error', e);
      }
    }
  }

  private scheduleReconnect(): void {
    if (this.closed || this.retryTimer !== null) return;
    const delay = this.backoffMs;
    this.backoffMs = Math.min(this.backoffMs * 2, this.maxBackoffMs);
    this.retryTimer = setTimeout(() => this.connect(), delay);
  }

  private failInFlight(): void {
    const calls = [...this.inFlight.values()];
    this.inFlight.clear();
    for (const call of calls) call.reject(CONNECTION_LOST);
  }

  private detach(socket: IpcSocket): void {
    socket.onopen = null;
    socket.onclose = null;
    socket.onerror = null;
    socket.onmessage = null;
  }

  private setConnected(value: boolean): void {
    if (this.connected === value) return;
    this.connected = value;
    for (const cb of [...this.connectionListeners]) cb(value);
  }
}

let client: IpcClient | null = null;

function defaultClient(): IpcClient {
  if (!client) client = new IpcClient({ url: defaultIpcUrl(location) });
  return client;
}

/** Replaces the client behind the module functions (tests); returns the previous one. */
export function setIpcClient(next: IpcClient | null): IpcClient | null {
  const previous = client;
  client = next;
  return previous;
}

export function invoke<T = unknown>(cmd: string, args?: object | PreparedArgs): Promise<T> {
  return defaultClient().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, cb: (payload: T) => void): Promise<Unlisten> {
  return defaultClient().listen<T>(event, cb);
}

export function onConnectionChange(cb: ConnectionListener): Unlisten {
  return defaultClient().onConnectionChange(cb);
}

/** Reports a failure that did not come from a call (window errors, render errors, rejections). */
export function reportError(
  phase: string,
  error: unknown,
  context: Record<string, string | number> = {},
  elapsedMs: number | null = null,
): void {
  defaultClient().report(phase, error, context, elapsedMs);
}
