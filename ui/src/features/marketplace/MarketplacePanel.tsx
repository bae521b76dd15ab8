// The marketplace tab: skills first, then MCP packages, each kind with its own update check;
// per item its name, description, installed state, the installed and newest commits and the
// last failure (shown even when the item is not installed).
import {
  actionMessageText,
  marketplaceFailureSentence,
  type MarketplaceAction,
  type MarketplaceItem,
  type MarketplaceKind,
} from './marketplace';
import { shortSha } from '../tfs/tfsMcp';

export interface MarketplacePanelProps {
  items: MarketplaceItem[];
  loaded: boolean;
  loading: boolean;
  checking: MarketplaceKind | null;
  error: string | null;
  descriptions: Record<string, string | null>;
  reload: () => void;
  checkUpdates: (kind: MarketplaceKind) => void;
  acting: Record<string, MarketplaceAction>;
  outcomes: Record<string, string>;
  act: (item: MarketplaceItem, action: MarketplaceAction) => void;
}

const ACTION_LABELS: Record<MarketplaceAction, [idle: string, running: string]> = {
  install: ['安装', '正在安装…'],
  update: ['更新', '正在更新…'],
  reinstall: ['重新安装', '正在重新安装…'],
};

/** What the item's button does: install what is missing, update what has a newer commit, else reinstall. */
export function itemAction(item: MarketplaceItem): MarketplaceAction {
  if (!item.installed) return 'install';
  return item.updateAvailable ? 'update' : 'reinstall';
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

interface ItemRowProps {
  item: MarketplaceItem;
  description: string | null;
  acting: MarketplaceAction | undefined;
  outcome: string | undefined;
  act: (item: MarketplaceItem, action: MarketplaceAction) => void;
}

function ItemRow({ item, description, acting, outcome, act }: ItemRowProps) {
  const action = acting ?? itemAction(item);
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
        <span className="mcp-actions">
          <button
            type="button"
            className={action === 'reinstall' ? undefined : 'button-primary'}
            data-testid="marketplace-action"
            data-action={action}
            disabled={acting !== undefined}
            onClick={() => act(item, action)}
          >
            {ACTION_LABELS[action][acting === undefined ? 0 : 1]}
          </button>
        </span>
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
      {outcome !== undefined && (
        <p className="permission-hint" role="status" data-testid="marketplace-outcome">
          {actionMessageText(outcome)}
          {outcome === 'Installed successfully' && item.kind === 'mcp' && '：已添加到 MCP 服务器列表，默认关闭，确认命令后启用'}
        </p>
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
                  acting={props.acting[item.id]}
                  outcome={props.outcomes[item.id]}
                  act={props.act}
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
