// The open files of the panel: one strip of tabs, the active file's source or preview, and the
// dialog of a checked save that found the file changed on disk.
import { hasPreview, useFilesStore, type OpenFile } from '../../store/files';
import { Editor } from './Editor';
import { Preview } from './Preview';
import { ErrorText } from '../ErrorText';

function formatSize(n: number | null): string {
  if (n === null) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

const CONFLICT_TEXT: Record<string, string> = {
  modified: '文件在打开后已被其他程序修改。覆盖会丢弃磁盘上的改动。',
  missing: '文件在打开后已被删除或移走。',
  unreadable: '文件当前无法读取，无法确认是否被修改。',
};

function ConflictDialog({ file }: { file: OpenFile }) {
  const s = useFilesStore.getState();
  const c = file.conflict!;
  return (
    <div className="dialog-backdrop" data-testid="save-conflict" data-reason={c.reason}>
      <div className="dialog" role="alertdialog" aria-modal="true" aria-label="保存冲突">
        <h3>未保存：文件已变化</h3>
        <p>
          “{file.path}”：{CONFLICT_TEXT[c.reason] ?? c.reason}
        </p>
        <div className="dialog-actions">
          <button type="button" data-testid="conflict-cancel" onClick={() => s.dismissConflict(file.path)}>
            取消
          </button>
          {c.reason !== 'missing' && (
            <button type="button" data-testid="conflict-reload" onClick={() => void s.reload(file.path)}>
              放弃我的修改并重新载入
            </button>
          )}
          {c.reason === 'modified' && c.currentRevision !== null && (
            <button type="button" className="button-danger" data-testid="conflict-overwrite" onClick={() => void s.overwrite(file.path)}>
              覆盖
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

function Body({ root, file }: { root: string; file: OpenFile }) {
  const s = useFilesStore.getState();
  if (file.state === 'loading') return <div className="file-body-note">正在读取…</div>;
  if (file.state === 'error')
    return (
      <div className="file-body-note files-error" role="alert" data-testid="file-error">
        <ErrorText text={file.error ?? ''} />
      </div>
    );
  if (file.entry?.kind === 'directory') return <div className="file-body-note">这是一个文件夹。</div>;
  if (file.view === 'preview' && hasPreview(file)) return <Preview root={root} file={file} />;
  if (file.content === null) {
    const why = file.tooLarge ? '文件超过 1 MiB，不在此显示。' : file.binary ? '二进制文件，不在此显示。' : '无法显示此文件。';
    return (
      <div className="file-body-note" data-testid="file-not-shown">
        <p>{why}</p>
        {!file.path.startsWith('/') && (
          <button type="button" onClick={() => void s.openWithSystem(file.path)}>
            用系统应用打开
          </button>
        )}
      </div>
    );
  }
  return <Editor key={file.path} file={file} onChange={(t) => s.edit(file.path, t)} onSave={() => void s.save(file.path)} />;
}

export function FileView({ root }: { root: string }) {
  const tabs = useFilesStore((s) => s.tabs);
  const active = useFilesStore((s) => s.active);
  const s = useFilesStore.getState();
  const file = tabs.find((f) => f.path === active) ?? null;
  const dirty = file?.draft !== null && file?.draft !== undefined;
  return (
    <section className="file-view" data-testid="file-view">
      <div className="file-tabs" role="tablist">
        {tabs.map((f) => (
          <div key={f.path} className={f.path === active ? 'file-tab file-tab--on' : 'file-tab'} data-testid="file-tab" data-path={f.path}>
            <button type="button" role="tab" aria-selected={f.path === active} className="file-tab-name" title={f.path} onClick={() => s.select(f.path)}>
              {f.draft !== null ? '● ' : ''}
              {f.name}
            </button>
            <button
              type="button"
              className="file-tab-close"
              aria-label="关闭"
              data-testid="file-tab-close"
              onClick={() => {
                if (f.draft === null || window.confirm(`“${f.name}”有未保存的修改，仍要关闭吗？`)) s.close(f.path);
              }}
            >
              ×
            </button>
          </div>
        ))}
      </div>
      {file && (
        <>
          <div className="file-toolbar" data-testid="file-toolbar">
            <span className="file-path" title={file.path}>
              {file.path}
            </span>
            <span className="file-meta">
              {formatSize(file.entry?.sizeBytes ?? null)}
              {file.entry && !file.entry.writable ? ' · 只读' : ''}
            </span>
            {hasPreview(file) && file.content !== null && (
              <span className="file-modes" role="group" aria-label="显示方式">
                {(['source', 'preview'] as const).map((v) => (
                  <button
                    key={v}
                    type="button"
                    className={file.view === v ? 'icon-button icon-button--on' : 'icon-button'}
                    data-testid={`file-view-${v}`}
                    onClick={() => s.setView(file.path, v)}
                  >
                    {v === 'source' ? '源码' : '预览'}
                  </button>
                ))}
              </span>
            )}
            {file.content !== null && (
              <button type="button" className="button-primary" data-testid="file-save" disabled={!dirty || file.saving} onClick={() => void s.save(file.path)}>
                {file.saving ? '正在保存…' : '保存'}
              </button>
            )}
          </div>
          {file.changedOutside && (
            <p className="banner banner--warn" role="status" data-testid="file-changed-outside">
              文件已在磁盘上被修改；保存前会核对。
              <button type="button" className="link-button" onClick={() => void s.reload(file.path)}>
                重新载入
              </button>
            </p>
          )}
          <div className="file-body" data-testid="file-body" data-state={file.state} data-dirty={dirty} data-revision={file.revision ?? ''}>
            <Body root={root} file={file} />
          </div>
          {file.conflict && <ConflictDialog file={file} />}
        </>
      )}
    </section>
  );
}
