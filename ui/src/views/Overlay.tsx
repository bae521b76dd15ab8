// While the agent runtime is not ready the chat workspace is covered by its progress (package,
// bytes, speed, unpacking), or by the failure's fixed text and a retry button. Settings stay
// usable behind it.
import type { SidecarStatus } from '../chat/types';

export const SIDECAR_ERRORS: Record<string, string> = {
  E001: '网络不可用，智能体运行时下载失败',
  E002: '磁盘空间不足（至少需要 100 MB）',
  E003: '没有权限创建运行时目录',
  E004: '下载的文件已损坏',
  E005: '解压运行时失败',
  E006: '另一个 Corvane 正在下载运行时，请稍候',
  E007: '运行时配置文件已损坏',
  E008: 'Node 运行时版本不兼容',
};

export function size(bytes: number): string {
  if (bytes >= 1 << 30) return `${(bytes / (1 << 30)).toFixed(2)} GB`;
  if (bytes >= 1 << 20) return `${(bytes / (1 << 20)).toFixed(1)} MB`;
  if (bytes >= 1 << 10) return `${Math.round(bytes / (1 << 10))} KB`;
  return `${bytes} B`;
}

function count(n: number | undefined): number {
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0;
}

/** The overlay's heading line for a status. */
export function sidecarText(s: SidecarStatus): string {
  switch (s.state) {
    case 'checking':
      return '正在检查智能体运行时…';
    case 'downloading': {
      const of = count(s.totalPackages) > 1 ? `（${count(s.packageIndex) || 1}/${count(s.totalPackages)}）` : '';
      return `正在下载 ${s.currentPackage ?? ''}${of}`;
    }
    case 'extracting':
      return `正在解压 ${s.currentPackage ?? ''}…`;
    case 'error':
      return SIDECAR_ERRORS[s.errorCode ?? ''] ?? '智能体运行时准备失败';
    default:
      return '正在准备智能体运行时…';
  }
}

/** The download's figures: percent, bytes so far of the whole (when known) and speed. */
export function downloadText(s: SidecarStatus): string {
  const done = count(s.downloadedBytes);
  const total = count(s.totalBytes);
  const speed = `${size(count(s.speed))}/s`;
  if (total === 0) return `已下载 ${size(done)} · ${speed}`;
  const percent = Math.min(100, count(s.progress));
  return `${percent.toFixed(1)}% · ${size(done)} / ${size(total)} · ${speed}`;
}

export function RuntimeOverlay({ status, retrying, onRetry }: { status: SidecarStatus; retrying: boolean; onRetry: () => void }) {
  const failed = status.state === 'error';
  const downloading = status.state === 'downloading';
  const sized = downloading && count(status.totalBytes) > 0;
  return (
    <div
      className="runtime-overlay"
      data-testid="runtime-overlay"
      data-state={status.state}
      data-package={status.currentPackage ?? ''}
      data-downloaded={downloading ? count(status.downloadedBytes) : undefined}
      data-total={downloading ? count(status.totalBytes) : undefined}
    >
      <div className="runtime-card" role={failed ? 'alert' : 'status'}>
        {!failed && <span className="spinner spinner--big" />}
        <p className={failed ? 'app-error' : ''} data-testid="runtime-text">
          {sidecarText(status)}
        </p>
        {downloading && (
          <>
            {/* Without a size the bar runs without a value, as while unpacking. */}
            {sized ? <progress max={100} value={Math.min(100, count(status.progress))} /> : <progress />}
            <p className="runtime-figures" data-testid="runtime-figures">
              {downloadText(status)}
            </p>
          </>
        )}
        {status.state === 'extracting' && <progress />}
        {failed && status.error && <p className="notice-detail">{status.error}</p>}
        {failed && (
          <button type="button" data-testid="runtime-retry" disabled={retrying} onClick={onRetry}>
            {retrying ? '正在重试…' : '重试'}
          </button>
        )}
      </div>
    </div>
  );
}
