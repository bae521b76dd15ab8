// The model API endpoints as the settings view shows them: listed with `endpoint_list`, added
// and edited with `endpoint_save`, tested with `endpoint_test`, given their provider's models
// with `endpoint_discover_models`, hand-edited with `endpoint_add_model` and
// `endpoint_remove_model`, and made the default with `endpoint_save` and `set_as_default`
// (which writes the settings defaultModel and defaultEndpointId natively). The default
// selection itself is the settings store's, read with the other settings. The native side
// never sends a key back; the window sends one only when the user typed it (an empty key keeps
// the stored one). Errors are shown as received.
import { create } from 'zustand';
import { invoke, renderError } from '../ipc';
import { useSettingsStore } from './settings';

export type Protocol = 'anthropic' | 'openai';

export interface ApiModel {
  id: string;
  name: string;
  contextWindow: number;
  isActive: boolean;
  source: string;
  supportsImages: boolean;
  routingRole: string;
  supports1m: boolean;
}

export interface ApiEndpoint {
  id: string;
  name: string;
  url: string;
  protocol: string;
  status: string;
  latency: number | null;
  models: ApiModel[];
  defaultModel: string;
  defaultSubagentModel: string;
}

export interface EndpointDraft {
  name: string;
  url: string;
  apiKey: string;
  protocol: Protocol;
}

export interface ModelDraft {
  id: string;
  name: string;
  /** As typed: a positive whole number of tokens. */
  contextWindow: string;
  supports1m: boolean;
}

export type TestOutcome = { success: true; latency: number } | { success: false; error: string };

export interface EndpointsState {
  loaded: boolean;
  endpoints: ApiEndpoint[];
  /** The last test of each endpoint, by id. */
  tests: Record<string, TestOutcome>;
  /** What is under way: "add", or "test:ID", "discover:ID", "edit:ID", "model:ID", "default:ID". */
  busy: string | null;
  error: string | null;
  load: () => Promise<void>;
  add: (draft: EndpointDraft) => Promise<boolean>;
  update: (id: string, draft: EndpointDraft) => Promise<boolean>;
  test: (id: string) => Promise<void>;
  discover: (id: string) => Promise<void>;
  addModel: (id: string, draft: ModelDraft) => Promise<boolean>;
  removeModel: (id: string, modelId: string) => Promise<void>;
  makeDefault: (id: string, modelId: string) => Promise<void>;
}

export const DEFAULT_CONTEXT_WINDOW = 200000;

/** The form's fields as endpoint_save takes them, unverified (again). */
function formFields(draft: EndpointDraft) {
  return { name: draft.name.trim(), url: draft.url.trim(), apiKey: draft.apiKey, protocol: draft.protocol, status: 'unverified', latency: null };
}

/** The record endpoint_save takes for a new endpoint: no id yet, no models, not verified. */
export function newEndpointRecord(draft: EndpointDraft) {
  return { id: '', ...formFields(draft), models: [], defaultModel: '', defaultSubagentModel: '' };
}

/** The form filled with a stored endpoint: its key is never known, so it starts empty. */
export function draftOf(ep: ApiEndpoint): EndpointDraft {
  return { name: ep.name, url: ep.url, apiKey: '', protocol: ep.protocol === 'openai' ? 'openai' : 'anthropic' };
}

/**
 * The record endpoint_save takes for an edited endpoint: its id, models and defaults as stored,
 * the form's fields, unverified again; an empty key keeps the stored one.
 */
export function editedEndpointRecord(ep: ApiEndpoint, draft: EndpointDraft) {
  return { id: ep.id, ...formFields(draft), models: ep.models, defaultModel: ep.defaultModel, defaultSubagentModel: ep.defaultSubagentModel };
}

/**
 * The record endpoint_save takes to make `modelId` the default: the stored key kept, the last
 * test's outcome as status and latency (the window keeps them until a save), and the model as
 * default (and as sub-agent default when none is set).
 */
export function defaultEndpointRecord(ep: ApiEndpoint, modelId: string, outcome?: TestOutcome) {
  return {
    id: ep.id,
    name: ep.name,
    url: ep.url,
    apiKey: '',
    protocol: ep.protocol,
    status: outcome === undefined ? ep.status : outcome.success ? 'connected' : 'error',
    latency: outcome === undefined ? ep.latency : outcome.success ? outcome.latency : null,
    models: ep.models,
    defaultModel: modelId,
    defaultSubagentModel: ep.defaultSubagentModel === '' ? modelId : ep.defaultSubagentModel,
  };
}

/** Why the model form cannot be sent yet, or null. */
export function modelDraftProblem(draft: ModelDraft): string | null {
  if (draft.id.trim() === '') return '请输入模型 ID';
  const text = draft.contextWindow.trim();
  if (!/^\d+$/.test(text) || !Number.isSafeInteger(Number(text)) || Number(text) === 0)
    return '上下文窗口必须是正整数';
  return null;
}

/** The model endpoint_add_model takes for the form (the native side marks it "manual"). */
export function manualModelRecord(draft: ModelDraft): ApiModel {
  const id = draft.id.trim();
  return {
    id,
    name: draft.name.trim() === '' ? id : draft.name.trim(),
    contextWindow: Number(draft.contextWindow.trim()),
    isActive: true,
    source: 'manual',
    supportsImages: false,
    routingRole: 'balanced',
    supports1m: draft.supports1m,
  };
}

/**
 * The window's own message for a failed model discovery, with the native text after it: a
 * catalogue that changed meanwhile, a refused key, a time-out, or an unreachable endpoint.
 * Other texts are shown as received.
 */
export function discoveryErrorText(text: string): string {
  if (text.includes('端点配置已变化')) return `端点配置已在获取期间变化，请重新获取模型列表（${text}）`;
  if (/(status|HTTP)\s*(401|403)\b/i.test(text)) return `API Key 无效或没有访问权限（${text}）`;
  if (/timed? ?out|deadline|超时/i.test(text)) return `请求超时，请检查地址或网络后重试（${text}）`;
  if (/error sending request|connect|network|resolv|name or service|dns/i.test(text))
    return `无法连接到端点，请检查地址和网络（${text}）`;
  return text;
}

function errorMessage(e: unknown): string {
  // Our own refusals are Errors; the native side's arrive as texts.
  return e instanceof Error ? e.message : renderError(e);
}

export const useEndpointsStore = create<EndpointsState>()((set, get) => {
  async function run(
    busy: string,
    work: () => Promise<void>,
    explain: (text: string) => string = (t) => t,
  ): Promise<boolean> {
    set({ busy, error: null });
    try {
      await work();
      return true;
    } catch (e) {
      set({ error: explain(errorMessage(e)) });
      return false;
    } finally {
      set({ busy: null });
    }
  }
  async function reload(): Promise<void> {
    const endpoints = await invoke<ApiEndpoint[]>('endpoint_list');
    set({ endpoints, loaded: true });
  }
  function stored(id: string): ApiEndpoint {
    const ep = get().endpoints.find((e) => e.id === id);
    if (ep === undefined) throw new Error('Endpoint not found');
    return ep;
  }
  /** Puts an endpoint the native side answered in place of the shown one. */
  function replace(ep: ApiEndpoint): void {
    set({ endpoints: get().endpoints.map((e) => (e.id === ep.id ? ep : e)) });
  }
  return {
    loaded: false,
    endpoints: [],
    tests: {},
    busy: null,
    error: null,
    load: async () => {
      await run('load', reload);
    },
    add: (draft) =>
      run('add', async () => {
        await invoke<ApiEndpoint>('endpoint_save', { endpoint: newEndpointRecord(draft), set_as_default: false });
        await reload();
      }),
    update: (id, draft) =>
      run(`edit:${id}`, async () => {
        const saved = await invoke<ApiEndpoint>('endpoint_save', {
          endpoint: editedEndpointRecord(stored(id), draft),
          set_as_default: false,
        });
        replace(saved);
        // An edit makes the last test's outcome stale.
        const tests = { ...get().tests };
        delete tests[id];
        set({ tests });
      }),
    test: async (id) => {
      await run(`test:${id}`, async () => {
        const outcome = await invoke<TestOutcome>('endpoint_test', { id });
        set({ tests: { ...get().tests, [id]: outcome } });
      });
    },
    discover: async (id) => {
      await run(
        `discover:${id}`,
        async () => {
          await invoke<ApiModel[]>('endpoint_discover_models', { id });
          await reload();
        },
        discoveryErrorText,
      );
    },
    addModel: (id, draft) => {
      const problem = modelDraftProblem(draft);
      if (problem !== null) {
        set({ error: problem });
        return Promise.resolve(false);
      }
      return run(`model:${id}`, async () => {
        replace(await invoke<ApiEndpoint>('endpoint_add_model', { id, model: manualModelRecord(draft) }));
      });
    },
    removeModel: async (id, modelId) => {
      await run(`model:${id}`, async () => {
        replace(await invoke<ApiEndpoint>('endpoint_remove_model', { id, model_id: modelId }));
      });
    },
    makeDefault: async (id, modelId) => {
      await run(`default:${id}`, async () => {
        const saved = await invoke<ApiEndpoint>('endpoint_save', {
          endpoint: defaultEndpointRecord(stored(id), modelId, get().tests[id]),
          set_as_default: true,
        });
        replace(saved);
        useSettingsStore.setState({ defaults: { endpointId: saved.id, model: saved.defaultModel } });
      });
    },
  };
});
