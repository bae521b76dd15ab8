// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../../test-root';
import { commandsOf, useFakeIpc } from '../../test-socket';
import { McpPanel, type McpPanelProps } from './McpPanel';
import { TEST_OK_RELOAD, type McpServerConfig } from './extensions';

const unloaded = { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null } as const;
const server = (id: string, over: Partial<McpServerConfig> = {}): McpServerConfig => ({
  id,
  enabled: true,
  source: 'local',
  spec: { command: 'node', args: ['s.mjs'] },
  runtime: unloaded,
  ...over,
});

function props(over: Partial<McpPanelProps> = {}): McpPanelProps {
  return {
    servers: [],
    loaded: true,
    busy: false,
    error: null,
    tests: {},
    editor: null,
    openEditor: vi.fn(),
    editEditor: vi.fn(),
    closeEditor: vi.fn(),
    saveEditor: vi.fn(),
    setEnabled: vi.fn(),
    rename: vi.fn(async () => true),
    remove: vi.fn(),
    test: vi.fn(),
    confirmPlainHttp: vi.fn(),
    ...over,
  };
}

describe('McpPanel', () => {
  const t = useTestRoot();
  const row = (id: string) => t.host.querySelector<HTMLElement>(`[data-testid="mcp-row"][data-id="${id}"]`);
  const within = (el: Element | null, testId: string) => el?.querySelector<HTMLElement>(`[data-testid="${testId}"]`) ?? null;
  const click = (el: HTMLElement | null) => act(() => el?.click());

  it('shows each row with its name, switch, reload mark, damage and the actions its source allows', () => {
    t.render(
      <McpPanel
        {...props({
          servers: [
            server('files', { displayName: 'Files' }),
            server('lumidex-capability', { enabled: false, source: 'builtIn', spec: { type: 'http', url: 'https://gw/mcp' } }),
            server('moved', { runtime: { ...unloaded, state: 'reloadRequired', reloadRequired: true } }),
            server('weather-tools', { enabled: false, source: 'marketplace' }),
            server('weather-on', { source: 'marketplace' }),
            server('broken', { spec: {}, runtime: { ...unloaded, error: { code: 'MCP_SPEC_DAMAGED', message: 'MCP server spec is damaged: broken' } } }),
          ],
          tests: {
            files: { running: false, result: { success: true, reloadRequired: true, error: null }, error: null },
            broken: { running: false, result: { success: false, reloadRequired: false, error: 'stdout closed before initialize response' }, error: null },
          },
        })}
      />,
    );
    expect(within(row('files'), 'mcp-name')?.textContent).toBe('Files');
    expect(row('files')?.textContent).toContain('files');
    expect(within(row('files'), 'mcp-summary')?.textContent).toBe('node s.mjs');
    expect(within(row('files'), 'mcp-test-result')).toMatchObject({ textContent: TEST_OK_RELOAD });
    expect(within(row('files'), 'mcp-test-result')?.dataset.state).toBe('success');
    expect(within(row('files'), 'mcp-rename')).not.toBeNull();

    const capability = row('lumidex-capability');
    expect((within(capability, 'mcp-enabled') as HTMLInputElement).checked).toBe(false);
    expect(within(capability, 'mcp-rename')).toBeNull();
    expect(within(capability, 'mcp-remove')).not.toBeNull();
    expect(within(capability, 'mcp-summary')?.textContent).toBe('https://gw/mcp');

    // A marketplace server installed switched off shows its command and how to switch it on.
    expect(within(row('weather-tools'), 'mcp-summary')?.textContent).toBe('node s.mjs');
    expect(within(row('weather-tools'), 'mcp-marketplace-off')?.textContent).toBe('已安装，默认关闭：确认命令后在 MCP 服务器 中启用');
    expect(within(row('weather-on'), 'mcp-marketplace-off')).toBeNull();

    expect(row('moved')?.dataset.reload).toBe('reloadRequired');
    expect(within(row('moved'), 'mcp-reload-required')).not.toBeNull();
    expect(within(row('files'), 'mcp-reload-required')).toBeNull();

    expect(within(row('broken'), 'mcp-damage')?.textContent).toBe('MCP server spec is damaged: broken');
    expect(within(row('broken'), 'mcp-test-result')?.textContent).toBe('MCP 服务器未返回初始化响应就关闭了输出');
    expect(within(row('broken'), 'mcp-test-result')?.dataset.state).toBe('failure');
  });

  it('removes only after the confirmation, switches and tests by id', () => {
    const p = props({ servers: [server('files')] });
    t.render(<McpPanel {...p} />);
    click(within(row('files'), 'mcp-remove'));
    expect(p.remove).not.toHaveBeenCalled();
    click(within(row('files'), 'mcp-remove-cancel'));
    expect(within(row('files'), 'mcp-remove-confirm')).toBeNull();
    click(within(row('files'), 'mcp-remove'));
    click(within(row('files'), 'mcp-remove-confirm'));
    expect(p.remove).toHaveBeenCalledWith('files');

    click(within(row('files'), 'mcp-enabled'));
    expect(p.setEnabled).toHaveBeenCalledWith('files', false);
    click(within(row('files'), 'mcp-test'));
    expect(p.test).toHaveBeenCalledWith('files');
    click(within(row('files'), 'mcp-edit'));
    expect(p.openEditor).toHaveBeenCalledWith(p.servers[0]);
  });

  it('keeps the rename form open while the rename is refused and closes it once accepted', async () => {
    let accept = false;
    const rename = vi.fn(async () => accept);
    t.render(<McpPanel {...props({ servers: [server('files', { displayName: 'Old' })], rename })} />);
    click(within(row('files'), 'mcp-rename'));
    const input = within(row('files'), 'mcp-rename-input') as HTMLInputElement;
    expect(input.value).toBe('Old');
    const submit = async () => {
      await act(async () => {
        within(row('files'), 'mcp-rename-save')?.click();
      });
    };
    await submit();
    expect(rename).toHaveBeenLastCalledWith('files', 'Old');
    expect(within(row('files'), 'mcp-rename-input')).not.toBeNull();
    accept = true;
    await submit();
    expect(within(row('files'), 'mcp-rename-input')).toBeNull();
  });

  it('shows a tab refusal only while no form is open, and a form refusal in the form', () => {
    t.render(<McpPanel {...props({ error: 'MCP server not found: gone' })} />);
    expect(t.host.querySelector('[data-testid="mcp-error"]')?.textContent).toBe('MCP server not found: gone');
    t.render(
      <McpPanel
        {...props({ error: 'x', editor: { server: null, id: '', specText: '{}', error: "MCP server spec must have either 'command' (stdio) or 'url' (http/sse)" } })}
      />,
    );
    expect(t.host.querySelector('[data-testid="mcp-error"]')).toBeNull();
    expect(t.host.querySelector('[data-testid="mcp-editor-error"]')?.textContent).toBe(
      "MCP server spec must have either 'command' (stdio) or 'url' (http/sse)",
    );
    expect((t.host.querySelector('[data-testid="mcp-editor-id"]') as HTMLInputElement).disabled).toBe(false);
  });

  it('notes a server whose ${TFS_KEY} reference gets no token', () => {
    t.render(<McpPanel {...props({ servers: [server('imported', { tfsKeyUnfilled: true }), server('own')] })} />);
    expect(within(row('imported'), 'mcp-tfs-key-note')?.textContent).toBe('此服务器引用了 ${TFS_KEY}：Corvane 只向 TFS MCP 包的服务器填入 TFS 令牌');
    expect(within(row('own'), 'mcp-tfs-key-note')).toBeNull();
  });

  const ipc = useFakeIpc(() => {});
  it("shows a failed test's standard error in a box of its own, copies the whole text, and asks about plain http", async () => {
    const failure =
      'stdio MCP exited before initialize: status=exit code: 3; stderr=[stderr truncated to last 8 KiB]\nnoise line 9\nDB_PASSWORD=[REDACTED]';
    const p = props({
      servers: [
        server('noisy'),
        server('remote', { spec: { type: 'http', url: 'http://10.0.0.5/mcp' }, plainHttpToConfirm: 'http://10.0.0.5:80' }),
        server('local', { spec: { url: 'http://127.0.0.1:9/mcp' } }),
      ],
      tests: {
        noisy: { running: false, result: { success: false, reloadRequired: false, error: failure }, error: null },
        local: { running: false, result: { success: false, reloadRequired: false, error: 'HTTP 503 Service Unavailable' }, error: null },
      },
    });
    t.render(<McpPanel {...p} />);
    const result = within(row('noisy'), 'mcp-test-result');
    expect(result?.dataset.state).toBe('failure');
    expect(result?.querySelector('p')?.textContent).toBe('MCP 服务器在初始化前已退出（退出码 3）');
    expect(within(row('noisy'), 'mcp-test-stderr')?.textContent).toBe('[stderr truncated to last 8 KiB]\nnoise line 9\nDB_PASSWORD=[REDACTED]');
    // A failure without standard error is one line, with nothing to copy.
    expect(within(row('local'), 'mcp-test-result')?.textContent).toBe('HTTP 503 Service Unavailable');
    expect(within(row('local'), 'mcp-test-copy')).toBeNull();

    click(within(row('noisy'), 'mcp-test-copy'));
    await act(() => commandsOf(ipc).answer('clipboard_write_text', { ok: true, result: null }));
    expect(commandsOf(ipc).frames('clipboard_write_text')[0].args).toEqual({ text: failure });
    expect(within(row('noisy'), 'mcp-test-copy')?.textContent).toBe('已复制');

    expect(within(row('remote'), 'mcp-plain-http')?.textContent).toContain('http://10.0.0.5:80');
    expect(within(row('noisy'), 'mcp-tfs-key-note')).toBeNull();
    expect(within(row('local'), 'mcp-plain-http')).toBeNull();
    click(within(row('remote'), 'mcp-plain-http-confirm'));
    expect(p.confirmPlainHttp).toHaveBeenCalledWith('remote', 'http://10.0.0.5:80');
  });
});
