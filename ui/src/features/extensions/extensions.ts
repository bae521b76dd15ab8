// The extension center's MCP servers: the registry's list by id, add and edit through one save,
// rename, switch, remove, a connection test per server, and the button that applies the
// current extension set to the running sessions. Env and header values come back masked; a
// save that sends the mask back keeps the stored value, so an edited configuration is sent as shown.
// Every change the native side accepts already asks the sessions it touches to reload; each
// session shows its own reload in its chat. Errors are shown as the native side sent them.
import { create } from 'zustand';
import { invoke, renderError, attempt, type Attempt } from '../../ipc';

export type McpSource = 'local' | 'builtIn' | 'tfsBuiltin' | 'marketplace';
export type ExtensionRuntimeState = 'unloaded' | 'loading' | 'active' | 'unloading' | 'failed' | 'reloadRequired';

export interface ExtensionRuntimeInfo {
  state: ExtensionRuntimeState;
  reloadRequired: boolean;
  lastRuntimeAt: string | null;
  error: { code: string; message: string } | null;
}

export interface McpServerConfig {
  id: string;
  displayName?: string;
  enabled: boolean;
  source: McpSource;
  spec: unknown;
  runtime: ExtensionRuntimeInfo;
  /** The plain-http origin the user agreed to send this server's headers to in clear. */
  plainHttpOrigin?: string | null;
  /** A plain-http origin on another machine still waiting for that agreement. */
  plainHttpToConfirm?: string;
  /** Names ${TFS_KEY} where Corvane fills no token: only the TFS MCP package's servers get one. */
  tfsKeyUnfilled?: boolean;
}

export interface McpTestResult {
  success: boolean;
  reloadRequired: boolean | null;
  error: string | null;
}

/** One server's last test: running, or its result, or the command's own failure. */
export interface McpTestState {
  running: boolean;
  result: McpTestResult | null;
  error: string | null;
}

/** The add or edit form: a new server's id is typed, an edited one keeps its id. */
export interface McpEditor {
  /** The server being edited; null while adding. */
  server: McpServerConfig | null;
  id: string;
  specText: string;
  error: string | null;
}

export interface ExtensionsState {
  servers: McpServerConfig[];
  loaded: boolean;
  /** A change is under way (one at a time, the list is read again after it). */
  busy: boolean;
  error: string | null;
  tests: Record<string, McpTestState>;
  editor: McpEditor | null;
  reloading: boolean;
  /** The last "重载运行时" was accepted; cleared by the next change. */
  reloadRequested: boolean;
  load: () => Promise<void>;
  openEditor: (server: McpServerConfig | null) => void;
  editEditor: (patch: Partial<Pick<McpEditor, 'id' | 'specText'>>) => void;
  closeEditor: () => void;
  saveEditor: () => Promise<boolean>;
  setEnabled: (id: string, enabled: boolean) => Promise<void>;
  rename: (id: string, name: string) => Promise<boolean>;
  remove: (id: string) => Promise<void>;
  /** The user agrees that the server's headers go in clear to `origin` (the one shown). */
  confirmPlainHttp: (id: string, origin: string) => Promise<void>;
  test: (id: string) => Promise<void>;
  reloadRuntime: () => Promise<void>;
}

export const DISPLAY_NAME_INVALID = '显示名称最多 128 个字符，且不能包含控制字符';
export const DISPLAY_NAME_MAX = 128;

export const SPEC_TEMPLATE = JSON.stringify({ command: 'npx', args: ['-y', '@modelcontextprotocol/server-everything'] }, null, 2);

const isControl = (cp: number) => cp < 32 || (cp >= 127 && cp <= 159);

/**
 * The name as the native side stores it: trimmed, at most 128 characters (code points), no
 * control character; empty means no name. The check runs before the call so a bad name never
 * leaves the dialog; the native side checks the same again.
 */
export function normalizeDisplayName(name: string): { name: string | null } | { error: string } {
  const trimmed = name.trim();
  const points = [...trimmed];
  if (points.length > DISPLAY_NAME_MAX || points.some((c) => isControl(c.codePointAt(0) ?? 0))) return { error: DISPLAY_NAME_INVALID };
  return { name: trimmed === '' ? null : trimmed };
}

/** The configuration typed in the editor: a JSON object, or the reason it is none. */
export function parseSpecText(text: string): { spec: Record<string, unknown> } | { error: string } {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { error: `配置不是有效的 JSON：${e instanceof Error ? e.message : String(e)}` };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return { error: 'MCP server spec must be a JSON object' };
  return { spec: value as Record<string, unknown> };
}

const UNLOADED: ExtensionRuntimeInfo = { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null };

/**
 * The config a save sends: an edited server keeps its own fields (the native side keeps its
 * enabled flag and display name anyway), a new one is a local server the native side enables.
 */
export function configToSave(editor: Pick<McpEditor, 'server' | 'id'>, spec: Record<string, unknown>): McpServerConfig {
  if (editor.server) return { ...editor.server, spec };
  return { id: editor.id.trim(), enabled: true, source: 'local', spec, runtime: UNLOADED };
}

/** What the row is called: its display name, else its id. */
export function serverLabel(server: Pick<McpServerConfig, 'id' | 'displayName'>): string {
  return server.displayName ?? server.id;
}

/** Whether running sessions still have to pick the server's change up. */
export function needsReload(server: Pick<McpServerConfig, 'runtime'>): boolean {
  return server.runtime.reloadRequired || server.runtime.state === 'reloadRequired';
}

export const TEST_OK = '连接成功';
export const TEST_OK_RELOAD = '连接成功；运行中的会话需要重载运行时后才会使用这个配置。';

/**
 * A failed test's text split at the server's standard error (the native side keeps only its
 * redacted last 8 KiB), so the window can show the cause on its own line and the output in a
 * bounded box with a copy button.
 */
export function splitTestStderr(text: string): { message: string; stderr: string | null } {
  const at = text.indexOf('; stderr=');
  if (at < 0) return { message: text, stderr: null };
  const stderr = text.slice(at + '; stderr='.length);
  return { message: text.slice(0, at), stderr: stderr === '' ? null : stderr };
}

/** The test's line under the row: success (with the reload hint when one is pending) or the error text. */
export function testText(test: McpTestState): string {
  if (test.running) return '正在测试…';
  if (test.error !== null) return test.error;
  if (!test.result) return '';
  if (test.result.success) return test.result.reloadRequired === true ? TEST_OK_RELOAD : TEST_OK;
  return test.result.error ?? '测试失败';
}

export const useExtensionsStore = create<ExtensionsState>()((set, get) => {
  // One change, then the list again (also after a refusal: another window or the store may
  // have changed the row meanwhile); a refusal stays shown over the listing that followed it.
  const change = async <T>(work: () => Promise<T>): Promise<Attempt<T>> => {
    set({ busy: true, error: null, reloadRequested: false });
    const out = await attempt(work);
    await get().load();
    set({ busy: false, ...(out.ok ? {} : { error: out.error }) });
    return out;
  };
  return {
    servers: [],
    loaded: false,
    busy: false,
    error: null,
    tests: {},
    editor: null,
    reloading: false,
    reloadRequested: false,
    load: async () => {
      try {
        const servers = await invoke<McpServerConfig[]>('mcp_server_list', {});
        set({ servers, loaded: true, error: null });
      } catch (e) {
        set({ error: renderError(e) });
      }
    },
    openEditor: (server) =>
      set({
        editor: {
          server,
          id: server?.id ?? '',
          specText: server ? JSON.stringify(server.spec, null, 2) : SPEC_TEMPLATE,
          error: null,
        },
      }),
    editEditor: (patch) => {
      const editor = get().editor;
      if (editor) set({ editor: { ...editor, ...patch, error: null } });
    },
    closeEditor: () => set({ editor: null }),
    saveEditor: async () => {
      const editor = get().editor;
      if (!editor || get().busy) return false;
      const parsed = parseSpecText(editor.specText);
      if ('error' in parsed) {
        set({ editor: { ...editor, error: parsed.error } });
        return false;
      }
      const out = await change(() => invoke<McpServerConfig>('mcp_server_save', { config: configToSave(editor, parsed.spec) }));
      if (get().editor !== editor) return out.ok;
      // The refusal belongs to the form, which stays open with what was typed.
      if (!out.ok) set({ editor: { ...editor, error: out.error }, error: null });
      else set({ editor: null });
      return out.ok;
    },
    setEnabled: async (id, enabled) => {
      await change(() => invoke('mcp_server_set_enabled', { server_id: id, enabled }));
    },
    rename: async (id, name) => {
      const normalized = normalizeDisplayName(name);
      if ('error' in normalized) {
        set({ error: normalized.error });
        return false;
      }
      // The native side trims again; the typed text goes as it is.
      return (await change(() => invoke('mcp_server_set_display_name', { server_id: id, display_name: name }))).ok;
    },
    remove: async (id) => {
      const out = await change(() => invoke('mcp_server_remove', { server_id: id }));
      if (out.ok) {
        const { [id]: _gone, ...tests } = get().tests;
        set({ tests });
      }
    },
    confirmPlainHttp: async (id, origin) => {
      await change(() => invoke('mcp_server_confirm_plain_http', { server_id: id, origin }));
    },
    test: async (id) => {
      const put = (state: McpTestState) => set({ tests: { ...get().tests, [id]: state } });
      put({ running: true, result: null, error: null });
      try {
        put({ running: false, result: await invoke<McpTestResult>('mcp_server_test', { server_id: id }), error: null });
      } catch (e) {
        put({ running: false, result: null, error: renderError(e) });
      }
    },
    reloadRuntime: async () => {
      if (get().reloading) return;
      set({ reloading: true, error: null, reloadRequested: false });
      let error: string | null = null;
      try {
        await invoke('extension_runtime_reload', {});
      } catch (e) {
        error = renderError(e);
      }
      // The rows' reload marks are bound to the new generation and cleared as sessions reload.
      await get().load();
      set({ reloading: false, reloadRequested: error === null, ...(error === null ? {} : { error }) });
    },
  };
});

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : null);

/**
 * One line that says what the row starts or reaches: "command args…" or the URL, for a bare
 * server, a {"mcpServers": {name: server}} wrapper or a one-entry named map; "" when the configuration
 * names neither.
 */
export function specSummary(spec: unknown): string {
  if (!isObject(spec)) return '';
  let server: unknown = spec;
  if (isObject(spec.mcpServers)) server = Object.values(spec.mcpServers)[0];
  else if (text(spec.command) === null && text(spec.url) === null) {
    const values = Object.values(spec);
    if (values.length === 1) server = values[0];
  }
  if (!isObject(server)) return '';
  const command = text(server.command);
  if (command !== null) {
    const args = Array.isArray(server.args) ? server.args.filter((a): a is string => typeof a === 'string') : [];
    return [command, ...args].join(' ');
  }
  return text(server.url) ?? '';
}
