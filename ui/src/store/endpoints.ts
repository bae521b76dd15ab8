// The model API endpoints as the settings view shows them: listed with `endpoint_list`, added
// with `endpoint_save`, tested with `endpoint_test` and given their provider's models with
// `endpoint_discover_models`. The native side never sends a key back; the window sends one
// only when the user typed it. Errors are shown as received.
import { create } from 'zustand';
import { invoke, renderError } from '../ipc';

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

export type TestOutcome = { success: true; latency: number } | { success: false; error: string };

export interface EndpointsState {
  loaded: boolean;
  endpoints: ApiEndpoint[];
  /** The last test of each endpoint, by id. */
  tests: Record<string, TestOutcome>;
  /** What is under way: "add", or "test:ID" / "discover:ID". */
  busy: string | null;
  error: string | null;
  load: () => Promise<void>;
  add: (draft: EndpointDraft) => Promise<boolean>;
  test: (id: string) => Promise<void>;
  discover: (id: string) => Promise<void>;
}

/** The record endpoint_save takes for a new endpoint: no id yet, no models, not verified. */
export function newEndpointRecord(draft: EndpointDraft) {
  return {
    id: '',
    name: draft.name.trim(),
    url: draft.url.trim(),
    apiKey: draft.apiKey,
    protocol: draft.protocol,
    status: 'unverified',
    latency: null,
    models: [],
    defaultModel: '',
    defaultSubagentModel: '',
  };
}

export const useEndpointsStore = create<EndpointsState>()((set, get) => {
  async function run(busy: string, work: () => Promise<void>): Promise<boolean> {
    set({ busy, error: null });
    try {
      await work();
      return true;
    } catch (e) {
      set({ error: renderError(e) });
      return false;
    } finally {
      set({ busy: null });
    }
  }
  async function reload(): Promise<void> {
    const endpoints = await invoke<ApiEndpoint[]>('endpoint_list');
    set({ endpoints, loaded: true });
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
    test: async (id) => {
      await run(`test:${id}`, async () => {
        const outcome = await invoke<TestOutcome>('endpoint_test', { id });
        set({ tests: { ...get().tests, [id]: outcome } });
      });
    },
    discover: async (id) => {
      await run(`discover:${id}`, async () => {
        await invoke<ApiModel[]>('endpoint_discover_models', { id });
        await reload();
      });
    },
  };
});
