// The MCP tab: every registered server by id with its switch, source, what it starts or
// reaches, its reload mark and damage, and its actions (test, edit, rename for the user's own
// servers, remove after a confirmation); the add/edit form edits the configuration as JSON.
import { useState } from 'react';
import { shownError } from '../../chat/errors';
import { copyText } from '../../store/desktop';
import { ConfirmRemove } from './ConfirmRemove';
import {
  needsReload,
  serverLabel,
  specSummary,
  splitTestStderr,
  testText,
  type ExtensionsState,
  type McpEditor,
  type McpServerConfig,
  type McpSource,
} from './extensions';
import { ErrorText } from '../../views/ErrorText';

export type McpPanelProps = Pick<
  ExtensionsState,
  'servers' | 'loaded' | 'busy' | 'error' | 'tests' | 'editor' | 'openEditor' | 'editEditor' | 'closeEditor' | 'rename'
> & {
  saveEditor: () => void;
  setEnabled: (id: string, enabled: boolean) => void;
  remove: (id: string) => void;
  test: (id: string) => void;
  confirmPlainHttp: (id: string, origin: string) => void;
};

const SOURCE_LABELS: Record<McpSource, string> = { local: '自建', builtIn: '内置', tfsBuiltin: 'TFS 内置', marketplace: '市场' };

export function McpPanel(props: McpPanelProps) {
  const { servers, loaded, busy, error, editor } = props;
  return (
    <div className="mcp-panel" data-testid="mcp-panel" data-loaded={loaded}>
      {servers.length === 0 ? (
        <p className="permission-hint" data-testid="mcp-empty">
          {loaded ? '还没有 MCP 服务器。' : '正在读取 MCP 服务器…'}
        </p>
      ) : (
        <ul className="mcp-list">
          {servers.map((s) => (
            <McpRow key={s.id} {...props} server={s} />
          ))}
        </ul>
      )}
      <button type="button" className="button-primary" data-testid="mcp-add" disabled={busy} onClick={() => props.openEditor(null)}>
        添加 MCP 服务器
      </button>
      {error !== null && editor === null && (
        <p className="app-error" role="alert" data-testid="mcp-error">
          <ErrorText text={error} />
        </p>
      )}
      {editor !== null && <McpEditorDialog {...props} editor={editor} />}
    </div>
  );
}

function McpRow(props: McpPanelProps & { server: McpServerConfig }) {
  const { server, busy, tests } = props;
  const [renaming, setRenaming] = useState<string | null>(null);
  const test = tests[server.id];
  const summary = specSummary(server.spec);
  const damage = server.runtime.error;
  const reload = needsReload(server);
  return (
    <li
      className="mcp-row"
      data-testid="mcp-row"
      data-id={server.id}
      data-enabled={server.enabled}
      data-reload={reload ? 'reloadRequired' : undefined}
    >
      <div className="mcp-row-main">
        <input
          type="checkbox"
          data-testid="mcp-enabled"
          aria-label={`启用 ${serverLabel(server)}`}
          checked={server.enabled}
          disabled={busy}
          onChange={(e) => props.setEnabled(server.id, e.target.checked)}
        />
        <span className="mcp-name" data-testid="mcp-name">
          {serverLabel(server)}
        </span>
        {server.displayName !== undefined && <span className="mcp-id">{server.id}</span>}
        <span className="mcp-source">{SOURCE_LABELS[server.source] ?? server.source}</span>
        {reload && (
          <span className="mcp-badge" data-testid="mcp-reload-required" title="运行中的会话尚未使用这个服务器的当前配置">
            需要重载
          </span>
        )}
        <span className="mcp-actions">
          <button type="button" className="link-button" data-testid="mcp-test" disabled={test?.running} onClick={() => props.test(server.id)}>
            测试
          </button>
          <button type="button" className="link-button" data-testid="mcp-edit" disabled={busy} onClick={() => props.openEditor(server)}>
            编辑
          </button>
          {server.source === 'local' && (
            <button type="button" className="link-button" data-testid="mcp-rename" disabled={busy} onClick={() => setRenaming(server.displayName ?? '')}>
              重命名
            </button>
          )}
          <ConfirmRemove label="删除" testId="mcp-remove" busy={busy} onConfirm={() => props.remove(server.id)} />
        </span>
      </div>
      {summary !== '' && (
        <div className="mcp-summary" data-testid="mcp-summary">
          {summary}
        </div>
      )}
      {server.tfsKeyUnfilled === true && (
        <p className="mcp-tfs-key-note" data-testid="mcp-tfs-key-note">
          {'此服务器引用了 ${TFS_KEY}：Corvane 只向 TFS MCP 包的服务器填入 TFS 令牌'}
        </p>
      )}
      {server.source === 'marketplace' && !server.enabled && (
        <p className="permission-hint" data-testid="mcp-marketplace-off">
          已安装，默认关闭：确认命令后在 MCP 服务器 中启用
        </p>
      )}
      {damage !== null && (
        <p className="app-error" data-testid="mcp-damage">
          {damage.message}
        </p>
      )}
      {renaming !== null && (
        <form
          className="mcp-rename"
          onSubmit={(e) => {
            e.preventDefault();
            void props.rename(server.id, renaming).then((ok) => ok && setRenaming(null));
          }}
        >
          <input
            data-testid="mcp-rename-input"
            aria-label={`${server.id} 的显示名称`}
            placeholder="留空则清除显示名称"
            value={renaming}
            onChange={(e) => setRenaming(e.target.value)}
          />
          <button type="submit" className="button-primary" data-testid="mcp-rename-save" disabled={busy}>
            保存
          </button>
          <button type="button" onClick={() => setRenaming(null)}>
            取消
          </button>
        </form>
      )}
      {server.plainHttpToConfirm !== undefined && (
        <div className="mcp-plain-http" role="alert" data-testid="mcp-plain-http">
          <p>
            这个服务器使用未加密的 http（{server.plainHttpToConfirm}），请求头（常含凭证）会以明文发送。确认之前，测试和会话都不会使用它。
          </p>
          <button
            type="button"
            className="link-button"
            data-testid="mcp-plain-http-confirm"
            disabled={busy}
            onClick={() => props.confirmPlainHttp(server.id, server.plainHttpToConfirm as string)}
          >
            仍使用这个 http 地址
          </button>
        </div>
      )}
      {test !== undefined && <McpTestLine key={testText(test)} text={testText(test)} state={test.running ? 'running' : test.error === null && test.result?.success ? 'success' : 'failure'} />}
    </li>
  );
}

function McpTestLine({ text, state }: { text: string; state: 'running' | 'success' | 'failure' }) {
  const { message, stderr } = state === 'failure' ? splitTestStderr(text) : { message: text, stderr: null };
  const [note, setNote] = useState<string | null>(null);
  return (
    <div className={state === 'failure' ? 'mcp-test app-error' : 'mcp-test'} data-testid="mcp-test-result" data-state={state}>
      <p>{state === 'failure' ? shownError(message) : message}</p>
      {stderr !== null && (
        <>
          <pre className="mcp-test-stderr" data-testid="mcp-test-stderr">
            {stderr}
          </pre>
          <button
            type="button"
            className="link-button"
            data-testid="mcp-test-copy"
            onClick={() =>
              copyText(text).then(
                () => setNote('已复制'),
                (e) => setNote(shownError(e)),
              )
            }
          >
            {note ?? '复制完整错误'}
          </button>
        </>
      )}
    </div>
  );
}

function McpEditorDialog({ editor, busy, editEditor, closeEditor, saveEditor }: McpPanelProps & { editor: McpEditor }) {
  const adding = editor.server === null;
  const title = adding ? '添加 MCP 服务器' : `编辑 MCP 服务器 ${editor.server?.id}`;
  return (
    <div className="dialog-backdrop">
      <form
        className="dialog mcp-editor"
        role="dialog"
        aria-label={title}
        data-testid="mcp-editor"
        onSubmit={(e) => {
          e.preventDefault();
          saveEditor();
        }}
      >
        <h3>{title}</h3>
        <label className="mcp-editor-field">
          <span>ID</span>
          <input
            data-testid="mcp-editor-id"
            value={editor.id}
            disabled={!adding}
            placeholder="例如 filesystem"
            onChange={(e) => editEditor({ id: e.target.value })}
          />
        </label>
        <label className="mcp-editor-field">
          <span>配置（JSON）</span>
          <textarea
            data-testid="mcp-editor-spec"
            rows={12}
            spellCheck={false}
            value={editor.specText}
            onChange={(e) => editEditor({ specText: e.target.value })}
          />
        </label>
        <p className="permission-hint">
          标准输入输出：{'{"command", "args", "env", "cwd"}'}；HTTP / SSE：{'{"type": "http" 或 "sse", "url", "headers"}'}。
          也可以粘贴 {'{"mcpServers": {…}}'}。已隐藏的环境变量和请求头保持原值。
        </p>
        {editor.error !== null && (
          <p className="app-error" role="alert" data-testid="mcp-editor-error">
            <ErrorText text={editor.error} />
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" data-testid="mcp-editor-cancel" onClick={closeEditor}>
            取消
          </button>
          <button type="submit" className="button-primary" data-testid="mcp-editor-save" disabled={busy}>
            保存
          </button>
        </div>
      </form>
    </div>
  );
}
