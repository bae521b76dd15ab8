import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CONNECTION_LOST, IpcClient, REPORT_COMMAND, defaultIpcUrl, filterContext, prepareArgs, renderError } from './ipc';
import { SocketLog, flush } from './test-socket';

function makeClient(extra: Partial<ConstructorParameters<typeof IpcClient>[0]> = {}) {
  const log = new SocketLog();
  const client = new IpcClient({ url: 'ws://127.0.0.1:1/ipc', createSocket: log.factory, ...extra });
  return { log, client };
}

function settled<T>(p: Promise<T>) {
  const state: { value?: T; error?: unknown; done: boolean } = { done: false };
  p.then(
    (value) => Object.assign(state, { value, done: true }),
    (error) => Object.assign(state, { error, done: true }),
  );
  return state;
}

describe('IpcClient calls', () => {
  let log: SocketLog;
  let client: IpcClient;

  beforeEach(() => {
    ({ log, client } = makeClient());
    log.current.open();
  });
  afterEach(() => client.close());

  it('sends one frame per call with the command and its arguments', () => {
    client.invoke('project_list').catch(() => undefined);
    client.invoke('session_get', { id: 's1' }).catch(() => undefined);
    expect(log.current.frames()).toEqual([
      { id: 1, cmd: 'project_list', args: {} },
      { id: 2, cmd: 'session_get', args: { id: 's1' } },
    ]);
    expect(log.current.url).toBe('ws://127.0.0.1:1/ipc');
  });

  it('matches answers to calls by id, in any order', async () => {
    const a = client.invoke<string>('plugin:app|name');
    const b = client.invoke<string>('plugin:app|version');
    const c = client.invoke<unknown>('plugin:event|emit', { event: 'x' });
    const [fa, fb, fc] = log.current.frames();
    log.current.receive({ id: fc.id, ok: true, result: null });
    log.current.receive({ id: fb.id, ok: true, result: '0.1.0' });
    log.current.receive({ id: fa.id, ok: true, result: 'Corvane' });
    await expect(a).resolves.toBe('Corvane');
    await expect(b).resolves.toBe('0.1.0');
    await expect(c).resolves.toBeNull();
  });

  it('ignores answers for unknown ids, repeated answers and malformed frames', async () => {
    const p = settled(client.invoke<number>('count'));
    const { id } = log.current.lastFrame();
    log.current.receive('not json');
    log.current.receive('[1,2]');
    log.current.receive({ id: id + 100, ok: true, result: 5 });
    log.current.receive({ ok: true, result: 5 });
    await flush();
    expect(p.done).toBe(false);
    log.current.receive({ id, ok: true, result: 7 });
    log.current.receive({ id, ok: false, error: 'late duplicate' });
    await flush();
    expect(p).toEqual({ done: true, value: 7 });
  });

  it('rejects with the error text itself, not an Error object', async () => {
    const p = client.invoke('project_info', { path: '/nope' });
    const { id } = log.current.lastFrame();
    log.current.receive({ id, ok: false, error: 'Path error: os error 2' });
    await expect(p).rejects.toBe('Path error: os error 2');
  });

  it('turns a non-text error member into text', async () => {
    const p = client.invoke('odd');
    log.current.receive({ id: log.current.lastFrame().id, ok: false, error: { code: 7 } });
    await expect(p).rejects.toBe('{"code":7}');
  });
});

describe('IpcClient failure reports', () => {
  it('reports a failed call with phase, rendered error, filtered context and elapsed time', async () => {
    const clock = [1000, 1012.5];
    const { log, client } = makeClient({ now: () => clock.shift() });
    log.current.open();
    const p = client.invoke('chat_send', {
      session_id: 's-1',
      runId: 42,
      prompt: 'secret prompt text',
      api_key: 'sk-123',
      id: 'in-9',
      turn_id: { nested: true },
    });
    const call = log.current.lastFrame();
    log.current.receive({ id: call.id, ok: false, error: 'RUN_OWNER_MISMATCH' });
    await expect(p).rejects.toBe('RUN_OWNER_MISMATCH');

    const report = log.current.lastFrame();
    expect(report.cmd).toBe(REPORT_COMMAND);
    expect(report.args).toEqual({
      phase: 'chat_send',
      error: 'RUN_OWNER_MISMATCH',
      context: { session_id: 's-1', runId: 42, id: 'in-9' },
      elapsed_ms: 12.5,
    });
    client.close();
  });

  it('sends elapsed_ms null when the page has no clock', async () => {
    const { log, client } = makeClient({ now: () => undefined });
    log.current.open();
    const p = client.invoke('x');
    log.current.receive({ id: log.current.lastFrame().id, ok: false, error: 'bad' });
    await expect(p).rejects.toBe('bad');
    expect(log.current.lastFrame().args.elapsed_ms).toBeNull();
    client.close();
  });

  it('never reports a failure of the report command and ignores failed reports', async () => {
    const { log, client } = makeClient();
    log.current.open();

    const direct = client.invoke(REPORT_COMMAND, { phase: 'p', error: 'e', context: {} });
    log.current.receive({ id: log.current.lastFrame().id, ok: false, error: 'Command not found' });
    await expect(direct).rejects.toBe('Command not found');
    expect(log.current.sent).toHaveLength(1);

    // The automatic report of a failed call gets the native answer null; nothing more is sent.
    const p = client.invoke('x');
    log.current.receive({ id: log.current.lastFrame().id, ok: false, error: 'bad' });
    await expect(p).rejects.toBe('bad');
    const report = log.current.lastFrame();
    expect(report.cmd).toBe(REPORT_COMMAND);
    log.current.receive({ id: report.id, ok: true, result: null });
    await flush();
    expect(log.current.sent).toHaveLength(3);

    // A report that fails is not reported again, and nothing leaks out as an unhandled
    // rejection (the test runner fails on those).
    const q = client.invoke('y');
    log.current.receive({ id: log.current.lastFrame().id, ok: false, error: 'worse' });
    await expect(q).rejects.toBe('worse');
    const second = log.current.lastFrame();
    expect(second.cmd).toBe(REPORT_COMMAND);
    log.current.receive({ id: second.id, ok: false, error: 'invalid args `error` for command `diagnostics_report_error`: expected a string' });
    await flush();
    expect(log.current.sent).toHaveLength(5);
    client.close();
  });

  it('reports a call lost with the connection once the link is back', async () => {
    vi.useFakeTimers();
    try {
      const { log, client } = makeClient();
      log.current.open();
      const p = client.invoke('session_get', { id: 's1' });
      log.current.drop();
      await expect(p).rejects.toBe(CONNECTION_LOST);
      vi.advanceTimersByTime(50);
      log.current.open();
      expect(log.current.frames()).toEqual([
        {
          id: expect.any(Number),
          cmd: REPORT_COMMAND,
          args: {
            phase: 'session_get',
            error: CONNECTION_LOST,
            context: { id: 's1' },
            elapsed_ms: expect.any(Number),
          },
        },
      ]);
      client.close();
    } finally {
      vi.useRealTimers();
    }
  });

  it('reports listener exceptions as window errors and still calls the other listeners', async () => {
    const { log, client } = makeClient();
    log.current.open();
    const seen: unknown[] = [];
    await client.listen('e', () => {
      throw new TypeError('listener broke');
    });
    await client.listen('e', (payload) => seen.push(payload));
    log.current.receive({ event: 'e', payload: 1 });
    expect(seen).toEqual([1]);
    const report = log.current.lastFrame();
    expect(report.cmd).toBe(REPORT_COMMAND);
    expect(report.args.phase).toBe('window_error');
    expect(String(report.args.error)).toMatch(/^TypeError: listener broke/);
    client.close();
  });
});

describe('filterContext', () => {
  it.each([
    ['keeps listed keys with text or number values', { sessionId: 'a', request_id: 3 }, { sessionId: 'a', request_id: 3 }],
    ['drops keys that are not listed', { path: '/home/u', content: 'x', token: 't' }, {}],
    ['drops listed keys with other value types', { id: null, runId: true, callId: ['a'], leg_id: {} }, {}],
    ['drops non-finite numbers', { id: Number.NaN, runId: Number.POSITIVE_INFINITY }, {}],
    ['treats arrays as no context', ['id'], {}],
    ['treats missing arguments as no context', undefined, {}],
    ['treats text as no context', 'id', {}],
  ])('%s', (_name, args, expected) => {
    expect(filterContext(args)).toEqual(expected);
  });

  it('covers every identifier the reports may carry', () => {
    const keys = [
      'session_id', 'sessionId', 'run_id', 'runId', 'turn_id', 'turnId', 'input_id', 'inputId',
      'call_id', 'callId', 'request_id', 'requestId', 'server_id', 'serverId', 'endpoint_id',
      'endpointId', 'device_id', 'deviceId', 'id', 'resource_id', 'resourceId', 'skill_id',
      'skillId', 'plugin_id', 'pluginId', 'operation_id', 'operationId', 'instance_id',
      'instanceId', 'leg_id', 'legId',
    ];
    const args = Object.fromEntries(keys.map((k) => [k, k]));
    expect(filterContext({ ...args, name: 'n', project_path: '/p' })).toEqual(args);
  });
});

describe('renderError', () => {
  it('renders an Error as its stack', () => {
    const e = new RangeError('too far');
    expect(renderError(e)).toBe(e.stack);
    expect(renderError(e)).toMatch(/^RangeError: too far\n/);
  });

  it('renders an Error without a stack as name and message', () => {
    const e = new Error('plain');
    e.stack = undefined;
    expect(renderError(e)).toBe('Error: plain');
    const empty = new TypeError('blank');
    empty.stack = '';
    expect(renderError(empty)).toBe('TypeError: blank');
  });

  it.each([
    [
      'picks the known members in their fixed order',
      { name: 'HttpError', httpStatus: 502, extra: 'x', message: 'bad gateway', code: 'E001' },
      '{"code":"E001","message":"bad gateway","httpStatus":502,"name":"HttpError"}',
    ],
    ['keeps only text and number members', { code: null, status: 404, error: { deep: 1 } }, '{"status":404}'],
    ['falls back to the string form without known members', { foo: 1 }, '[object Object]'],
    ['uses a custom string form', { toString: () => 'custom' }, 'custom'],
    ['passes text through', 'RUN_NOT_SENT: 未发送', 'RUN_NOT_SENT: 未发送'],
    ['renders numbers', 42, '42'],
    ['renders null', null, 'null'],
    ['renders undefined', undefined, 'undefined'],
  ])('%s', (_name, value, expected) => {
    expect(renderError(value)).toBe(expected);
  });
});

describe('IpcClient events', () => {
  it('dispatches pushed events to the listeners of that name until they unlisten', async () => {
    const { log, client } = makeClient();
    log.current.open();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const other: unknown[] = [];
    const unA = await client.listen('corvane://ping', (p) => a.push(p));
    const unB = await client.listen('corvane://ping', (p) => b.push(p));
    await client.listen('sidecar-status', (p) => other.push(p));

    log.current.receive({ event: 'corvane://ping', payload: { at: 1 } });
    unA();
    unA(); // a second call is harmless and must not remove anyone else
    log.current.receive({ event: 'corvane://ping', payload: { at: 2 } });
    unB();
    log.current.receive({ event: 'corvane://ping', payload: { at: 3 } });
    log.current.receive({ event: 'sidecar-status', payload: { state: 'ready' } });

    expect(a).toEqual([{ at: 1 }]);
    expect(b).toEqual([{ at: 1 }, { at: 2 }]);
    expect(other).toEqual([{ state: 'ready' }]);
    client.close();
  });

  it('gives one callback listening twice two separate registrations', async () => {
    const { log, client } = makeClient();
    log.current.open();
    const seen: unknown[] = [];
    const cb = (p: unknown) => seen.push(p);
    const un1 = await client.listen('e', cb);
    await client.listen('e', cb);
    un1();
    log.current.receive({ event: 'e', payload: 'x' });
    expect(seen).toEqual(['x']);
    client.close();
  });

  it('handles a message that is an array as its frames, in order', async () => {
    const { log, client } = makeClient();
    log.current.open();
    const seen: unknown[] = [];
    await client.listen('acp://event', (p) => seen.push(['acp', p]));
    await client.listen('sidecar-status', (p) => seen.push(['sidecar', p]));
    const call = client.invoke<string>('ping');
    const { id } = log.current.lastFrame();
    // An answer among the frames is matched as one of its own would be; elements that are not
    // frames are skipped without losing the ones after them.
    log.current.receive([
      { event: 'acp://event', payload: { seq: 1 } },
      { event: 'sidecar-status', payload: 'ready' },
      7,
      [{ event: 'acp://event', payload: 'nested' }],
      { id, ok: true, result: 'pong' },
      { event: 'acp://event', payload: { seq: 2 } },
    ]);
    log.current.receive({ event: 'acp://event', payload: { seq: 3 } });
    await expect(call).resolves.toBe('pong');
    expect(seen).toEqual([
      ['acp', { seq: 1 }],
      ['sidecar', 'ready'],
      ['acp', { seq: 2 }],
      ['acp', { seq: 3 }],
    ]);
    client.close();
  });

  it('stops handling a batch once a listener closed the client', async () => {
    const { log, client } = makeClient();
    log.current.open();
    const seen: unknown[] = [];
    await client.listen('e', (p) => {
      seen.push(p);
      if (p === 1) client.close();
    });
    log.current.receive([
      { event: 'e', payload: 1 },
      { event: 'e', payload: 2 },
    ]);
    expect(seen).toEqual([1]);
  });
});

describe('IpcClient inbox', () => {
  // A listener that takes a while: a burst of its events cannot be handled in one task.
  const listenSlowly = (client: IpcClient, seen: number[]) =>
    client.listen<number>('e', (p) => {
      seen.push(p);
      const until = performance.now() + 3;
      while (performance.now() < until);
    });

  it('spreads a long burst over tasks and keeps later frames behind it', async () => {
    const { log, client } = makeClient();
    log.current.open();
    const seen: number[] = [];
    await listenSlowly(client, seen);
    const call = settled(client.invoke('ping'));
    const { id } = log.current.lastFrame();
    log.current.receive(Array.from({ length: 20 }, (_, i) => ({ event: 'e', payload: i })));
    const inFirstTask = seen.length;
    expect(inFirstTask).toBeGreaterThan(0);
    expect(inFirstTask).toBeLessThan(20);
    // Read meanwhile: handled after the burst, in order, answers too.
    log.current.receive({ id, ok: true, result: 'pong' });
    log.current.receive({ event: 'e', payload: 20 });
    expect(call.done).toBe(false);
    await vi.waitFor(() => expect(seen).toHaveLength(21));
    expect(seen).toEqual(Array.from({ length: 21 }, (_, i) => i));
    await flush();
    expect(call).toEqual({ done: true, value: 'pong' });
    client.close();
  });

  it('drops what is left of a burst once the socket is gone', async () => {
    const { log, client } = makeClient({ initialBackoffMs: 60_000 });
    log.current.open();
    const seen: number[] = [];
    await listenSlowly(client, seen);
    log.current.receive(Array.from({ length: 20 }, (_, i) => ({ event: 'e', payload: i })));
    const handled = seen.length;
    log.current.drop();
    await new Promise((r) => setTimeout(r, 30));
    expect(seen).toHaveLength(handled);
    client.close();
  });
});

describe('IpcClient connection', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('queues calls while disconnected and sends them in order on connect', async () => {
    const { log, client } = makeClient();
    const first = client.invoke<string>('plugin:app|name');
    const second = client.invoke<string>('plugin:app|version', { n: 1 });
    expect(log.current.sent).toEqual([]);

    log.current.open();
    const frames = log.current.frames();
    expect(frames.map((f) => f.cmd)).toEqual(['plugin:app|name', 'plugin:app|version']);
    expect(frames[1].args).toEqual({ n: 1 });
    log.current.receive({ id: frames[1].id, ok: true, result: '0.1.0' });
    log.current.receive({ id: frames[0].id, ok: true, result: 'Corvane' });
    await expect(first).resolves.toBe('Corvane');
    await expect(second).resolves.toBe('0.1.0');
    client.close();
  });

  it('rejects calls in flight when the socket drops and sends later calls after reconnecting', async () => {
    const { log, client } = makeClient();
    log.current.open();
    const lost = client.invoke('chat_send', {});
    log.current.drop();
    await expect(lost).rejects.toBe(CONNECTION_LOST);

    const later = client.invoke<string>('plugin:app|name');
    await flush();
    vi.advanceTimersByTime(50);
    expect(log.sockets).toHaveLength(2);
    const second = log.current;
    second.open();
    const sentCmds = second.frames().map((f) => f.cmd);
    // The lost call is not resent: the native side may already have run it.
    expect(sentCmds).not.toContain('chat_send');
    const nameCall = second.frames().find((f) => f.cmd === 'plugin:app|name')!;
    second.receive({ id: nameCall.id, ok: true, result: 'Corvane' });
    await expect(later).resolves.toBe('Corvane');
    client.close();
  });

  it('retries a refused upgrade with a doubling backoff capped at 2 s, reset after success', () => {
    const { log, client } = makeClient();
    const waits: number[] = [];
    const measure = () => {
      const before = log.sockets.length;
      log.current.drop();
      let waited = 0;
      while (log.sockets.length === before) {
        vi.advanceTimersByTime(1);
        waited++;
        if (waited > 5000) throw new Error('no reconnect');
      }
      waits.push(waited);
    };
    for (let i = 0; i < 8; i++) measure();
    expect(waits).toEqual([50, 100, 200, 400, 800, 1600, 2000, 2000]);

    log.current.open();
    waits.length = 0;
    measure();
    expect(waits).toEqual([50]);
    client.close();
  });

  it('tells connection listeners the current state and every change', () => {
    const { log, client } = makeClient();
    const states: boolean[] = [];
    const stop = client.onConnectionChange((up) => states.push(up));
    expect(states).toEqual([false]);
    log.current.open();
    expect(client.isConnected).toBe(true);
    log.current.drop();
    vi.advanceTimersByTime(50);
    log.current.open();
    stop();
    log.current.drop();
    expect(states).toEqual([false, true, false, true]);
    client.close();
  });

  it('stops reconnecting and fails queued calls when closed', async () => {
    const { log, client } = makeClient();
    const queued = client.invoke('x');
    client.close();
    await expect(queued).rejects.toBe(CONNECTION_LOST);
    expect(log.current.closedByClient).toBe(true);
    vi.advanceTimersByTime(10_000);
    expect(log.sockets).toHaveLength(1);
    await expect(client.invoke('y')).rejects.toBe(CONNECTION_LOST);
  });
});

describe('defaultIpcUrl', () => {
  it.each([
    [{ host: '127.0.0.1:4000', search: '' }, 'ws://127.0.0.1:4000/ipc'],
    [{ host: '127.0.0.1:4000', search: '?w=ab12' }, 'ws://127.0.0.1:4000/ipc?w=ab12'],
    // Anything but a hex ticket is dropped rather than passed into the address.
    [{ host: '127.0.0.1:4000', search: '?w=../x&y' }, 'ws://127.0.0.1:4000/ipc'],
  ])('%o -> %s', (loc, want) => {
    expect(defaultIpcUrl(loc)).toBe(want);
  });
});

describe('prepareArgs', () => {
  // Long strings are written in slices; the text must be what JSON.stringify writes, whatever a
  // slice boundary falls on (escapes, a surrogate pair, a text that looks like the slice mark).
  const long = (unit: string) => unit.repeat(Math.ceil((300 * 1024) / unit.length));
  it.each([
    ['a short record', { message: { id: 'm1', content: 'hi', blocks: null }, run_lease: { runId: 'r' } }],
    ['a long answer held twice', { message: { id: 'm2', content: long('ab\n"c\\'), blocks: [{ type: 'text', text: long('ab\n"c\\') }] } }],
    ['pairs across slice boundaries', { text: long('a😀'), other: long('😀') }],
    ['control characters and a lone surrogate', { text: long('\u0001\u2028x') + '\ud800', n: 1.5, b: true, z: null }],
    ['a text that looks like a mark', { a: '"@@x:0@@"', b: long('@@'), c: '@@' }],
  ])('%s comes out as JSON.stringify writes it', async (_name, args) => {
    const prepared = await prepareArgs(args);
    expect(prepared.json).toBe(JSON.stringify(args));
  });

  it('sends prepared arguments in the frame and reports only identifiers on failure', async () => {
    const { log, client } = makeClient();
    log.current.open();
    const args = { session_id: 's-1', message: { id: 'm-1', content: long('x') } };
    const p = client.invoke('chat_save_message', await prepareArgs(args));
    await vi.waitFor(() => expect(log.current.frames()).toHaveLength(1));
    const call = log.current.lastFrame();
    expect(call).toEqual({ id: call.id, cmd: 'chat_save_message', args });
    log.current.receive({ id: call.id, ok: false, error: 'RUN_CLOSED: 回合已关闭' });
    await expect(p).rejects.toBe('RUN_CLOSED: 回合已关闭');
    expect(log.current.lastFrame().args.context).toEqual({ session_id: 's-1' });
    client.close();
  });
});

describe('IpcClient long frames', () => {
  const longText = (unit: string, chars: number) => unit.repeat(Math.ceil(chars / unit.length));

  it('sends a long frame in parts, one per task, that join to the frame', async () => {
    const { log, client } = makeClient();
    log.current.open();
    // A pair at every odd offset: some slice boundary would fall inside one.
    const args = { text: 'a' + longText('😀', 200 * 1024) };
    void client.invoke('chat_save_message', args).catch(() => undefined);
    expect(log.current.sent).toHaveLength(1);
    await vi.waitFor(() => expect(log.current.frames()).toHaveLength(1));
    const parts = log.current.sent;
    expect(parts.length).toBeGreaterThan(3);
    parts.forEach((p, i) => {
      expect(p.startsWith(i < parts.length - 1 ? '+1:' : '=1:')).toBe(true);
      expect(p.length).toBeLessThanOrEqual(64 * 1024 + 3);
      const body = p.slice(3);
      // No part starts or ends inside a pair.
      expect(/^[\udc00-\udfff]|[\ud800-\udbff]$/.test(body)).toBe(false);
    });
    expect(log.current.lastFrame()).toEqual({ id: 1, cmd: 'chat_save_message', args });
    client.close();
  });

  it('stops sending parts when the socket goes away, and the call fails', async () => {
    const { log, client } = makeClient({ initialBackoffMs: 60_000 });
    log.current.open();
    const p = settled(client.invoke('chat_save_message', { text: longText('x', 300 * 1024) }));
    const socket = log.current;
    expect(socket.sent).toHaveLength(1);
    socket.drop();
    await new Promise((r) => setTimeout(r, 20));
    expect(socket.sent).toHaveLength(1);
    expect(p).toEqual({ done: true, error: CONNECTION_LOST });
    client.close();
  });
});
