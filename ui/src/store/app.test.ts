import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { IpcClient, setIpcClient } from '../ipc';
import { SocketLog, flush } from '../test-socket';
import { PING_EVENT, useAppStore } from './app';

const initial = useAppStore.getState();

describe('app store start-up', () => {
  let log: SocketLog;
  let client: IpcClient;

  beforeEach(() => {
    log = new SocketLog();
    client = new IpcClient({ url: 'ws://127.0.0.1:1/ipc', createSocket: log.factory });
    setIpcClient(client);
    useAppStore.setState(initial, true);
  });
  afterEach(() => {
    client.close();
    setIpcClient(null);
  });

  function answer(cmd: string, reply: { ok: true; result: unknown } | { ok: false; error: string }) {
    const frame = log.current.frames().find((f) => f.cmd === cmd);
    if (!frame) throw new Error(`${cmd} was not sent`);
    log.current.receive({ id: frame.id, ...reply });
  }

  it('asks for name and version, then emits a ping it listens for and records the echo', async () => {
    const stop = useAppStore.getState().start();
    expect(useAppStore.getState().connected).toBe(false);

    log.current.open();
    await flush();
    expect(useAppStore.getState().connected).toBe(true);
    const cmds = log.current.frames().map((f) => f.cmd);
    expect(cmds).toEqual(['plugin:app|name', 'plugin:app|version', 'plugin:event|emit']);

    const emit = log.current.frames()[2];
    expect(emit.args.event).toBe(PING_EVENT);
    const at = (emit.args.payload as { at: unknown }).at;
    expect(typeof at).toBe('number');

    answer('plugin:app|name', { ok: true, result: 'Corvane' });
    answer('plugin:app|version', { ok: true, result: '0.1.0' });
    answer('plugin:event|emit', { ok: true, result: null });
    log.current.receive({ event: 'corvane://other', payload: { at: 1 } });
    log.current.receive({ event: PING_EVENT, payload: emit.args.payload });
    await flush();

    expect(useAppStore.getState()).toMatchObject({
      name: 'Corvane',
      version: '0.1.0',
      loadError: null,
      liveEvent: { at },
    });

    stop();
    log.current.receive({ event: PING_EVENT, payload: { at: 5 } });
    expect(useAppStore.getState().liveEvent).toEqual({ at });
  });

  it('ignores a ping whose payload has no time', async () => {
    const stop = useAppStore.getState().start();
    log.current.open();
    await flush();
    log.current.receive({ event: PING_EVENT, payload: { at: 'soon' } });
    expect(useAppStore.getState().liveEvent).toBeNull();
    stop();
  });

  it('shows the error text of a failed start-up call as received', async () => {
    const stop = useAppStore.getState().start();
    log.current.open();
    await flush();
    answer('plugin:app|version', { ok: false, error: 'Command plugin:app|version not found' });
    await flush();
    expect(useAppStore.getState().loadError).toBe('Command plugin:app|version not found');
    expect(useAppStore.getState().version).toBeNull();
    stop();
  });
});
