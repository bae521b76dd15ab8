// While the agent runtime is not ready the chat workspace is covered by its progress, or by
// the failure and a retry button. Settings stay usable behind it.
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

function size(bytes: number): string {
  if (bytes >= 1 << 20) return `${(bytes / (1 << 20)).toFixed(1)} MB`;
  if (bytes >= 1 << 10) return `${Math.round(bytes / (1 << 10))} KB`;
  return `${bytes} B`;
}

export function sidecarText(s: SidecarStatus): string {
  switch (s.state) {
    case 'checking':
      return '正在检查智能体运行时…';
    case 'downloading':
      return `正在下载 ${s.currentPackage ?? ''}（${s.packageIndex ?? 1}/${s.totalPackages ?? 1}）${(s.progress ?? 0).toFixed(0)}% · ${size(s.speed ?? 0)}/s`;
    case 'extracting':
      return `正在解压 ${s.currentPackage ?? ''}…`;
    case 'error':
      return SIDECAR_ERRORS[s.errorCode ?? ''] ?? '智能体运行时准备失败';
    default:
      return '';
  }
}

export function RuntimeOverlay({ status, retrying, onRetry }: { status: SidecarStatus; retrying: boolean; onRetry: () => void }) {
  const failed = status.state === 'error';
  return (
    <div className="runtime-overlay" data-testid="runtime-overlay" data-state={status.state}>
      <div className="runtime-card">
        {!failed && <span className="spinner spinner--big" />}
        <p className={failed ? 'app-error' : ''}>{sidecarText(status)}</p>
        {status.state === 'downloading' && (
          <progress max={100} value={status.progress ?? 0} />
        )}
        {failed && status.error && <p className="notice-detail">{status.error}</p>}
        {failed && (
          <button type="button" data-testid="runtime-retry" disabled={retrying} onClick={onRetry}>
            重试
          </button>
        )}
      </div>
    </div>
  );
}
