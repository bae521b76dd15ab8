import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { EndpointsPanel, initialDefaultChoice, testText, type EndpointsPanelProps } from './Endpoints';
import { base, endpoint, model } from './endpointsFixture';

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
    expect(html).toContain('B（1,000 词元，未启用）');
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

  it('marks the default endpoint and model and offers removal only for hand-added models', () => {
    const html = render({
      endpoints: [endpoint('e1', [model('a'), model('m', { source: 'manual', supports1m: true })], 'm'), endpoint('e2', [model('b')])],
      defaults: { endpointId: 'e1', model: 'm' },
    });
    expect(html).toContain('data-id="e1" data-default="true"');
    expect(html).toContain('data-id="e2" data-default="false"');
    expect(html.match(/data-testid="endpoint-default-badge"/g)).toHaveLength(1);
    expect(html).toContain('data-id="m" data-source="manual" data-default="true"');
    expect(html).toContain('data-id="a" data-source="auto" data-default="false"');
    expect(html.match(/data-testid="endpoint-model-remove"/g)).toHaveLength(1);
    expect(html).toContain('1M');
    expect(html.match(/data-testid="endpoint-edit"/g)).toHaveLength(2);
    expect(html.match(/data-testid="model-form"/g)).toHaveLength(2);
  });

  it('offers the active models as default, starting from the endpoint\'s own', () => {
    expect(initialDefaultChoice(endpoint('e', [model('a'), model('b')], 'b'))).toBe('b');
    expect(initialDefaultChoice(endpoint('e', [model('a', { isActive: false }), model('b')], 'a'))).toBe('b');
    expect(initialDefaultChoice(endpoint('e', []))).toBe('');
    const html = render({ endpoints: [endpoint('e', [model('a', { isActive: false }), model('b')])] });
    expect(html).toContain('<option value="b" selected="">B</option>');
    expect(html).not.toContain('<option value="a">');
    expect(render({ endpoints: [endpoint('e', [])] })).toContain('没有可用模型');
  });
});
