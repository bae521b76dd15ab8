// The TFS MCP package at the top of the MCP tab: installed or not, the installed and newest
// commits, the registration with its switch, install/update with the latest progress step, and
// removal after a confirmation (the registration stays in the list).
import { useState } from 'react';
import { failureSentence, shortSha, type TfsMcpProgress, type TfsMcpStatus } from './tfsMcp';
import type { McpServerConfig } from '../extensions/extensions';

export interface TfsMcpPanelProps {
  status: TfsMcpStatus | null;
  progress: TfsMcpProgress | null;
  running: boolean;
  error: string | null;
  server: McpServerConfig | undefined;
  busy: boolean;
  update: () => void;
  remove: () => void;
  setEnabled: (id: string, enabled: boolean) => void;
}

export function TfsMcpPanel(props: TfsMcpPanelProps) {
  const { status, progress, running, error, server } = props;
  const [confirming, setConfirming] = useState(false);
  const updating = running || status?.updating === true;
  const installed = status?.installed === true;
  const sentence = error === null ? null : failureSentence(error);
  return (
    <section className="tfs-mcp-panel" data-testid="tfs-mcp-panel" data-installed={installed} data-updating={updating}>
      <div className="tfs-mcp-head">
        <h3>TFS MCP 服务</h3>
        <span className="mcp-badge" data-testid="tfs-mcp-installed">
          {installed ? '已安装' : '未安装'}
        </span>
        {installed && status?.updateAvailable === true && (
          <span className="mcp-badge" data-testid="tfs-mcp-update-available">
            有新版本可用
          </span>
        )}
      </div>
      <dl className="tfs-mcp-commits">
        <dt>本地版本</dt>
        <dd data-testid="tfs-mcp-local">{shortSha(status?.commitSha ?? null)}</dd>
        <dt>最新版本</dt>
        <dd data-testid="tfs-mcp-remote">{shortSha(status?.remoteSha ?? null)}</dd>
      </dl>
      {server !== undefined && (
        <label className="tfs-mcp-registration" data-testid="tfs-mcp-registration">
          <input
            type="checkbox"
            data-testid="tfs-mcp-enabled"
            checked={server.enabled}
            disabled={props.busy}
            onChange={(e) => props.setEnabled(server.id, e.target.checked)}
          />
          {server.id}
        </label>
      )}
      <div className="tfs-mcp-actions">
        <button type="button" className="button-primary" data-testid="tfs-mcp-update" disabled={updating} onClick={props.update}>
          {status?.updateAvailable === true ? '更新' : '重新安装'}
        </button>
        {!confirming ? (
          <button type="button" data-testid="tfs-mcp-delete" disabled={updating || !installed} onClick={() => setConfirming(true)}>
            删除
          </button>
        ) : (
          <span className="tfs-mcp-confirm" role="alertdialog" data-testid="tfs-mcp-delete-confirm">
            删除 TFS MCP 安装文件？已注册的服务器会保留在列表中
            <button
              type="button"
              data-testid="tfs-mcp-delete-yes"
              disabled={updating}
              onClick={() => {
                setConfirming(false);
                props.remove();
              }}
            >
              删除
            </button>
            <button type="button" onClick={() => setConfirming(false)}>
              取消
            </button>
          </span>
        )}
      </div>
      {progress !== null && (
        <p className="permission-hint" data-testid="tfs-mcp-progress" data-step={progress.step}>
          {progress.message}
        </p>
      )}
      {error !== null && (
        <p className="app-error" role="alert" data-testid="tfs-mcp-error">
          {sentence ?? error}
          {sentence !== null && <span className="notice-detail">{error}</span>}
        </p>
      )}
    </section>
  );
}
