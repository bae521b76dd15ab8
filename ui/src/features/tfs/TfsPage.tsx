// The work item page (#/tfs): the built-in queries, free WIQL with saved shortcuts, a typed list
// of ids, and per work item "send to chat" and "open in the browser".
import { useEffect } from 'react';
import { TabButtons } from '../../views/TabButtons';
import { useTfsPage, type TfsPageState, type TfsTab, type TfsWorkItem } from './tfs';
import { ErrorText } from '../../views/ErrorText';

const TABS: { id: TfsTab; label: string }[] = [
  { id: 'mine', label: '我的任务' },
  { id: 'bugs', label: '未关闭的 Bug' },
  { id: 'wiql', label: 'WIQL 查询' },
  { id: 'ids', label: '按 ID 查询' },
];

export type TfsPagePanelProps = Omit<TfsPageState, 'open'>;

export function TfsPageView() {
  const state = useTfsPage();
  const { open } = state;
  useEffect(() => {
    void open();
  }, [open]);
  return <TfsPagePanel {...state} />;
}

function changedText(at: string | null): string {
  if (at === null) return '';
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return at;
  return d.toLocaleString('zh-CN', { hour12: false });
}

function WorkItemRow({ item, props }: { item: TfsWorkItem; props: TfsPagePanelProps }) {
  return (
    <li className="tfs-item" data-testid="tfs-item" data-id={item.id}>
      <div className="tfs-item-head">
        <span className="tfs-item-id">#{item.id}</span> <strong className="tfs-item-title">{item.title}</strong>
      </div>
      <div className="tfs-item-meta">
        <span>{item.workItemType}</span> · <span>{item.state}</span>
        {item.assignedTo !== null && <> · <span>指派给 {item.assignedTo}</span></>}
        {item.project !== null && <> · <span>项目 {item.project}</span></>}
        {item.updatedAt !== null && <> · <span>更新于 {changedText(item.updatedAt)}</span></>}
      </div>
      {item.descriptionSummary !== null && <p className="tfs-item-summary">{item.descriptionSummary}</p>}
      <div className="tfs-item-actions">
        <button type="button" data-testid="tfs-send" onClick={() => void props.sendToChat(item.id)}>
          发送到聊天
        </button>
        <button type="button" data-testid="tfs-open" onClick={() => void props.openInBrowser(item.id)}>
          在浏览器中打开
        </button>
      </div>
    </li>
  );
}

export function TfsPagePanel(props: TfsPagePanelProps) {
  const { tab, items, busy, error, notice, context } = props;
  return (
    <section className="settings tfs-page" data-testid="tfs-page" data-busy={busy}>
      <h2>TFS 工作项</h2>
      <p className="tfs-context" data-testid="tfs-context">
        集合：{context.collection ?? '（未选择）'} · 项目：{context.project ?? '（未选择）'}
      </p>
      <div className="tfs-tabs" role="tablist">
        <TabButtons tabs={TABS} selected={tab} className="tab-button" testIdPrefix="tfs-tab" onChoose={props.setTab} />
      </div>
      {tab === 'mine' && (
        <button type="button" data-testid="tfs-run-mine" disabled={busy} onClick={() => void props.runMine()}>
          查询我的任务
        </button>
      )}
      {tab === 'bugs' && (
        <button type="button" data-testid="tfs-run-bugs" disabled={busy} onClick={() => void props.runBugs()}>
          查询未关闭的 Bug
        </button>
      )}
      {tab === 'wiql' && (
        <div className="tfs-wiql">
          <textarea
            data-testid="tfs-wiql"
            aria-label="WIQL 查询"
            rows={4}
            placeholder="SELECT [System.Id] FROM WorkItems WHERE …"
            value={props.wiql}
            onChange={(e) => props.setWiql(e.target.value)}
          />
          <div className="tfs-wiql-actions">
            <button type="button" data-testid="tfs-run-wiql" disabled={busy} onClick={() => void props.runWiql()}>
              运行查询
            </button>
            <input
              data-testid="tfs-shortcut-name"
              aria-label="快捷查询名称"
              placeholder="快捷查询名称"
              value={props.shortcutName}
              onChange={(e) => props.setShortcutName(e.target.value)}
            />
            <button type="button" data-testid="tfs-save-shortcut" disabled={busy} onClick={() => void props.saveShortcut()}>
              保存为快捷查询
            </button>
          </div>
          {props.shortcuts.length > 0 && (
            <ul className="tfs-shortcuts" data-testid="tfs-shortcuts">
              {props.shortcuts.map((s) => (
                <li key={s.id} data-name={s.name}>
                  <button
                    type="button"
                    className="link-button"
                    data-testid="tfs-shortcut"
                    title={s.wiql}
                    disabled={busy}
                    onClick={() => {
                      props.setWiql(s.wiql);
                      void props.runWiql(s.wiql);
                    }}
                  >
                    {s.name}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {tab === 'ids' && (
        <div className="tfs-ids">
          <input
            data-testid="tfs-ids"
            aria-label="工作项 ID"
            placeholder="例如 12, 34 56"
            value={props.idsText}
            onChange={(e) => props.setIdsText(e.target.value)}
          />
          <button type="button" data-testid="tfs-run-ids" disabled={busy} onClick={() => void props.runIds()}>
            查询
          </button>
        </div>
      )}
      {busy && <p className="settings-status">正在查询…</p>}
      {notice !== null && (
        <p className="settings-status" data-testid="tfs-page-notice">
          {notice}
        </p>
      )}
      {error !== null && (
        <p className="app-error" data-testid="tfs-page-error" role="alert">
          <ErrorText text={error} />
        </p>
      )}
      {items !== null && items.length === 0 && <p data-testid="tfs-empty">没有找到工作项</p>}
      {items !== null && items.length > 0 && (
        <ul className="tfs-items" data-testid="tfs-items">
          {items.map((item) => (
            <WorkItemRow key={item.id} item={item} props={props} />
          ))}
        </ul>
      )}
    </section>
  );
}
