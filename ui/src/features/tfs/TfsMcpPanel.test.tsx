// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../../test-root';
import { TfsMcpPanel, type TfsMcpPanelProps } from './TfsMcpPanel';
import type { TfsMcpStatus } from './tfsMcp';

const status = (over: Partial<TfsMcpStatus> = {}): TfsMcpStatus => ({
  installed: true,
  commitSha: 'aaaaaaaa11112222',
  remoteSha: 'bbbbbbbb33334444',
  updateAvailable: true,
  lastUpdatedAt: null,
  updating: false,
  ...over,
});

function props(over: Partial<TfsMcpPanelProps> = {}): TfsMcpPanelProps {
  return {
    status: status(),
    progress: null,
    running: false,
    error: null,
    server: undefined,
    busy: false,
    update: vi.fn(),
    remove: vi.fn(),
    setEnabled: vi.fn(),
    ...over,
  };
}

describe('TfsMcpPanel', () => {
  const t = useTestRoot();
  const get = (id: string) => t.host.querySelector<HTMLElement>(`[data-testid="${id}"]`);

  it('labels its action and notice by the installed state and the newer commit', () => {
    const cases: [Partial<TfsMcpStatus>, string, boolean, string][] = [
      [{}, '更新', true, '已安装'],
      [{ updateAvailable: false }, '重新安装', false, '已安装'],
      // Not installed: the newer commit is no notice, but the action still installs it.
      [{ installed: false, commitSha: null }, '更新', false, '未安装'],
    ];
    for (const [over, action, notice, state] of cases) {
      t.render(<TfsMcpPanel {...props({ status: status(over) })} />);
      expect(get('tfs-mcp-update')?.textContent).toBe(action);
      expect(get('tfs-mcp-update-available') !== null).toBe(notice);
      expect(get('tfs-mcp-installed')?.textContent).toBe(state);
    }
    expect(get('tfs-mcp-local')?.textContent).toBe('—');
    expect(get('tfs-mcp-remote')?.textContent).toBe('bbbbbbbb');
  });

  it('deletes only after the confirmation and never while an update runs', () => {
    const remove = vi.fn();
    t.render(<TfsMcpPanel {...props({ remove })} />);
    act(() => get('tfs-mcp-delete')?.click());
    expect(get('tfs-mcp-delete-confirm')?.textContent).toContain('删除 TFS MCP 安装文件？已注册的服务器会保留在列表中');
    expect(remove).not.toHaveBeenCalled();
    act(() => get('tfs-mcp-delete-yes')?.click());
    expect(remove).toHaveBeenCalledTimes(1);

    t.render(<TfsMcpPanel {...props({ status: status({ updating: true }), progress: { step: 'npm_install', message: '正在安装 npm 依赖...' } })} />);
    expect((get('tfs-mcp-delete') as HTMLButtonElement).disabled).toBe(true);
    expect((get('tfs-mcp-update') as HTMLButtonElement).disabled).toBe(true);
    expect(get('tfs-mcp-progress')?.textContent).toBe('正在安装 npm 依赖...');
  });

  it('shows a failure in Chinese with the native text kept, and the registration switch', () => {
    const setEnabled = vi.fn();
    t.render(
      <TfsMcpPanel
        {...props({
          error: 'Failed to download repo zip: status 500 Internal Server Error',
          server: { id: 'quenmark-tfs-2018', enabled: false, source: 'tfsBuiltin', spec: {}, runtime: { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null } },
          setEnabled,
        })}
      />,
    );
    expect(get('tfs-mcp-error')?.textContent).toBe('下载仓库失败Failed to download repo zip: status 500 Internal Server Error');
    act(() => get('tfs-mcp-enabled')?.click());
    expect(setEnabled).toHaveBeenCalledWith('quenmark-tfs-2018', true);
  });
});
