// The Pellora collection of the TFS section: where the extension market and the TFS MCP package
// are fetched from. It must be on the saved TFS server, whose token it is sent with.
import { useEffect, useState } from 'react';
import { invoke } from '../../ipc';
import { SettingsRow } from '../../views/SettingsRow';
import { ErrorText } from '../../views/ErrorText';

export const PELLORA_SETTING = 'tfs.pelloraCollectionUrl';

export function PelloraCollectionField() {
  const [value, setValue] = useState('');
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    void invoke<string | null>('settings_get', { key: PELLORA_SETTING }).then(
      (v) => setValue(v ?? ''),
      () => setError('无法读取 Pellora 集合地址'),
    );
  }, []);
  const save = async () => {
    setBusy(true);
    setNotice(null);
    setError(null);
    try {
      await invoke('settings_set', { key: PELLORA_SETTING, value: value.trim() });
      const stored = await invoke<string | null>('settings_get', { key: PELLORA_SETTING });
      setValue(stored ?? '');
      setNotice('已保存');
    } catch {
      setError('地址无效：请填写不含用户名、查询参数和片段的 http 或 https 地址');
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="settings tfs-pellora" data-testid="tfs-pellora">
      <SettingsRow label="Pellora 集合地址（扩展市场与 TFS MCP）">
        {(id) => (
          <input
            id={id}
            data-testid="tfs-pellora-url"
            type="url"
            placeholder="http://tfs.example.com:8080/tfs/Pellora"
            value={value}
            onChange={(e) => setValue(e.target.value)}
          />
        )}
      </SettingsRow>
      <div className="settings-row">
        <button type="button" data-testid="tfs-pellora-save" disabled={busy} onClick={() => void save()}>
          {busy ? '正在保存…' : '保存集合地址'}
        </button>
        {notice !== null && (
          <span className="settings-status" data-testid="tfs-pellora-notice">
            {notice}
          </span>
        )}
      </div>
      {error !== null && (
        <p className="app-error" role="alert" data-testid="tfs-pellora-error">
          <ErrorText text={error} />
        </p>
      )}
    </section>
  );
}
