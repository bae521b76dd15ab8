import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { EndpointsPanel, testText, type EndpointsPanelProps } from './Endpoints';

const base: EndpointsPanelProps = {
  loaded: true,
  endpoints: [],
  tests: {},
  busy: null,
  error: null,
  add: async () => true,
  test: async () => undefined,
  discover: async () => undefined,
};

function render(state: Partial<EndpointsPanelProps>): string {
  return renderToStaticMarkup(<EndpointsPanel {...base} {...state} />);
}

describe('EndpointsPanel', () => {
  it('shows each endpoint with its test outcome and models, never a key', () => {
    const html = render({
      endpoints: [
        {
          id: 'e1',
          name: 'Mock',
          url: 'http://127.0.0.1:9',
          protocol: 'anthropic',
          status: 'unverified',
          latency: null,
          models: [
            { id: 'a', name: 'A', contextWindow: 200000, isActive: true, source: 'auto', supportsImages: false, routingRole: 'fast', supports1m: false },
            { id: 'b', name: 'B', contextWindow: 1000, isActive: false, source: 'manual', supportsImages: false, routingRole: 'fast', supports1m: false },
          ],
          defaultModel: 'a',
          defaultSubagentModel: '',
        },
      ],
      tests: { e1: { success: true, latency: 12 } },
    });
    expect(html).toContain('data-testid="endpoint-card" data-id="e1"');
    expect(html).toContain('data-success="true"');
    expect(html).toContain('连接成功（12 毫秒）');
    expect(html).toContain('data-count="2"');
    expect(html).toContain('B（1,000 tokens，未启用）');
    expect(html).not.toContain('apiKey');
  });

  it('says when there is no endpoint, disables actions while busy and shows errors', () => {
    expect(render({})).toContain('尚未添加端点');
    expect(render({ loaded: false })).not.toContain('尚未添加端点');
    const busy = render({ busy: 'add', error: 'API Key 不能为空' });
    expect(busy).toMatch(/data-testid="endpoint-add" disabled=""/);
    expect(busy).toContain('role="alert">API Key 不能为空');
    expect(testText({ success: false, error: 'Connection failed: HTTP 401 Unauthorized' })).toBe(
      '连接失败：Connection failed: HTTP 401 Unauthorized',
    );
    expect(testText(undefined)).toBe('');
  });
});
