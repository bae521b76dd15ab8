// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { useTestRoot } from '../../test-root';
import { flush, useFakeIpc } from '../../test-socket';
import { useExtensionResourcesStore } from './extensionResources';
import { useExtensionsStore } from './extensions';
import { resource } from './extensionResourcesFixture';
import { DEGRADED_TEXT, ExtensionCenterView } from './ExtensionCenter';

const initial = [useExtensionResourcesStore.getState(), useExtensionsStore.getState()] as const;

describe('ExtensionCenterView', () => {
  const ipc = useFakeIpc(() => {
    useExtensionResourcesStore.setState(initial[0], true);
    useExtensionsStore.setState(initial[1], true);
  });
  const t = useTestRoot();
  const q = (testId: string) => t.host.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
  const answer = async (cmd: string, result: unknown) => {
    const f = ipc.socket().frames().filter((x) => x.cmd === cmd);
    await act(async () => ipc.socket().receive({ id: f[f.length - 1].id, ok: true, result }));
    await flush();
  };

  it('opens on the skills tab with the load error and the reload status, and switches to plugins and MCP servers', async () => {
    t.render(<ExtensionCenterView />);
    await flush();
    await answer('mcp_server_list', []);
    await answer('extension_state', {
      resources: [resource('pdf'), resource('helper', { kind: 'plugin', name: '助手' })],
      mcpServers: [],
      loadErrors: ['资源刷新失败，当前显示已注册资源；下次读取将重试。'],
      runtimeReload: { desiredGeneration: 3, appliedGeneration: 2, status: 'degraded', lastError: 'ACP_RUNTIME_RELOAD_FAILED: agent exited' },
    });
    expect(q('extension-load-error')?.textContent).toBe('资源刷新失败，当前显示已注册资源；下次读取将重试。');
    expect(q('extension-reload-status')?.dataset.status).toBe('degraded');
    expect(q('extension-reload-status')?.textContent).toBe(`${DEGRADED_TEXT}ACP_RUNTIME_RELOAD_FAILED: agent exited`);
    const ids = () => [...t.host.querySelectorAll<HTMLElement>('[data-testid="resource-row"]')].map((r) => r.dataset.id);
    expect(q('skill-panel')).not.toBeNull();
    expect(ids()).toEqual(['pdf']);
    act(() => q('extension-tab-plugin')?.click());
    expect(ids()).toEqual(['helper']);
    expect(q('skill-search')).toBeNull();
    act(() => q('extension-tab-mcp')?.click());
    expect(q('mcp-panel')).not.toBeNull();
    expect(q('extension-tab-mcp')?.getAttribute('aria-selected')).toBe('true');
  });
});
