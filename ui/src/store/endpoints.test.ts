import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import {
  defaultEndpointRecord,
  discoveryErrorText,
  editedEndpointRecord,
  manualModelRecord,
  modelDraftProblem,
  newEndpointRecord,
  useEndpointsStore,
  type ApiEndpoint,
  type ApiModel,
} from './endpoints';
import { useSettingsStore } from './settings';

const auto: ApiModel = {
  id: 'a',
  name: 'A',
  contextWindow: 200000,
  isActive: true,
  source: 'auto',
  supportsImages: false,
  routingRole: 'balanced',
  supports1m: false,
};

const initial = useEndpointsStore.getState();
const initialSettings = useSettingsStore.getState();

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
  const ipc = useFakeIpc(() => {
    useEndpointsStore.setState(initial, true);
    useSettingsStore.setState(initialSettings, true);
  });
  const answerLast = ipc.answerLast;

  it('adds a new endpoint as an unverified record without id and lists again', async () => {
    const adding = useEndpointsStore
      .getState()
      .add({ name: ' Mock ', url: ' http://127.0.0.1:9 ', apiKey: 'k', protocol: 'openai' });
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({
      cmd: 'endpoint_save',
      args: {
        endpoint: { ...newEndpointRecord({ name: 'Mock', url: 'http://127.0.0.1:9', apiKey: 'k', protocol: 'openai' }) },
        set_as_default: false,
      },
    });
    expect((ipc.socket().lastFrame() as unknown as { args: { endpoint: { id: string } } }).args.endpoint.id).toBe('');
    answerLast({ ok: true, result: stored });
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'endpoint_list' });
    answerLast({ ok: true, result: [stored] });
    expect(await adding).toBe(true);
    expect(useEndpointsStore.getState()).toMatchObject({ endpoints: [stored], busy: null, error: null });
  });

  it('keeps the outcome of a test per endpoint and shows refusals as received', async () => {
    const testing = useEndpointsStore.getState().test('e1');
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'endpoint_test', args: { id: 'e1' } });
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
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'endpoint_discover_models', args: { id: 'e1' } });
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

  it('reads only the list on load (the settings store reads the default selection)', async () => {
    const loading = useEndpointsStore.getState().load();
    await flush();
    expect(ipc.socket().frames().map((f) => f.cmd)).toEqual(['endpoint_list']);
    answerLast({ ok: true, result: [stored] });
    await loading;
    expect(useEndpointsStore.getState()).toMatchObject({ loaded: true, endpoints: [stored], error: null });
  });

  it('edits an endpoint keeping its id, models, defaults and (with an empty field) its key', async () => {
    const withModels = { ...stored, models: [auto], defaultModel: 'a', status: 'connected', latency: 5 };
    useEndpointsStore.setState({ endpoints: [withModels], tests: { e1: { success: true, latency: 5 } } });
    const draft = { name: ' Renamed ', url: 'https://api.test ', apiKey: '', protocol: 'openai' as const };
    const saving = useEndpointsStore.getState().update('e1', draft);
    await flush();
    const sent = editedEndpointRecord(withModels, draft);
    expect(sent).toMatchObject({ id: 'e1', name: 'Renamed', url: 'https://api.test', apiKey: '', status: 'unverified', latency: null, models: [auto], defaultModel: 'a' });
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'endpoint_save', args: { endpoint: sent, set_as_default: false } });
    const saved = { ...withModels, name: 'Renamed', protocol: 'openai', models: [], status: 'unverified', latency: null };
    answerLast({ ok: true, result: saved });
    expect(await saving).toBe(true);
    expect(useEndpointsStore.getState().endpoints).toEqual([saved]);
    expect(useEndpointsStore.getState().tests.e1).toBeUndefined();
  });

  it('adds a hand-made model after checking the form, and removes one', async () => {
    expect(modelDraftProblem({ id: ' ', name: '', contextWindow: '1', supports1m: false })).toBe('请输入模型 ID');
    for (const w of ['', '0', '-5', '1.5', '12abc', '99999999999999999999'])
      expect(modelDraftProblem({ id: 'm', name: '', contextWindow: w, supports1m: false })).toBe('上下文窗口必须是正整数');
    useEndpointsStore.setState({ endpoints: [stored] });
    expect(await useEndpointsStore.getState().addModel('e1', { id: 'm', name: '', contextWindow: 'x', supports1m: false })).toBe(false);
    expect(useEndpointsStore.getState().error).toBe('上下文窗口必须是正整数');

    const draft = { id: ' my-model ', name: '', contextWindow: ' 128000 ', supports1m: true };
    const adding = useEndpointsStore.getState().addModel('e1', draft);
    await flush();
    expect(manualModelRecord(draft)).toEqual({
      id: 'my-model',
      name: 'my-model',
      contextWindow: 128000,
      isActive: true,
      source: 'manual',
      supportsImages: false,
      routingRole: 'balanced',
      supports1m: true,
    });
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'endpoint_add_model', args: { id: 'e1', model: manualModelRecord(draft) } });
    const edited = { ...stored, models: [manualModelRecord(draft)] };
    answerLast({ ok: true, result: edited });
    expect(await adding).toBe(true);
    expect(useEndpointsStore.getState().endpoints[0].models).toHaveLength(1);

    const removing = useEndpointsStore.getState().removeModel('e1', 'my-model');
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'endpoint_remove_model', args: { id: 'e1', model_id: 'my-model' } });
    answerLast({ ok: true, result: stored });
    await removing;
    expect(useEndpointsStore.getState().endpoints[0].models).toHaveLength(0);
  });

  it('makes a model the default through a save with set_as_default, with the window\'s test outcome', async () => {
    const ep = { ...stored, models: [auto] };
    expect(defaultEndpointRecord(ep, 'a')).toMatchObject({ apiKey: '', status: 'unverified', latency: null, defaultModel: 'a', defaultSubagentModel: 'a' });
    expect(defaultEndpointRecord({ ...ep, defaultSubagentModel: 's' }, 'a', { success: false, error: 'x' })).toMatchObject({
      status: 'error',
      latency: null,
      defaultSubagentModel: 's',
    });
    useEndpointsStore.setState({ endpoints: [ep], tests: { e1: { success: true, latency: 7 } } });
    const choosing = useEndpointsStore.getState().makeDefault('e1', 'a');
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({
      cmd: 'endpoint_save',
      args: { endpoint: { id: 'e1', status: 'connected', latency: 7, defaultModel: 'a' }, set_as_default: true },
    });
    answerLast({ ok: true, result: { ...ep, defaultModel: 'a', status: 'connected', latency: 7 } });
    await choosing;
    expect(useSettingsStore.getState().defaults).toEqual({ endpointId: 'e1', model: 'a' });

    const refused = useEndpointsStore.getState().makeDefault('e1', 'gone');
    await flush();
    answerLast({ ok: false, error: '默认主模型不可用，请重新选择' });
    await refused;
    expect(useEndpointsStore.getState().error).toBe('默认主模型不可用，请重新选择');
    expect(useSettingsStore.getState().defaults).toEqual({ endpointId: 'e1', model: 'a' });
  });

  it('explains failed discoveries in the window\'s words, keeping the native text', async () => {
    const cases: [string, string][] = [
      ['端点配置已变化，已放弃旧目录结果，请重新刷新', '端点配置已在获取期间变化'],
      ['API returned status 401 Unauthorized', 'API Key 无效或没有访问权限'],
      ['HTTP 403 Forbidden', 'API Key 无效或没有访问权限'],
      ['Connection timed out after 30000 milliseconds', '请求超时'],
      ['error sending request: Could not resolve host', '无法连接到端点'],
    ];
    for (const [native, own] of cases) {
      const shown = discoveryErrorText(native);
      expect(shown.startsWith(own)).toBe(true);
      expect(shown).toContain(native);
    }
    expect(discoveryErrorText('API returned status 500 Internal Server Error')).toBe(
      'API returned status 500 Internal Server Error',
    );
    const discovering = useEndpointsStore.getState().discover('e1');
    await flush();
    answerLast({ ok: false, error: 'API returned status 401 Unauthorized' });
    await discovering;
    expect(useEndpointsStore.getState().error).toBe('API Key 无效或没有访问权限（API returned status 401 Unauthorized）');
    // An endpoint the window no longer shows is refused without a call.
    const frames = ipc.socket().frames().length;
    await useEndpointsStore.getState().makeDefault('gone', 'a');
    expect(useEndpointsStore.getState().error).toBe('Endpoint not found');
    expect(ipc.socket().frames().length).toBe(frames);
  });
});
