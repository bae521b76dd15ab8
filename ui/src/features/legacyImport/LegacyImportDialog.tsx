// The dialog that offers an older installation's data, runs the import and shows its report.
import { useState } from 'react';
import { dialogShown, REPORT_CATEGORIES, summaryLines, useLegacyImportStore, type LegacyImportState } from './legacyImport';
import { ErrorText } from '../../views/ErrorText';

export function LegacyImportDialog() {
  return <LegacyImportDialogView {...useLegacyImportStore()} />;
}

export function LegacyImportDialogView(s: LegacyImportState) {
  if (!dialogShown(s)) return null;
  const mcpImported = (s.report?.mcpServers.imported ?? 0) > 0;
  return (
    <div className="dialog-backdrop" data-testid="legacy-import-dialog">
      <div className="dialog" role="dialog" aria-labelledby="legacy-import-title">
        <h3 id="legacy-import-title">发现旧版 Corvane 数据</h3>
        {s.running ? (
          <p data-testid="legacy-import-running">正在导入…</p>
        ) : s.report ? (
          <>
            <table className="legacy-report" data-testid="legacy-import-report">
              <thead>
                <tr>
                  <th />
                  <th>导入</th>
                  <th>跳过</th>
                  <th>失败</th>
                </tr>
              </thead>
              <tbody>
                {REPORT_CATEGORIES.map(([key, label]) => (
                  <tr key={key} data-testid={`legacy-report-${key}`}>
                    <th scope="row">{label}</th>
                    <td>{s.report![key].imported}</td>
                    <td>{s.report![key].skipped}</td>
                    <td>{s.report![key].failed}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            {mcpImported && <p data-testid="legacy-import-mcp-note">已导入的 MCP 服务器默认关闭，请在扩展中心启用</p>}
            {s.report.errors.length > 0 && (
              <ul data-testid="legacy-import-errors">
                {s.report.errors.map((e, i) => (
                  <li key={i}>
                    <ErrorText text={e} />
                  </li>
                ))}
              </ul>
            )}
            <div className="dialog-actions">
              <button type="button" data-testid="legacy-import-close" onClick={s.closeReport}>
                关闭
              </button>
            </div>
          </>
        ) : s.error !== null ? (
          <>
            <p className="app-error" role="alert" data-testid="legacy-import-error">
              <ErrorText text={s.error} />
            </p>
            <div className="dialog-actions">
              <button type="button" data-testid="legacy-import-retry-failed" disabled={s.busy} onClick={() => void s.retryFailed()}>
                重试
              </button>
            </div>
          </>
        ) : (
          <>
            <p>可以导入：</p>
            <ul data-testid="legacy-import-summary">
              {s.status && summaryLines(s.status.summary).map((line) => <li key={line}>{line}</li>)}
            </ul>
            <label>
              <input
                type="checkbox"
                data-testid="legacy-import-replace-tfs"
                checked={s.replaceTfs}
                onChange={(e) => s.setReplaceTfs(e.target.checked)}
              />
              用旧版 TFS 设置替换当前设置
            </label>
            <div className="dialog-actions">
              <button type="button" data-testid="legacy-import-recheck" disabled={s.busy} onClick={() => void s.recheck()}>
                重新检查
              </button>
              <button type="button" data-testid="legacy-import-skip" disabled={s.busy} onClick={() => void s.skip()}>
                暂不导入
              </button>
              <button type="button" data-testid="legacy-import-apply" disabled={s.busy} onClick={() => void s.apply()}>
                导入
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

/** Settings (advanced): offer the older data again. */
export function LegacyImportSettings() {
  const busy = useLegacyImportStore((s) => s.busy);
  const reset = useLegacyImportStore((s) => s.reset);
  const [asked, setAsked] = useState(false);
  const status = useLegacyImportStore((s) => s.status);
  const shown = useLegacyImportStore(dialogShown);
  return (
    <section className="settings" data-testid="legacy-import-settings">
      <h2>高级</h2>
      <button
        type="button"
        data-testid="legacy-import-reset"
        disabled={busy}
        onClick={() => {
          setAsked(true);
          void reset();
        }}
      >
        重新提示导入旧版数据
      </button>
      {/* Without older data nothing would open: the button says what it found. */}
      {asked && !busy && !shown && status !== null && (
        <p className="settings-status" role="status" data-testid="legacy-import-none">
          {status.available ? '旧版数据已导入或已跳过，没有需要再次提示的内容' : '没有找到可导入的旧版数据'}
        </p>
      )}
    </section>
  );
}
