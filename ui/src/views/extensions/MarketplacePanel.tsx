// The marketplace tab: skills first, then MCP packages, each kind with its own update check;
// per item its name, description, installed state, the installed and newest commits and the
// last failure (shown even when the item is not installed).
import { marketplaceFailureSentence, type MarketplaceItem, type MarketplaceKind } from '../../store/marketplace';
import { shortSha } from '../../store/tfsMcp';

export interface MarketplacePanelProps {
  items: MarketplaceItem[];
  loaded: boolean;
  loading: boolean;
  checking: MarketplaceKind | null;
  error: string | null;
  descriptions: Record<string, string | null>;
  reload: () => void;
  checkUpdates: (kind: MarketplaceKind) => void;
}

const KINDS: [MarketplaceKind, string][] = [
  ['skill', 'Skill'],
  ['mcp', 'MCP'],
];

function Failure({ text, testId }: { text: string; testId: string }) {
  const sentence = marketplaceFailureSentence(text);
  return (
    <p className="notice" role="status" data-testid={testId}>
      <span>{sentence ?? text}</span>
      {sentence !== null && <span className="notice-detail">{text}</span>}
    </p>
  );
}

function ItemRow({ item, description }: { item: MarketplaceItem; description: string | null }) {
  return (
    <li
      className="marketplace-item"
      data-testid={`marketplace-item-${item.id}`}
      data-installed={item.installed}
      data-update-available={item.updateAvailable}
    >
      <div className="tfs-mcp-head">
        <strong>{item.repositoryName}</strong>
        <span className="mcp-badge" data-testid="marketplace-installed">
          {item.installed ? '已安装' : '未安装'}
        </span>
        {item.updateAvailable && (
          <span className="mcp-badge" data-testid="marketplace-update-available">
            有新版本可用
          </span>
        )}
      </div>
      <p className="permission-hint" data-testid="marketplace-description">
        {description ?? '暂无描述'}
      </p>
      {item.installed && (
        <dl className="tfs-mcp-commits">
          <dt>本地版本</dt>
          <dd data-testid="marketplace-local">{shortSha(item.localCommit)}</dd>
          {item.updateChecked && (
            <>
              <dt>最新版本</dt>
              <dd data-testid="marketplace-remote">{shortSha(item.remoteCommit)}</dd>
            </>
          )}
          {item.manifestVersion !== null && (
            <>
              <dt>版本</dt>
              <dd>{item.manifestVersion}</dd>
            </>
          )}
        </dl>
      )}
      {item.lastError !== null && <Failure text={item.lastError} testId="marketplace-item-error" />}
    </li>
  );
}

export function MarketplacePanel(props: MarketplacePanelProps) {
  const { items, loaded, loading, checking, error, descriptions } = props;
  return (
    <section className="marketplace-panel" data-testid="marketplace-panel">
      <div className="tfs-mcp-actions">
        <button type="button" data-testid="marketplace-reload" disabled={loading} onClick={props.reload}>
          {loading ? '正在加载…' : '刷新'}
        </button>
      </div>
      {error !== null && <Failure text={error} testId="marketplace-error" />}
      {KINDS.map(([kind, label]) => {
        const shown = items.filter((i) => i.kind === kind);
        return (
          <section key={kind} className="marketplace-kind" data-testid={`marketplace-kind-${kind}`}>
            <div className="tfs-mcp-head">
              <h3>{label}</h3>
              <button
                type="button"
                data-testid={`marketplace-check-${kind}`}
                disabled={checking !== null || loading || shown.every((i) => !i.installed)}
                onClick={() => props.checkUpdates(kind)}
              >
                {checking === kind ? '正在检查…' : '检查更新'}
              </button>
            </div>
            {loaded && shown.length === 0 && error === null && <p className="permission-hint">暂无可用项目</p>}
            <ul className="marketplace-items">
              {shown.map((item) => (
                <ItemRow
                  key={item.id}
                  item={item}
                  description={item.description ?? (kind === 'skill' ? (descriptions[item.id] ?? null) : null)}
                />
              ))}
            </ul>
          </section>
        );
      })}
    </section>
  );
}
