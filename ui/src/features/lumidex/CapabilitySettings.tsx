// Settings, "Lumidex 能力服务": the built-in capability MCP server of the active Lumidex
// environment. The token lives in the environments file only (no command sets it); the project
// id is set here, after which the MCP list lets the user switch "lumidex-capability" on.
import { useEffect, useState } from 'react';
import { useLumidexStore, type LumidexMcpStatus } from './lumidex';

const ENVIRONMENT_NAMES: Record<LumidexMcpStatus['environment'], string> = {
  dev: '开发环境（dev）',
  test: '测试环境（test）',
  production: '生产环境（production）',
};

export interface CapabilityPanelProps {
  status: LumidexMcpStatus | null;
  error: string | null;
  saving: boolean;
  onSave(projectId: string): Promise<boolean> | void;
}

export function CapabilityPanel({ status, error, saving, onSave }: CapabilityPanelProps) {
  const [draft, setDraft] = useState<string | null>(null);
  const value = draft ?? status?.projectId ?? '';
  return (
    <section className="settings" data-testid="lumidex-capability-settings">
      <h2>Lumidex 能力服务</h2>
      {status && (
        <dl className="settings-facts">
          <dt>凭证</dt>
          <dd data-testid="lumidex-capability-token" data-configured={status.tokenConfigured}>
            {status.tokenConfigured ? '已配置 ldec_ 凭证' : '未配置凭证'}
          </dd>
          <dt>环境</dt>
          <dd data-testid="lumidex-capability-environment">{ENVIRONMENT_NAMES[status.environment] ?? status.environment}</dd>
          <dt>服务地址</dt>
          <dd data-testid="lumidex-capability-endpoint">{status.endpointUrl}</dd>
        </dl>
      )}
      <label className="settings-row">
        <span>项目 ID（X-Project-Id）</span>
        <input
          type="text"
          data-testid="lumidex-capability-project"
          value={value}
          placeholder="Lumidex 项目 ID"
          onChange={(e) => setDraft(e.target.value)}
        />
        <button
          type="button"
          data-testid="lumidex-capability-save"
          disabled={saving}
          onClick={() => {
            const done = onSave(value);
            if (done) void done.then((ok) => ok && setDraft(null));
          }}
        >
          设置
        </button>
      </label>
      {error !== null && (
        <p className="app-error" role="alert" data-testid="lumidex-capability-error">
          {error}
        </p>
      )}
      <p className="permission-hint">凭证只保存在环境配置文件中；设置项目 ID 后，可在扩展中心的 MCP 列表中启用 “lumidex-capability”。</p>
    </section>
  );
}

export function CapabilitySettingsView() {
  const status = useLumidexStore((s) => s.mcp);
  const error = useLumidexStore((s) => s.mcpError);
  const saving = useLumidexStore((s) => s.mcpSaving);
  const load = useLumidexStore((s) => s.loadMcp);
  const save = useLumidexStore((s) => s.saveProjectId);
  useEffect(() => {
    void load();
  }, [load]);
  return <CapabilityPanel status={status} error={error} saving={saving} onSave={save} />;
}
