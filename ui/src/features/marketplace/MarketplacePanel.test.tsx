// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { useTestRoot } from '../../test-root';
import { flush, useFakeIpc } from '../../test-socket';
import { useExtensionResourcesStore } from '../extensions/extensionResources';
import { useExtensionsStore } from '../extensions/extensions';
import { useMarketplaceStore, type MarketplaceItem } from './marketplace';
import { ExtensionCenterView } from '../extensions/ExtensionCenter';

const initial = [useExtensionResourcesStore.getState(), useExtensionsStore.getState(), useMarketplaceStore.getState()] as const;

const item = (kind: 'skill' | 'mcp', repo: string, over: Partial<MarketplaceItem> = {}): MarketplaceItem => ({
  id: `pellora:${kind}:${repo}`,
  kind,
  provider: 'pellora',
  sourceName: 'Pellora',
  repositoryId: repo,
  repositoryName: repo,
  defaultBranch: 'refs/heads/master',
  remoteUrl: null,
  installed: false,
  updateChecked: false,
  updateAvailable: false,
  localCommit: null,
  remoteCommit: null,
  manifestVersion: null,
  description: null,
  installPath: null,
  lastError: null,
  installedAt: null,
  updatedAt: null,
  ...over,
});

describe('the marketplace tab', () => {
  const ipc = useFakeIpc(() => {
    useExtensionResourcesStore.setState(initial[0], true);
    useExtensionsStore.setState(initial[1], true);
    useMarketplaceStore.setState(initial[2], true);
  });
  const t = useTestRoot();
  const q = (testId: string, root: ParentNode = t.host) => root.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
  const frames = (cmd: string) => ipc.socket().frames().filter((x) => x.cmd === cmd);
  const answer = async (cmd: string, reply: { ok: boolean; result?: unknown; error?: string }) => {
    const f = frames(cmd);
    await act(async () => ipc.socket().receive({ id: f[f.length - 1].id, ...reply }));
    await flush();
  };
  const open = async () => {
    t.render(<ExtensionCenterView />);
    await flush();
    act(() => q('extension-tab-market')?.click());
    await flush();
  };

  it('lists skills then MCP packages, asks for a missing skill description and checks one kind for updates', async () => {
    await open();
    expect(q('extension-tab-market')?.textContent).toBe('市场');
    expect(frames('pellora_marketplace_list')[0].args).toEqual({ kind: null });
    await answer('pellora_marketplace_list', {
      ok: true,
      result: [
        item('skill', 'writer', { description: '写作助手' }),
        item('skill', 'bare'),
        item('mcp', 'tools', { installed: true, localCommit: 'aaaaaaaa1111', lastError: 'Failed to download repo zip: status 502 Bad Gateway' }),
        item('mcp', 'other', { lastError: 'npm install failed, installation rolled back' }),
      ],
    });
    // Only the skill without a description is asked about.
    expect(frames('pellora_marketplace_skill_description').map((f) => f.args)).toEqual([
      { repository_id: 'bare', default_branch: 'refs/heads/master' },
    ]);
    await answer('pellora_marketplace_skill_description', { ok: true, result: '来自 SKILL.md' });
    const skills = q('marketplace-kind-skill')!;
    const mcp = q('marketplace-kind-mcp')!;
    expect([...skills.querySelectorAll('[data-testid="marketplace-description"]')].map((e) => e.textContent)).toEqual([
      '写作助手',
      '来自 SKILL.md',
    ]);
    const tools = q('marketplace-item-pellora:mcp:tools', mcp)!;
    expect(q('marketplace-installed', tools)?.textContent).toBe('已安装');
    expect(q('marketplace-local', tools)?.textContent).toBe('aaaaaaaa');
    expect(q('marketplace-item-error', tools)?.textContent).toBe('下载仓库失败Failed to download repo zip: status 502 Bad Gateway');
    // The last failure shows on an item that is not installed too.
    expect(q('marketplace-item-error', q('marketplace-item-pellora:mcp:other', mcp)!)?.textContent).toContain('npm 依赖安装失败');
    // No skill is installed: nothing to check there.
    expect((q('marketplace-check-skill') as HTMLButtonElement).disabled).toBe(true);

    await act(async () => q('marketplace-check-mcp')!.click());
    expect(frames('pellora_marketplace_check_updates')[0].args).toEqual({ kind: 'mcp' });
    expect(q('marketplace-check-mcp')?.textContent).toBe('正在检查…');
    await answer('pellora_marketplace_check_updates', {
      ok: true,
      result: [
        item('mcp', 'tools', { installed: true, updateChecked: true, updateAvailable: true, localCommit: 'aaaaaaaa1111', remoteCommit: 'bbbbbbbb2222' }),
        item('mcp', 'other'),
      ],
    });
    const checked = q('marketplace-item-pellora:mcp:tools')!;
    expect(checked.dataset.updateAvailable).toBe('true');
    expect(q('marketplace-remote', checked)?.textContent).toBe('bbbbbbbb');
    expect(q('marketplace-item-error', checked)).toBeNull();
    // The skills keep their place and their descriptions.
    const ids = [...t.host.querySelectorAll<HTMLElement>('.marketplace-item')].map((e) => e.dataset.testid);
    expect(ids).toEqual([
      'marketplace-item-pellora:skill:writer',
      'marketplace-item-pellora:skill:bare',
      'marketplace-item-pellora:mcp:tools',
      'marketplace-item-pellora:mcp:other',
    ]);
    expect(q('marketplace-description', q('marketplace-item-pellora:skill:bare')!)?.textContent).toBe('来自 SKILL.md');
  });

  it('says where to set the collection when it is not configured, and shows an unknown failure as it came', async () => {
    await open();
    await answer('pellora_marketplace_list', { ok: false, error: 'Pellora collection URL is not configured' });
    expect(q('marketplace-error')?.textContent).toBe('未配置扩展市场集合地址，请在 设置 > TFS 中填写Pellora collection URL is not configured');
    await act(async () => q('marketplace-reload')!.click());
    await answer('pellora_marketplace_list', { ok: false, error: 'TFS project not found: MCP' });
    expect(q('marketplace-error')?.textContent).toBe('扩展市场集合中找不到项目TFS project not found: MCP');
    await act(async () => q('marketplace-reload')!.click());
    await answer('pellora_marketplace_list', { ok: false, error: 'connection refused' });
    expect(q('marketplace-error')?.textContent).toBe('connection refused');
  });

  it('installs, updates and reinstalls from the item, then refreshes the lists; a failure shows on the item', async () => {
    await open();
    await answer('pellora_marketplace_list', {
      ok: true,
      result: [item('mcp', 'tools', { description: '工具' }), item('mcp', 'weather', { installed: true, updateAvailable: true })],
    });
    const button = (id: string) => q('marketplace-action', q(`marketplace-item-pellora:mcp:${id}`)!) as HTMLButtonElement;
    expect(button('tools').textContent).toBe('安装');
    expect(button('weather').textContent).toBe('更新');

    await act(async () => button('tools').click());
    expect(frames('pellora_marketplace_install').map((f) => f.args)).toEqual([{ kind: 'mcp', repository_id: 'tools' }]);
    expect(button('tools').textContent).toBe('正在安装…');
    expect(button('tools').disabled).toBe(true);
    const before = frames('mcp_server_list').length;
    await answer('pellora_marketplace_install', {
      ok: true,
      result: { item: item('mcp', 'tools', { installed: true, localCommit: 'c1' }), changed: true, message: 'Installed successfully' },
    });
    expect(q('marketplace-outcome', q('marketplace-item-pellora:mcp:tools')!)?.textContent).toBe(
      '安装成功：已添加到 MCP 服务器列表，默认关闭，确认命令后启用',
    );
    // The listed description stays; the installed item now offers a reinstall; the MCP list is read again.
    expect(q('marketplace-description', q('marketplace-item-pellora:mcp:tools')!)?.textContent).toBe('工具');
    expect(button('tools').textContent).toBe('重新安装');
    expect(frames('mcp_server_list').length).toBe(before + 1);

    await act(async () => button('tools').click());
    expect(frames('pellora_marketplace_reinstall').map((f) => f.args)).toEqual([{ kind: 'mcp', repository_id: 'tools' }]);
    await answer('pellora_marketplace_reinstall', { ok: false, error: 'npm install --production failed' });
    expect(q('marketplace-item-error', q('marketplace-item-pellora:mcp:tools')!)?.textContent).toBe(
      'npm 依赖安装失败，已恢复原来的版本npm install --production failed',
    );
    expect(q('marketplace-outcome', q('marketplace-item-pellora:mcp:tools')!)).toBeNull();

    await act(async () => button('weather').click());
    await answer('pellora_marketplace_update', {
      ok: true,
      result: { item: item('mcp', 'weather', { installed: true }), changed: false, message: 'Already up to date' },
    });
    expect(q('marketplace-outcome', q('marketplace-item-pellora:mcp:weather')!)?.textContent).toBe('已是最新版本');
  });
});
