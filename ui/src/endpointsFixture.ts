// Endpoints and the endpoints panel's props, for the tests of the panel.
import type { EndpointsPanelProps } from './Endpoints';
import type { ApiEndpoint, ApiModel } from './store/endpoints';

export const base: EndpointsPanelProps = {
  loaded: true,
  endpoints: [],
  defaults: { endpointId: '', model: '' },
  tests: {},
  busy: null,
  error: null,
  add: async () => true,
  update: async () => true,
  test: async () => undefined,
  discover: async () => undefined,
  addModel: async () => true,
  removeModel: async () => undefined,
  makeDefault: async () => undefined,
};

export function model(id: string, patch: Partial<ApiModel> = {}): ApiModel {
  return { id, name: id.toUpperCase(), contextWindow: 200000, isActive: true, source: 'auto', supportsImages: false, routingRole: 'fast', supports1m: false, ...patch };
}

export function endpoint(id: string, models: ApiModel[], defaultModel = ''): ApiEndpoint {
  return { id, name: id, url: 'http://127.0.0.1:9', protocol: 'anthropic', status: 'unverified', latency: null, models, defaultModel, defaultSubagentModel: '' };
}
