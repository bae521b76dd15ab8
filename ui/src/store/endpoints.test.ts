import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { IpcClient, setIpcClient } from '../ipc';
import { SocketLog, flush } from '../test-socket';
import { newEndpointRecord, useEndpointsStore, type ApiEndpoint } from './endpoints';

const initial = useEndpointsStore.getState();

const stored: ApiEndpoint = {
  id: 'e1',
  name: 'Mock',
  url: 'http://127.0.0.1:9',
  protocol: 'anthropic',
  status: 'unverified',
  latency: null,
  models: [],
  defaultModel: '',
  defaultSubagentModel: '',
};

describe('endpoints store', () => {
  let log: SocketLog;
  let client: IpcClient;

  beforeEach(() => {
    log = new SocketLog();
    client = new IpcClient({ url: 'ws://127.0.0.1:1/ipc', createSocket: log.factory });
    setIpcClient(client);
    useEndpointsStore.setState(initial, true);
    log.current.open();
  });
  afterEach(() => {
    client.close();
    setIpcClient(null);
  });

  function answerLast(reply: { ok: true; result: unknown } | { ok: false; error: string }) {
    log.current.receive({ id: log.current.lastFrame().id, ...reply });
  }

  it('adds a new endpoint as an unverified record without id and lists again', async () => {
    const adding = useEndpointsStore
      .getState()
      .add({ name: ' Mock ', url: ' http://127.0.0.1:9 ', apiKey: 'k', protocol: 'openai' });
    await flush();
    expect(log.current.lastFrame()).toMatchObject({
      cmd: 'endpoint_save',
      args: {
        endpoint: { ...newEndpointRecord({ name: 'Mock', url: 'http://127.0.0.1:9', apiKey: 'k', protocol: 'openai' }) },
        set_as_default: false,
      },
    });
    expect((log.current.lastFrame() as unknown as { args: { endpoint: { id: string } } }).args.endpoint.id).toBe('');
    answerLast({ ok: true, result: stored });
    await flush();
    expect(log.current.lastFrame()).toMatchObject({ cmd: 'endpoint_list' });
    answerLast({ ok: true, result: [stored] });
    expect(await adding).toBe(true);
    expect(useEndpointsStore.getState()).toMatchObject({ endpoints: [stored], busy: null, error: null });
  });

  it('keeps the outcome of a test per endpoint and shows refusals as received', async () => {
    const testing = useEndpointsStore.getState().test('e1');
    await flush();
    expect(log.current.lastFrame()).toMatchObject({ cmd: 'endpoint_test', args: { id: 'e1' } });
    answerLast({ ok: true, result: { success: false, error: 'Connection failed: HTTP 401 Unauthorized' } });
    await testing;
    expect(useEndpointsStore.getState().tests.e1).toEqual({
      success: false,
      error: 'Connection failed: HTTP 401 Unauthorized',
    });

    const adding = useEndpointsStore.getState().add({ name: 'n', url: 'u', apiKey: '', protocol: 'anthropic' });
    await flush();
    answerLast({ ok: false, error: 'API Key 不能为空' });
    expect(await adding).toBe(false);
    expect(useEndpointsStore.getState().error).toBe('API Key 不能为空');
  });

  it('discovers models of a stored endpoint and shows the stored list', async () => {
    const discovering = useEndpointsStore.getState().discover('e1');
    await flush();
    expect(log.current.lastFrame()).toMatchObject({ cmd: 'endpoint_discover_models', args: { id: 'e1' } });
    answerLast({ ok: true, result: [] });
    await flush();
    const withModels = {
      ...stored,
      models: [
        { id: 'm', name: 'm', contextWindow: 200000, isActive: true, source: 'auto', supportsImages: false, routingRole: 'balanced', supports1m: false },
      ],
    };
    answerLast({ ok: true, result: [withModels] });
    await discovering;
    expect(useEndpointsStore.getState().endpoints[0].models).toHaveLength(1);
  });
});
