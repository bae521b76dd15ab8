import { useEffect, useState } from 'react';
import { useEndpointsStore, type EndpointDraft, type EndpointsState, type TestOutcome } from './store/endpoints';

export type EndpointsPanelProps = Pick<
  EndpointsState,
  'loaded' | 'endpoints' | 'tests' | 'busy' | 'error' | 'add' | 'test' | 'discover'
>;

const EMPTY_DRAFT: EndpointDraft = { name: '', url: '', apiKey: '', protocol: 'anthropic' };

export function testText(outcome: TestOutcome | undefined): string {
  if (!outcome) return '';
  return outcome.success ? `连接成功（${outcome.latency} 毫秒）` : `连接失败：${outcome.error}`;
}

export function EndpointsView() {
  const state = useEndpointsStore();
  const { load } = state;
  useEffect(() => {
    void load();
  }, [load]);
  return <EndpointsPanel {...state} />;
}

export function EndpointsPanel(props: EndpointsPanelProps) {
  const { loaded, endpoints, tests, busy, error, add, test, discover } = props;
  const [draft, setDraft] = useState<EndpointDraft>(EMPTY_DRAFT);
  const canAdd = busy === null && draft.name.trim() !== '' && draft.url.trim() !== '' && draft.apiKey !== '';
  const edit = (patch: Partial<EndpointDraft>) => setDraft({ ...draft, ...patch });
  return (
    <section className="settings" data-testid="endpoints-view" data-loaded={loaded}>
      <h2>模型端点</h2>
      <form
        className="endpoint-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (!canAdd) return;
          void add(draft).then((ok) => ok && setDraft(EMPTY_DRAFT));
        }}
      >
        <label className="settings-row">
          <span>名称</span>
          <input data-testid="endpoint-name" value={draft.name} onChange={(e) => edit({ name: e.target.value })} />
        </label>
        <label className="settings-row">
          <span>地址</span>
          <input
            data-testid="endpoint-url"
            value={draft.url}
            placeholder="https://api.example.com"
            onChange={(e) => edit({ url: e.target.value })}
          />
        </label>
        <label className="settings-row">
          <span>API Key</span>
          <input
            data-testid="endpoint-key"
            type="password"
            autoComplete="off"
            value={draft.apiKey}
            onChange={(e) => edit({ apiKey: e.target.value })}
          />
        </label>
        <label className="settings-row">
          <span>协议</span>
          <select
            data-testid="endpoint-protocol"
            value={draft.protocol}
            onChange={(e) => edit({ protocol: e.target.value === 'openai' ? 'openai' : 'anthropic' })}
          >
            <option value="anthropic">Anthropic</option>
            <option value="openai">OpenAI</option>
          </select>
        </label>
        <button type="submit" data-testid="endpoint-add" disabled={!canAdd}>
          添加端点
        </button>
      </form>
      {loaded && endpoints.length === 0 && <p data-testid="endpoints-empty">尚未添加端点</p>}
      <ul className="endpoint-list">
        {endpoints.map((ep) => {
          const outcome = tests[ep.id];
          return (
            <li key={ep.id} className="endpoint-card" data-testid="endpoint-card" data-id={ep.id}>
              <strong data-testid="endpoint-card-name">{ep.name}</strong> <span>{ep.url}</span>{' '}
              <span>{ep.protocol}</span>
              <div>
                <button
                  type="button"
                  data-testid="endpoint-test"
                  disabled={busy !== null}
                  onClick={() => void test(ep.id)}
                >
                  测试连接
                </button>
                <button
                  type="button"
                  data-testid="endpoint-discover"
                  disabled={busy !== null}
                  onClick={() => void discover(ep.id)}
                >
                  获取模型列表
                </button>
              </div>
              <p
                data-testid="endpoint-test-result"
                data-success={outcome === undefined ? '' : String(outcome.success)}
              >
                {testText(outcome)}
              </p>
              <ul data-testid="endpoint-models" data-count={ep.models.length}>
                {ep.models.map((m) => (
                  <li key={m.id} data-testid="endpoint-model" data-id={m.id}>
                    {m.name}（{m.contextWindow.toLocaleString('en-US')} tokens{m.isActive ? '' : '，未启用'}）
                  </li>
                ))}
              </ul>
            </li>
          );
        })}
      </ul>
      {error !== null && (
        <p className="app-error" data-testid="endpoints-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
