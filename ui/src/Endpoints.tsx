import { useEffect, useState } from 'react';
import {
  DEFAULT_CONTEXT_WINDOW,
  draftOf,
  modelDraftProblem,
  useEndpointsStore,
  type ApiEndpoint,
  type EndpointDraft,
  type EndpointsState,
  type ModelDraft,
  type TestOutcome,
} from './store/endpoints';
import { useSettingsStore, type DefaultSelection } from './store/settings';
import { SettingsRow } from './views/SettingsRow';

export type EndpointsPanelProps = Pick<
  EndpointsState,
  | 'loaded'
  | 'endpoints'
  | 'tests'
  | 'busy'
  | 'error'
  | 'add'
  | 'update'
  | 'test'
  | 'discover'
  | 'addModel'
  | 'removeModel'
  | 'makeDefault'
> & { defaults: DefaultSelection };

const EMPTY_DRAFT: EndpointDraft = { name: '', url: '', apiKey: '', protocol: 'anthropic' };
const EMPTY_MODEL: ModelDraft = { id: '', name: '', contextWindow: String(DEFAULT_CONTEXT_WINDOW), supports1m: false };

export function testText(outcome: TestOutcome | undefined): string {
  if (!outcome) return '';
  return outcome.success ? `连接成功（${outcome.latency} 毫秒）` : `连接失败：${outcome.error}`;
}

/** The model a card offers as default first: the endpoint's own default when active, else the first active. */
export function initialDefaultChoice(ep: ApiEndpoint): string {
  const active = ep.models.filter((m) => m.isActive);
  return active.find((m) => m.id === ep.defaultModel)?.id ?? active[0]?.id ?? '';
}

export function EndpointsView() {
  const state = useEndpointsStore();
  const { load } = state;
  // The default selection is among the settings; a settings view mounted beside this one
  // shares the same read.
  const defaults = useSettingsStore((s) => s.defaults);
  const settingsLoaded = useSettingsStore((s) => s.loaded);
  const loadSettings = useSettingsStore((s) => s.load);
  useEffect(() => {
    void load();
    if (!useSettingsStore.getState().loaded) void loadSettings();
  }, [load, loadSettings]);
  return <EndpointsPanel {...state} loaded={state.loaded && settingsLoaded} defaults={defaults} />;
}

export function EndpointsPanel(props: EndpointsPanelProps) {
  const { loaded, endpoints, defaults, tests, busy, error, add, update } = props;
  const [draft, setDraft] = useState<EndpointDraft>(EMPTY_DRAFT);
  /** The endpoint the form edits, or null while it adds one. */
  const [editing, setEditing] = useState<string | null>(null);
  const filled = draft.name.trim() !== '' && draft.url.trim() !== '';
  // A new endpoint needs a key; an edited one keeps its stored key when the field stays empty.
  const canSubmit = busy === null && filled && (editing !== null || draft.apiKey !== '');
  const edit = (patch: Partial<EndpointDraft>) => setDraft({ ...draft, ...patch });
  const stopEditing = () => {
    setEditing(null);
    setDraft(EMPTY_DRAFT);
  };
  return (
    <section className="settings" data-testid="endpoints-view" data-loaded={loaded}>
      <h2>模型端点</h2>
      <form
        className="endpoint-form"
        data-testid="endpoint-form"
        data-editing={editing ?? ''}
        onSubmit={(e) => {
          e.preventDefault();
          if (!canSubmit) return;
          const done = editing === null ? add(draft) : update(editing, draft);
          void done.then((ok) => ok && stopEditing());
        }}
      >
        <SettingsRow label="名称">
          {(id) => <input id={id} data-testid="endpoint-name" value={draft.name} onChange={(e) => edit({ name: e.target.value })} />}
        </SettingsRow>
        <SettingsRow label="地址">
          {(id) => (
            <input
              id={id}
              data-testid="endpoint-url"
              value={draft.url}
              placeholder="https://api.example.com"
              onChange={(e) => edit({ url: e.target.value })}
            />
          )}
        </SettingsRow>
        <SettingsRow label="API Key">
          {(id) => (
            <input
              id={id}
              data-testid="endpoint-key"
              type="password"
              autoComplete="off"
              value={draft.apiKey}
              placeholder={editing === null ? '' : '留空则保留已保存的 Key'}
              onChange={(e) => edit({ apiKey: e.target.value })}
            />
          )}
        </SettingsRow>
        <SettingsRow label="协议">
          {(id) => (
            <select
              id={id}
              data-testid="endpoint-protocol"
              value={draft.protocol}
              onChange={(e) => edit({ protocol: e.target.value === 'openai' ? 'openai' : 'anthropic' })}
            >
              <option value="anthropic">Anthropic</option>
              <option value="openai">OpenAI</option>
            </select>
          )}
        </SettingsRow>
        {editing === null ? (
          <button type="submit" data-testid="endpoint-add" disabled={!canSubmit}>
            添加端点
          </button>
        ) : (
          <>
            <button type="submit" data-testid="endpoint-update" disabled={!canSubmit}>
              保存修改
            </button>{' '}
            <button type="button" data-testid="endpoint-edit-cancel" onClick={stopEditing}>
              取消
            </button>
            <p className="settings-hint">更换协议后，自动获取的模型会被移除，手动添加的模型保留。</p>
          </>
        )}
      </form>
      {loaded && endpoints.length === 0 && <p data-testid="endpoints-empty">尚未添加端点</p>}
      <ul className="endpoint-list">
        {endpoints.map((ep) => (
          <EndpointCard
            key={ep.id}
            ep={ep}
            defaults={defaults}
            outcome={tests[ep.id]}
            busy={busy}
            actions={props}
            onEdit={() => {
              setEditing(ep.id);
              setDraft(draftOf(ep));
            }}
          />
        ))}
      </ul>
      {error !== null && (
        <p className="app-error" data-testid="endpoints-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

interface CardProps {
  ep: ApiEndpoint;
  defaults: DefaultSelection;
  outcome: TestOutcome | undefined;
  busy: string | null;
  actions: Pick<EndpointsPanelProps, 'test' | 'discover' | 'addModel' | 'removeModel' | 'makeDefault'>;
  onEdit: () => void;
}

function EndpointCard({ ep, defaults, outcome, busy, actions, onEdit }: CardProps) {
  const isDefault = defaults.endpointId === ep.id;
  const idle = busy === null;
  return (
    <li className="endpoint-card" data-testid="endpoint-card" data-id={ep.id} data-default={String(isDefault)}>
      <strong data-testid="endpoint-card-name">{ep.name}</strong> <span>{ep.url}</span> <span>{ep.protocol}</span>
      {isDefault && (
        <span className="endpoint-badge" data-testid="endpoint-default-badge">
          {' '}
          默认端点
        </span>
      )}
      <div>
        <button type="button" data-testid="endpoint-edit" disabled={!idle} onClick={onEdit}>
          编辑
        </button>{' '}
        <button type="button" data-testid="endpoint-test" disabled={!idle} onClick={() => void actions.test(ep.id)}>
          测试连接
        </button>{' '}
        <button
          type="button"
          data-testid="endpoint-discover"
          disabled={!idle}
          onClick={() => void actions.discover(ep.id)}
        >
          获取模型列表
        </button>
      </div>
      <p data-testid="endpoint-test-result" data-success={outcome === undefined ? '' : String(outcome.success)}>
        {testText(outcome)}
      </p>
      <ul data-testid="endpoint-models" data-count={ep.models.length}>
        {ep.models.map((m) => {
          const chosen = isDefault && defaults.model === m.id;
          return (
            <li key={m.id} data-testid="endpoint-model" data-id={m.id} data-source={m.source} data-default={String(chosen)}>
              {m.name}（{m.contextWindow.toLocaleString('en-US')} 词元{m.isActive ? '' : '，未启用'}
              {m.supports1m ? '，1M' : ''}）{m.source === 'manual' ? ' 手动' : ''}
              {chosen ? ' · 默认模型' : ''}
              {m.source === 'manual' && (
                <>
                  {' '}
                  <button
                    type="button"
                    data-testid="endpoint-model-remove"
                    disabled={!idle}
                    onClick={() => void actions.removeModel(ep.id, m.id)}
                  >
                    移除
                  </button>
                </>
              )}
            </li>
          );
        })}
      </ul>
      <DefaultPicker ep={ep} idle={idle} onPick={(modelId) => void actions.makeDefault(ep.id, modelId)} />
      <ModelForm idle={idle} onAdd={(draft) => actions.addModel(ep.id, draft)} />
    </li>
  );
}

function DefaultPicker({ ep, idle, onPick }: { ep: ApiEndpoint; idle: boolean; onPick: (modelId: string) => void }) {
  const active = ep.models.filter((m) => m.isActive);
  const [choice, setChoice] = useState(initialDefaultChoice(ep));
  const current = active.some((m) => m.id === choice) ? choice : initialDefaultChoice(ep);
  if (active.length === 0) return <p className="settings-hint">没有可用模型，请先获取或添加模型</p>;
  return (
    <div className="settings-row">
      <span>默认模型</span>
      <select aria-label="默认模型" data-testid="endpoint-default-model" value={current} onChange={(e) => setChoice(e.target.value)}>
        {active.map((m) => (
          <option key={m.id} value={m.id}>
            {m.name}
          </option>
        ))}
      </select>{' '}
      <button type="button" data-testid="endpoint-make-default" disabled={!idle || current === ''} onClick={() => onPick(current)}>
        设为默认
      </button>
    </div>
  );
}

function ModelForm({ idle, onAdd }: { idle: boolean; onAdd: (draft: ModelDraft) => Promise<boolean> }) {
  const [draft, setDraft] = useState<ModelDraft>(EMPTY_MODEL);
  const problem = modelDraftProblem(draft);
  const edit = (patch: Partial<ModelDraft>) => setDraft({ ...draft, ...patch });
  return (
    <form
      className="model-form"
      data-testid="model-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (!idle || problem !== null) return;
        void onAdd(draft).then((ok) => ok && setDraft(EMPTY_MODEL));
      }}
    >
      <input data-testid="model-id" aria-label="模型 ID" placeholder="模型 ID" value={draft.id} onChange={(e) => edit({ id: e.target.value })} />{' '}
      <input data-testid="model-name" aria-label="显示名称" placeholder="显示名称（可选）" value={draft.name} onChange={(e) => edit({ name: e.target.value })} />{' '}
      <input
        data-testid="model-window"
        aria-label="上下文窗口（词元）"
        inputMode="numeric"
        placeholder="上下文窗口"
        value={draft.contextWindow}
        onChange={(e) => edit({ contextWindow: e.target.value })}
      />{' '}
      <label>
        <input type="checkbox" data-testid="model-1m" checked={draft.supports1m} onChange={(e) => edit({ supports1m: e.target.checked })} />
        1M 上下文
      </label>{' '}
      <button type="submit" data-testid="model-add" disabled={!idle || problem !== null}>
        添加模型
      </button>
      {draft.id !== '' && problem !== null && <span className="settings-hint" data-testid="model-problem">{problem}</span>}
    </form>
  );
}
