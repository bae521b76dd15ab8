// The "TFS" section of the settings page: the server address and token, the connection test
// with its latency, the collections the token may read, the collection queries use and the
// default project.
import { useEffect } from 'react';
import { SettingsRow } from '../../views/SettingsRow';
import { PelloraCollectionField } from './PelloraCollectionField';
import { isUnencryptedRemote, statusLabel, useTfsForm, type TfsFormState } from './tfs';
import { ErrorText } from '../../views/ErrorText';

export type TfsSettingsPanelProps = Omit<TfsFormState, 'load'>;

export function TfsSettingsView() {
  const state = useTfsForm();
  const { load } = state;
  useEffect(() => {
    void load();
  }, [load]);
  return (
    <>
      <TfsSettingsPanel {...state} />
      <PelloraCollectionField />
    </>
  );
}

export function TfsSettingsPanel(props: TfsSettingsPanelProps) {
  const { config, projects, busy, test, error, notice } = props;
  const disabled = busy !== null;
  const accessible = config.collections.filter((c) => c.accessible);
  return (
    <section className="settings tfs-settings" data-testid="tfs-settings" data-loaded={props.loaded}>
      <h2>TFS</h2>
      <SettingsRow label="服务器地址">
        {(id) => (
          <input
            id={id}
            data-testid="tfs-server-url"
            type="url"
            placeholder="http://tfs.example.com:8080/tfs"
            value={config.serverUrl}
            onChange={(e) => props.setServerUrl(e.target.value)}
          />
        )}
      </SettingsRow>
      {isUnencryptedRemote(config.serverUrl) && (
        <p className="banner banner--warn" data-testid="tfs-http-warning">
          连接未加密：PAT 会以明文发送到该服务器
        </p>
      )}
      <SettingsRow label="个人访问令牌 (PAT)">
        {(id) => (
          <input
            id={id}
            data-testid="tfs-pat"
            type="password"
            autoComplete="off"
            value={config.patToken}
            onFocus={props.focusPat}
            onBlur={props.blurPat}
            onChange={(e) => props.setPat(e.target.value)}
          />
        )}
      </SettingsRow>
      <div className="settings-row">
        <span>连接状态</span>
        <span data-testid="tfs-status" data-status={config.status}>
          {statusLabel(config.status)}
        </span>
        <button type="button" data-testid="tfs-test" disabled={disabled || config.serverUrl.trim() === ''} onClick={() => void props.testConnection()}>
          {busy === 'test' ? '正在测试…' : '测试连接'}
        </button>
        {test !== null && (
          <span data-testid="tfs-test-result" data-success={test.success}>
            {test.success ? `连接成功（${test.latency} ms）` : '连接失败'}
          </span>
        )}
      </div>
      <div className="settings-row">
        <span>集合</span>
        <button type="button" data-testid="tfs-fetch-collections" disabled={disabled || config.serverUrl.trim() === ''} onClick={() => void props.fetchCollections()}>
          {busy === 'collections' ? '正在获取…' : '获取集合'}
        </button>
      </div>
      {config.collections.length > 0 && (
        <ul className="tfs-collections" data-testid="tfs-collections">
          {config.collections.map((c) => (
            <li key={c.name} data-name={c.name} data-accessible={c.accessible}>
              {c.name} <span className={c.accessible ? 'tfs-ok' : 'tfs-denied'}>{c.accessible ? '可访问' : '无权限'}</span>
            </li>
          ))}
        </ul>
      )}
      <SettingsRow label="查询使用的集合">
        {(id) => (
          <select
            id={id}
            data-testid="tfs-collection"
            value={config.selectedCollection ?? ''}
            disabled={disabled || config.collections.length === 0}
            onChange={(e) => void props.selectCollection(e.target.value === '' ? null : e.target.value)}
          >
            <option value="">（未选择）</option>
            {[...accessible, ...config.collections.filter((c) => !c.accessible)].map((c) => (
              <option key={c.name} value={c.name}>
                {c.accessible ? c.name : `${c.name}（无权限）`}
              </option>
            ))}
          </select>
        )}
      </SettingsRow>
      <SettingsRow label="默认项目">
        {(id) => (
          <select
            id={id}
            data-testid="tfs-default-project"
            value={config.defaultProject ?? ''}
            disabled={disabled}
            onChange={(e) => props.setDefaultProject(e.target.value === '' ? null : e.target.value)}
          >
            <option value="">（未选择）</option>
            {config.defaultProject !== null && !projects.some((p) => p.name === config.defaultProject) && (
              <option value={config.defaultProject}>{config.defaultProject}</option>
            )}
            {projects.map((p) => (
              <option key={p.id} value={p.name}>
                {p.name}
              </option>
            ))}
          </select>
        )}
      </SettingsRow>
      <div className="settings-row">
        <button type="button" data-testid="tfs-save" disabled={disabled} onClick={() => void props.save()}>
          {busy === 'save' ? '正在保存…' : '保存'}
        </button>
        {notice !== null && (
          <span className="settings-status" data-testid="tfs-notice">
            {notice}
          </span>
        )}
      </div>
      {error !== null && (
        <p className="app-error" data-testid="tfs-error" role="alert">
          <ErrorText text={error} />
        </p>
      )}
    </section>
  );
}
