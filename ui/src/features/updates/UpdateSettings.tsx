// Settings, "应用更新": the running version, the check, the update found (its notes shown as
// text: they come from the network), the download with its live progress, and the install
// behind a confirmation of the restart.
import { useEffect, useState } from 'react';
import { formatBytes, RESTART_CONFIRM_TEXT, UP_TO_DATE_TEXT, useUpdaterStore } from './updater';
import { ConfirmDialog } from '../../views/Menu';
import { ErrorText } from '../../views/ErrorText';

export default function UpdateSettingsView() {
  const u = useUpdaterStore();
  const [confirming, setConfirming] = useState(false);
  useEffect(() => {
    void u.load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const v = u.view;
  const state = v?.state ?? 'unavailable';
  const downloading = state === 'downloading' || (u.busy && u.live !== null && state !== 'downloaded');
  const live = u.live;
  const total = live?.totalBytes ?? null;
  const percent = live && total ? Math.min(100, Math.floor((live.downloadedBytes / total) * 100)) : null;
  return (
    <section className="settings updates" data-testid="update-settings" data-state={state}>
      <h2>应用更新</h2>
      <p>
        当前版本 <span data-testid="update-current-version">{v?.currentVersion ?? '…'}</span>
      </p>
      {v?.unavailableReason && <p className="permission-hint">{v.unavailableReason}</p>}
      {state === 'upToDate' && <p data-testid="update-up-to-date">{UP_TO_DATE_TEXT}</p>}
      {v?.update && (
        <div className="update-info" data-testid="update-info">
          <p>
            新版本 <strong data-testid="update-version">{v.update.version}</strong>
            {v.update.releaseDate && <span className="update-date"> · {v.update.releaseDate}</span>}
            {v.update.sizeBytes !== null && <span> · {formatBytes(v.update.sizeBytes)}</span>}
          </p>
          {v.update.notes && (
            <pre className="update-notes" data-testid="update-notes">
              {v.update.notes}
            </pre>
          )}
        </div>
      )}
      {(downloading || state === 'downloaded') && (
        <div className="update-progress">
          <progress
            data-testid="update-progress"
            data-downloaded={state === 'downloaded' ? v?.progress?.downloadedBytes : live?.downloadedBytes ?? 0}
            max={100}
            value={state === 'downloaded' ? 100 : percent ?? undefined}
          />
          <span>
            {state === 'downloaded'
              ? `已下载 ${formatBytes(v?.progress?.downloadedBytes ?? null)}`
              : `${formatBytes(live?.downloadedBytes ?? 0)} / ${formatBytes(total)}${live?.bytesPerSecond ? ` · ${formatBytes(live.bytesPerSecond)}/s` : ''}`}
          </span>
        </div>
      )}
      {v?.error && (
        <p className="app-error" role="alert" data-testid="update-error">
          <ErrorText text={v.error.message} />
        </p>
      )}
      {u.error && (
        <p className="app-error" role="alert">
          <ErrorText text={u.error} />
        </p>
      )}
      <div className="form-actions">
        <button type="button" data-testid="update-check" disabled={u.busy} onClick={() => void u.check()}>
          {v?.error ? '重试' : '检查更新'}
        </button>
        {v?.update && state !== 'downloaded' && state !== 'installing' && state !== 'installed' && (
          <button type="button" data-testid="update-download" disabled={u.busy} onClick={() => void u.download()}>
            下载
          </button>
        )}
        {state === 'downloaded' && (
          <button type="button" data-testid="update-install" disabled={u.busy} onClick={() => setConfirming(true)}>
            安装并重启
          </button>
        )}
      </div>
      {confirming && (
        <ConfirmDialog
          title="安装更新"
          body={<p>{RESTART_CONFIRM_TEXT}</p>}
          confirmLabel="重启并安装"
          onConfirm={() => {
            setConfirming(false);
            void u.install(true);
          }}
          onCancel={() => setConfirming(false)}
        />
      )}
    </section>
  );
}
