import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../../test-socket';
import {
  DISPLAY_NAME_INVALID,
  SPEC_TEMPLATE,
  TEST_OK,
  TEST_OK_RELOAD,
  configToSave,
  needsReload,
  normalizeDisplayName,
  parseSpecText,
  specSummary,
  testText,
  useExtensionsStore,
  type McpServerConfig,
} from './extensions';

const initial = useExtensionsStore.getState();

function server(id: string, over: Partial<McpServerConfig> = {}): McpServerConfig {
  return {
    id,
    enabled: true,
    source: 'local',
    spec: { command: 'node', args: ['server.mjs'], env: { TOKEN: '••••••••' } },
    runtime: { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null },
    ...over,
  };
}

describe('MCP display names', () => {
  it.each([
    ['  Files  ', { name: 'Files' }],
    ['', { name: null }],
    [' \t\n ', { name: null }],
    ['文'.repeat(128), { name: '文'.repeat(128) }],
    // Code points, not UTF-16 units: 128 astral characters are 256 units.
    ['😀'.repeat(128), { name: '😀'.repeat(128) }],
    [` ${'a'.repeat(128)} `, { name: 'a'.repeat(128) }],
    ['a'.repeat(129), { error: DISPLAY_NAME_INVALID }],
    ['a\u0007b', { error: DISPLAY_NAME_INVALID }],
    ['a\u007fb', { error: DISPLAY_NAME_INVALID }],
    ['a\u009fb', { error: DISPLAY_NAME_INVALID }],
    ['a\u00a0b', { name: 'a\u00a0b' }],
  ])('%j → %j', (input, expected) => {
    expect(normalizeDisplayName(input)).toEqual(expected);
  });
});

describe('MCP spec text and rows', () => {
  it('takes a JSON object and names why anything else is none', () => {
    expect(parseSpecText(SPEC_TEMPLATE)).toEqual({ spec: JSON.parse(SPEC_TEMPLATE) });
    expect(parseSpecText('[1]')).toEqual({ error: 'MCP server spec must be a JSON object' });
    expect(parseSpecText('null')).toEqual({ error: 'MCP server spec must be a JSON object' });
    expect(parseSpecText('"x"')).toEqual({ error: 'MCP server spec must be a JSON object' });
    const broken = parseSpecText('{"command": ');
    expect('error' in broken && broken.error.startsWith('配置不是有效的 JSON：')).toBe(true);
  });

  it('sends an edited server with its own fields and a new one as an enabled local server with a trimmed id', () => {
    const stored = server('files', { displayName: 'Files', enabled: false, source: 'marketplace' });
    expect(configToSave({ server: stored, id: 'files' }, { url: 'http://127.0.0.1:9/mcp' })).toEqual({
      ...stored,
      spec: { url: 'http://127.0.0.1:9/mcp' },
    });
    expect(configToSave({ server: null, id: '  new-one ' }, { command: 'x' })).toEqual({
      id: 'new-one',
      enabled: true,
      source: 'local',
      spec: { command: 'x' },
      runtime: { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null },
    });
  });

  it.each([
    [{ command: 'node', args: ['a.mjs', '--tool'] }, 'node a.mjs --tool'],
    [{ type: 'http', url: 'https://h/mcp' }, 'https://h/mcp'],
    [{ mcpServers: { files: { command: 'npx', args: ['-y', 'pkg'] } } }, 'npx -y pkg'],
    [{ files: { url: 'http://127.0.0.1:1/sse', type: 'sse' } }, 'http://127.0.0.1:1/sse'],
    [{ a: { command: 'x' }, b: { command: 'y' } }, ''],
    [{ command: '  ', url: 'http://u' }, 'http://u'],
    [{}, ''],
    [[1], ''],
    ['text', ''],
  ])('summary of %j is %j', (spec, expected) => {
    expect(specSummary(spec)).toBe(expected);
  });

  it('marks a row for reload by its flag or its state', () => {
    expect(needsReload(server('a'))).toBe(false);
    expect(needsReload(server('a', { runtime: { state: 'reloadRequired', reloadRequired: false, lastRuntimeAt: null, error: null } }))).toBe(true);
    expect(needsReload(server('a', { runtime: { state: 'active', reloadRequired: true, lastRuntimeAt: null, error: null } }))).toBe(true);
  });

  it('shows a test as success, success with the reload hint, or the error text', () => {
    expect(testText({ running: true, result: null, error: null })).toBe('正在测试…');
    expect(testText({ running: false, result: { success: true, reloadRequired: false, error: null }, error: null })).toBe(TEST_OK);
    expect(testText({ running: false, result: { success: true, reloadRequired: null, error: null }, error: null })).toBe(TEST_OK);
    expect(testText({ running: false, result: { success: true, reloadRequired: true, error: null }, error: null })).toBe(TEST_OK_RELOAD);
    expect(
      testText({ running: false, result: { success: false, reloadRequired: false, error: 'MCP initialize timed out after 10 seconds' }, error: null }),
    ).toBe('MCP initialize timed out after 10 seconds');
    expect(testText({ running: false, result: null, error: 'MCP server not found: gone' })).toBe('MCP server not found: gone');
  });
});

describe('extensions store', () => {
  const ipc = useFakeIpc(() => useExtensionsStore.setState(initial, true));
  const last = () => ipc.socket().lastFrame();
  const answer = async (cmd: string, result: unknown) => {
    await flush();
    expect(last().cmd).toBe(cmd);
    ipc.answerLast({ ok: true, result });
    await flush();
  };
  const refuse = async (cmd: string, error: string) => {
    await flush();
    expect(last().cmd).toBe(cmd);
    ipc.answerLast({ ok: false, error });
    await flush();
  };

  it('adds a server through one save and reads the list again', async () => {
    useExtensionsStore.getState().openEditor(null);
    expect(useExtensionsStore.getState().editor).toMatchObject({ server: null, id: '', specText: SPEC_TEMPLATE });
    useExtensionsStore.getState().editEditor({ id: 'probe', specText: '{"command":"node","args":["s.mjs"]}' });
    const saving = useExtensionsStore.getState().saveEditor();
    await flush();
    expect(last()).toMatchObject({
      cmd: 'mcp_server_save',
      args: { config: { id: 'probe', enabled: true, source: 'local', spec: { command: 'node', args: ['s.mjs'] } } },
    });
    ipc.answerLast({ ok: true, result: server('probe') });
    await answer('mcp_server_list', [server('probe')]);
    expect(await saving).toBe(true);
    expect(useExtensionsStore.getState()).toMatchObject({ editor: null, busy: false, error: null, loaded: true });
    expect(useExtensionsStore.getState().servers.map((s) => s.id)).toEqual(['probe']);
  });

  it('keeps the form open with what was typed: an unreadable spec is never sent, a refusal is shown in the form', async () => {
    useExtensionsStore.getState().openEditor(null);
    useExtensionsStore.getState().editEditor({ id: '', specText: '[]' });
    expect(await useExtensionsStore.getState().saveEditor()).toBe(false);
    expect(ipc.socket().frames()).toHaveLength(0);
    expect(useExtensionsStore.getState().editor?.error).toBe('MCP server spec must be a JSON object');

    useExtensionsStore.getState().editEditor({ specText: '{"command":"x"}' });
    expect(useExtensionsStore.getState().editor?.error).toBeNull();
    const saving = useExtensionsStore.getState().saveEditor();
    await refuse('mcp_server_save', 'MCP server id is required');
    await answer('mcp_server_list', []);
    expect(await saving).toBe(false);
    expect(useExtensionsStore.getState().editor).toMatchObject({ id: '', specText: '{"command":"x"}', error: 'MCP server id is required' });
    // The refusal belongs to the form, not to the tab under it.
    expect(useExtensionsStore.getState().error).toBeNull();
  });

  it('edits a server with its masked spec sent back as shown', async () => {
    const stored = server('files', { displayName: 'Files' });
    useExtensionsStore.getState().openEditor(stored);
    const editor = useExtensionsStore.getState().editor;
    expect(editor?.id).toBe('files');
    expect(JSON.parse(editor?.specText ?? '')).toEqual(stored.spec);
    const saving = useExtensionsStore.getState().saveEditor();
    await flush();
    expect(last().args).toEqual({ config: stored });
    ipc.answerLast({ ok: true, result: stored });
    await answer('mcp_server_list', [stored]);
    expect(await saving).toBe(true);
  });

  it('switches, renames and removes by server id; a refusal stays over the listing that follows it', async () => {
    const switching = useExtensionsStore.getState().setEnabled('lumidex-capability', true);
    await flush();
    expect(last()).toMatchObject({ cmd: 'mcp_server_set_enabled', args: { server_id: 'lumidex-capability', enabled: true } });
    ipc.answerLast({ ok: false, error: '请先配置 ldec_ 外部接入方凭证和 projectId' });
    await answer('mcp_server_list', [server('lumidex-capability', { enabled: false, source: 'builtIn' })]);
    await switching;
    expect(useExtensionsStore.getState().error).toBe('请先配置 ldec_ 外部接入方凭证和 projectId');

    const renaming = useExtensionsStore.getState().rename('files', '  Files ');
    await flush();
    expect(last()).toMatchObject({ cmd: 'mcp_server_set_display_name', args: { server_id: 'files', display_name: '  Files ' } });
    // The next change clears the earlier refusal.
    expect(useExtensionsStore.getState().error).toBeNull();
    ipc.answerLast({ ok: true, result: server('files', { displayName: 'Files' }) });
    await answer('mcp_server_list', [server('files', { displayName: 'Files' })]);
    expect(await renaming).toBe(true);

    // A name the native side would refuse never leaves the window.
    const frames = ipc.socket().frames().length;
    expect(await useExtensionsStore.getState().rename('files', 'x'.repeat(129))).toBe(false);
    expect(ipc.socket().frames()).toHaveLength(frames);
    expect(useExtensionsStore.getState().error).toBe(DISPLAY_NAME_INVALID);

    const testing = useExtensionsStore.getState().test('files');
    await answer('mcp_server_test', { success: true, reloadRequired: false, error: null });
    await testing;
    const removing = useExtensionsStore.getState().remove('files');
    await flush();
    expect(last()).toMatchObject({ cmd: 'mcp_server_remove', args: { server_id: 'files' } });
    ipc.answerLast({ ok: true, result: null });
    await answer('mcp_server_list', []);
    await removing;
    expect(useExtensionsStore.getState().servers).toEqual([]);
    // A removed server's old test result goes with it.
    expect(useExtensionsStore.getState().tests).toEqual({});
  });

  it('keeps each server its own test: a result, a failure result, and a failing command', async () => {
    const a = useExtensionsStore.getState().test('a');
    await flush();
    expect(last()).toMatchObject({ cmd: 'mcp_server_test', args: { server_id: 'a' } });
    expect(useExtensionsStore.getState().tests.a).toEqual({ running: true, result: null, error: null });
    const aFrame = last();
    const b = useExtensionsStore.getState().test('b');
    await flush();
    const bFrame = last();
    ipc.socket().receive({ id: bFrame.id, ok: false, error: 'MCP server not found: b' });
    ipc.socket().receive({ id: aFrame.id, ok: true, result: { success: false, reloadRequired: false, error: 'command not found: nope' } });
    await Promise.all([a, b]);
    expect(useExtensionsStore.getState().tests).toEqual({
      a: { running: false, result: { success: false, reloadRequired: false, error: 'command not found: nope' }, error: null },
      b: { running: false, result: null, error: 'MCP server not found: b' },
    });
  });

  it('reloads the runtime once at a time and reads the rows again', async () => {
    const reloading = useExtensionsStore.getState().reloadRuntime();
    await flush();
    expect(useExtensionsStore.getState().reloading).toBe(true);
    // A second press while the first runs sends nothing.
    await useExtensionsStore.getState().reloadRuntime();
    expect(ipc.socket().frames().filter((f) => f.cmd === 'extension_runtime_reload')).toHaveLength(1);
    expect(last()).toMatchObject({ cmd: 'extension_runtime_reload', args: {} });
    ipc.answerLast({ ok: true, result: null });
    await answer('mcp_server_list', [server('a')]);
    await reloading;
    expect(useExtensionsStore.getState()).toMatchObject({ reloading: false, reloadRequested: true, error: null });

    const failing = useExtensionsStore.getState().reloadRuntime();
    await refuse('extension_runtime_reload', 'database is not ready');
    await answer('mcp_server_list', [server('a')]);
    await failing;
    expect(useExtensionsStore.getState()).toMatchObject({ reloading: false, reloadRequested: false, error: 'database is not ready' });
  });
});
