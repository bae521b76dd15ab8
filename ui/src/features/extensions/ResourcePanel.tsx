// The skills tab and the plugins tab: every registered resource with its switch, source, status,
// runtime state and validation errors, uninstall after a confirmation (built-ins have none), and
// the installation from a folder or an archive (the system's chooser, or a typed path for where
// there is none). The skills tab also searches.
import { useEffect, useRef, useState } from 'react';
import {
  isArchivePath,
  resourceNeedsReload,
  resourceOn,
  type ExtensionResource,
  type InstallKind,
  type ResourceSource,
  type ResourceStatus,
} from './extensionResources';
import type { ExtensionRuntimeState } from './extensions';
import { ConfirmRemove } from './ConfirmRemove';
import { ErrorText } from '../../views/ErrorText';

export interface ResourcePanelProps {
  kind: InstallKind;
  resources: ExtensionResource[];
  loaded: boolean;
  busy: boolean;
  error: string | null;
  notice: string | null;
  intents: Record<string, boolean>;
  /** The skills tab's search text; absent on the plugins tab. */
  query?: string;
  setQuery?: (text: string) => void;
  setEnabled: (r: ExtensionResource, enabled: boolean) => void;
  uninstall: (r: ExtensionResource) => void;
  install: (path: string) => Promise<boolean>;
  pick: (what: 'folder' | 'archive') => void;
  /** What the system's chooser could not pick in this page (none opens here). */
  noChooser?: 'folder' | 'archive' | null;
  /** Installs an archive picked in the page's own file input. */
  installFile?: (file: File) => Promise<boolean>;
}

export const STATUS_LABELS: Record<ResourceStatus, string> = {
  enabled: '已启用',
  disabled: '已停用',
  invalid: '无效',
  updateAvailable: '有更新',
  blocked: '已阻止',
  failed: '失败',
  reloadRequired: '需要重载',
};

export const RUNTIME_LABELS: Record<ExtensionRuntimeState, string> = {
  unloaded: '未加载',
  loading: '加载中',
  active: '运行中',
  unloading: '卸载中',
  failed: '运行失败',
  reloadRequired: '等待重载',
};

const LIFECYCLE_LABELS: Record<string, string> = {
  installed: '已安装',
  resolvingDependencies: '正在解析依赖',
  ready: '就绪',
  activating: '正在激活',
  active: '已激活',
  deactivating: '正在停用',
  disabled: '未激活',
  blocked: '已阻止',
  invalid: '无效',
  uninstalling: '正在卸载',
};

const SOURCE_LABELS: Record<ResourceSource, string> = { builtIn: '内置', local: '本地', marketplace: '市场' };
const TEXTS: Record<InstallKind, { loading: string; none: string; path: string }> = {
  skill: { loading: '正在读取 Skill…', none: '还没有 Skill。', path: 'Skill 文件夹或压缩包的路径' },
  plugin: { loading: '正在读取插件…', none: '还没有插件。', path: '插件文件夹或压缩包的路径' },
};

export function ResourcePanel(props: ResourcePanelProps) {
  const { kind, resources, loaded, busy, error, notice, query } = props;
  const [path, setPath] = useState('');
  const pathField = useRef<HTMLInputElement>(null);
  const noChooser = props.noChooser ?? null;
  // Without a folder chooser the typed path is the way in: the cursor goes there.
  useEffect(() => {
    if (noChooser === 'folder') pathField.current?.focus();
  }, [noChooser]);
  const searching = query !== undefined && query.trim() !== '';
  const empty = !loaded ? TEXTS[kind].loading : searching ? '没有匹配的 Skill。' : TEXTS[kind].none;
  return (
    <div className="resource-panel" data-testid={`${kind}-panel`} data-loaded={loaded}>
      {props.setQuery && (
        <input
          type="search"
          className="resource-search"
          data-testid="skill-search"
          aria-label="搜索 Skill"
          placeholder="搜索 Skill（ID、名称或说明）"
          value={query ?? ''}
          onChange={(e) => props.setQuery?.(e.target.value)}
        />
      )}
      {resources.length === 0 ? (
        <p className="permission-hint" data-testid={`${kind}-empty`}>
          {empty}
        </p>
      ) : (
        <ul className="mcp-list">
          {resources.map((r) => (
            <ResourceRow key={r.id} {...props} resource={r} />
          ))}
        </ul>
      )}
      <form
        className="resource-install"
        onSubmit={(e) => {
          e.preventDefault();
          void props.install(path).then((ok) => ok && setPath(''));
        }}
      >
        <input
          ref={pathField}
          data-testid={`${kind}-install-path`}
          aria-label={TEXTS[kind].path}
          placeholder="文件夹或 .zip / .tar.gz / .tgz 压缩包的路径"
          value={path}
          onChange={(e) => setPath(e.target.value)}
        />
        <button type="submit" className="button-primary" data-testid={`${kind}-install`} disabled={busy || path.trim() === ''}>
          {path.trim() !== '' && isArchivePath(path) ? '从压缩包安装' : '从文件夹安装'}
        </button>
        <button type="button" data-testid={`${kind}-pick-folder`} disabled={busy} onClick={() => props.pick('folder')}>
          选择文件夹…
        </button>
        <button type="button" data-testid={`${kind}-pick-archive`} disabled={busy} onClick={() => props.pick('archive')}>
          选择压缩包…
        </button>
      </form>
      {noChooser === 'folder' && (
        <p className="permission-hint" role="status" data-testid={`${kind}-no-chooser`}>
          此页面无法打开系统的文件夹选择框：请在上面的输入框中填写文件夹的完整路径，再点“从文件夹安装”。
        </p>
      )}
      {noChooser === 'archive' && (
        <div className="resource-upload" role="status" data-testid={`${kind}-no-chooser`}>
          <p className="permission-hint">此页面无法打开系统的文件选择框：请点“上传压缩包…”选择压缩包（.zip / .tar.gz / .tgz，不超过 16 MiB）安装，或在上面填写它的路径。</p>
          {/* The browser's own input speaks the browser's language: it stays hidden behind our button. */}
          <label className={busy ? 'upload-button upload-button--off' : 'upload-button'} data-testid={`${kind}-archive-upload`}>
            上传压缩包…
            <input
              type="file"
              className="upload-input"
              accept=".zip,.tar.gz,.tgz"
              aria-label="选择要上传的压缩包"
              data-testid={`${kind}-archive-file`}
              disabled={busy}
              onChange={(e) => {
                const input = e.currentTarget;
                const file = input.files?.[0];
                // Cleared so that picking the same file again installs it again.
                if (file) void props.installFile?.(file).finally(() => (input.value = ''));
              }}
            />
          </label>
        </div>
      )}
      {notice !== null && (
        <p className="permission-hint" role="status" data-testid={`${kind}-notice`}>
          {notice}
        </p>
      )}
      {error !== null && (
        <p className="app-error" role="alert" data-testid={`${kind}-error`}>
          <ErrorText text={error} />
        </p>
      )}
    </div>
  );
}

function ResourceRow(props: ResourcePanelProps & { resource: ExtensionResource }) {
  const { resource: r, busy, intents, kind } = props;
  const on = resourceOn(r, intents);
  const reload = resourceNeedsReload(r);
  const errors = [...r.validationErrors, ...(r.runtime.error ? [r.runtime.error.message] : [])];
  return (
    <li
      className="mcp-row"
      data-testid="resource-row"
      data-id={r.id}
      data-kind={r.kind}
      data-status={r.status}
      data-runtime={r.runtime.state}
      data-enabled={on}
      data-reload={reload ? 'reloadRequired' : undefined}
    >
      <div className="mcp-row-main">
        <input
          type="checkbox"
          data-testid="resource-enabled"
          aria-label={`启用 ${r.name}`}
          checked={on}
          disabled={busy}
          onChange={(e) => props.setEnabled(r, e.target.checked)}
        />
        <span className="mcp-name" data-testid="resource-name">
          {r.name}
        </span>
        {r.version !== null && <span className="mcp-id">{r.version}</span>}
        <span className="mcp-source">{SOURCE_LABELS[r.source] ?? r.source}</span>
        <span className="mcp-badge" data-testid="resource-status">
          {STATUS_LABELS[r.status] ?? r.status}
        </span>
        <span className="mcp-source" data-testid="resource-runtime" title="运行中的智能体里的状态">
          {RUNTIME_LABELS[r.runtime.state] ?? r.runtime.state}
        </span>
        <span className="mcp-actions">
          {r.source !== 'builtIn' && <ConfirmRemove label="卸载" testId="resource-uninstall" busy={busy} onConfirm={() => props.uninstall(r)} />}
        </span>
      </div>
      <div className="resource-detail">
        <span className="mcp-id">{r.id}</span>
        {r.description !== null && <span data-testid="resource-description">{r.description}</span>}
        {r.tags.length > 0 && <span className="resource-tags">{r.tags.join(' · ')}</span>}
        {kind === 'plugin' && r.lifecycleState !== null && (
          <span className="mcp-source" data-testid="resource-lifecycle">
            生命周期：{LIFECYCLE_LABELS[r.lifecycleState] ?? r.lifecycleState}
          </span>
        )}
      </div>
      {r.storagePathSummary !== null && <div className="mcp-summary">{r.storagePathSummary}</div>}
      {errors.map((e) => (
        <p key={e} className="app-error" data-testid="resource-problem">
          {e}
        </p>
      ))}
    </li>
  );
}
