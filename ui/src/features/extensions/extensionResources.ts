// The extension center's skills and plugins: the registry as the extension state lists it (the
// native side refreshes it from disk on every read), the global reload status of the running
// agents, read again about once a second while a reload is still on its way, the skill search
// 250 ms after the last keystroke, and the switches, uninstalls and installs from a folder or an
// archive. After every change the state is read again, so what is shown is what the registry
// holds; only the reply to the latest read or search counts.
import { create } from 'zustand';
import { invoke, renderError, attempt, type Attempt } from '../../ipc';
import type { ExtensionRuntimeInfo, McpServerConfig } from './extensions';
import { fileDialog, type DialogOutcome } from '../../store/fileDialog';

export type ResourceKind = 'skill' | 'mcpServer' | 'plugin';
export type ResourceSource = 'builtIn' | 'local' | 'marketplace';
export type ResourceStatus = 'enabled' | 'disabled' | 'invalid' | 'updateAvailable' | 'blocked' | 'failed' | 'reloadRequired';

export interface ExtensionResource {
  id: string;
  kind: ResourceKind;
  name: string;
  version: string | null;
  description: string | null;
  tags: string[];
  source: ResourceSource;
  status: ResourceStatus;
  installedAt: string | null;
  updatedAt: string | null;
  validationErrors: string[];
  lifecycleState: string | null;
  runtime: ExtensionRuntimeInfo;
  dependencies: { kind: string; id: string; required: boolean; satisfied: boolean; message: string | null }[];
  permissions: { kind: string; scope: string; access: string; reason: string | null; granted: boolean }[];
  storagePathSummary: string | null;
}

export type ReloadPhase = 'pending' | 'reloading' | 'applied' | 'failed' | 'degraded';

export interface RuntimeReloadStatus {
  desiredGeneration: number;
  appliedGeneration: number;
  status: ReloadPhase;
  lastError: string | null;
}

export interface ExtensionStateView {
  resources: ExtensionResource[];
  mcpServers: McpServerConfig[];
  loadErrors: string[];
  runtimeReload: RuntimeReloadStatus;
}

export interface PluginManifest {
  id: string;
  name: string;
  version: string;
}

export interface ArchiveInspection {
  manifest: PluginManifest;
  format: 'zip' | 'tarGz';
  packageRootSummary: string | null;
  targetPathSummary: string;
}

export type InstallKind = 'skill' | 'plugin';

export const SEARCH_DELAY_MS = 250;
export const RELOAD_POLL_MS = 1000;

/** ASCII lower case, as the registry compares names: other letters stay as they are. */
const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
const compare = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
const KIND_ORDER: Record<ResourceKind, number> = { skill: 0, plugin: 1, mcpServer: 2 };

/** Skills before plugins, then by name with ASCII letter case ignored, then by id. */
export function sortResources(list: readonly ExtensionResource[]): ExtensionResource[] {
  return [...list].sort(
    (a, b) => KIND_ORDER[a.kind] - KIND_ORDER[b.kind] || compare(asciiLower(a.name), asciiLower(b.name)) || compare(a.id, b.id),
  );
}

/** Whether the running agents still have to pick the resource's change up. */
export function resourceNeedsReload(r: Pick<ExtensionResource, 'status' | 'runtime'>): boolean {
  return r.status === 'reloadRequired' || r.runtime.reloadRequired || r.runtime.state === 'reloadRequired';
}

/**
 * Whether the switch shows on. The listing says so only while nothing else covers it: a resource
 * waiting for a reload, or marked invalid, blocked or failed, shows the last switch made here,
 * else it counts as on unless its runtime was unloaded by a finished reload.
 */
export function resourceOn(r: Pick<ExtensionResource, 'id' | 'status' | 'runtime'>, intents: Readonly<Record<string, boolean>>): boolean {
  if (r.status === 'enabled') return true;
  if (r.status === 'disabled') return false;
  const intent = intents[r.id];
  if (intent !== undefined) return intent;
  return r.runtime.state !== 'unloaded';
}

/** A reload still on its way: the status is read again until it settles. */
export function reloadInProgress(status: RuntimeReloadStatus | null): boolean {
  return status?.status === 'pending' || status?.status === 'reloading';
}

/** Whether a picked path is an archive the install commands take; anything else is a folder. */
export function isArchivePath(path: string): boolean {
  const p = path.trim().toLowerCase();
  return p.endsWith('.zip') || p.endsWith('.tar.gz') || p.endsWith('.tgz');
}

/** The command and arguments that install from the path. */
export function installCommand(kind: InstallKind, path: string): { cmd: string; args: Record<string, unknown> } {
  const archive = isArchivePath(path);
  if (kind === 'skill') return { cmd: archive ? 'skill_install_archive' : 'skill_upload', args: { path } };
  return { cmd: archive ? 'plugin_install_archive' : 'plugin_install_directory', args: { path } };
}

export interface ExtensionResourcesState {
  resources: ExtensionResource[];
  loaded: boolean;
  loadErrors: string[];
  reload: RuntimeReloadStatus | null;
  /** The search text as typed; the search runs on its trimmed form. */
  query: string;
  /** The skills the last search answered; null while no search is shown. */
  found: ExtensionResource[] | null;
  /** A change is under way (one at a time). */
  busy: boolean;
  error: string | null;
  notice: string | null;
  /** The last switch made here per id, for rows whose status hides it. */
  intents: Record<string, boolean>;
  /**
   * The runtime of a change's answer that recorded a reload, per id: the registry row may not
   * carry it (a switched-off skill is revoked, not bound to a generation). Kept until a later
   * read finds no reload on its way.
   */
  marked: Record<string, ExtensionRuntimeInfo>;
  load: () => Promise<void>;
  setQuery: (text: string) => void;
  setEnabled: (r: ExtensionResource, enabled: boolean) => Promise<void>;
  uninstall: (r: ExtensionResource) => Promise<void>;
  install: (kind: InstallKind, path: string) => Promise<boolean>;
  /** Installs an archive the user picked in the page's file input, from its bytes. */
  installFile: (kind: InstallKind, file: Blob & { name: string }) => Promise<boolean>;
  /**
   * What the system's chooser could not pick because none opens in this page (a browser without
   * the desktop window): the panel then offers the path field or a file input instead.
   */
  noChooser: 'folder' | 'archive' | null;
  /** Asks the system's chooser for a folder or an archive, then installs what was picked. */
  pickAndInstall: (kind: InstallKind, what: 'folder' | 'archive') => Promise<void>;
  /** While watched, a reload on its way is read again; answers the function that stops watching. */
  watch: () => () => void;
}

// Latin words stand apart from the Chinese around them; "插件" needs no gap.
const TEXTS: Record<InstallKind, { installed: string; uninstalled: string; folder: string; archive: string }> = {
  skill: { installed: '已安装 Skill ', uninstalled: '已卸载 Skill ', folder: '选择 Skill 文件夹', archive: '选择 Skill 压缩包' },
  plugin: { installed: '已安装插件 ', uninstalled: '已卸载插件 ', folder: '选择插件文件夹', archive: '选择插件压缩包' },
};

/** The native side's cap on an archive sent as bytes. */
export const MAX_UPLOAD_BYTES = 16 * 1024 * 1024;

/** A file's bytes as standard base64 (in slices: one call per byte would overflow the stack). */
export async function base64Of(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export const useExtensionResourcesStore = create<ExtensionResourcesState>()((set, get) => {
  let loadSeq = 0;
  let searchSeq = 0;
  let watchers = 0;
  let searchTimer: ReturnType<typeof setTimeout> | null = null;
  let pollTimer: ReturnType<typeof setTimeout> | null = null;

  const stopPoll = () => {
    if (pollTimer !== null) clearTimeout(pollTimer);
    pollTimer = null;
  };
  const schedulePoll = () => {
    stopPoll();
    const again = reloadInProgress(get().reload) || Object.keys(get().marked).length > 0;
    if (watchers > 0 && again) pollTimer = setTimeout(() => void get().load(), RELOAD_POLL_MS);
  };
  // Called with a change's answer once the state after it was read.
  const mark = (answer: unknown) => {
    const r = answer as Partial<ExtensionResource> | null;
    if (r && typeof r.id === 'string' && r.runtime && resourceNeedsReload({ status: r.status ?? 'enabled', runtime: r.runtime })) {
      set({ marked: { ...get().marked, [r.id]: r.runtime } });
      schedulePoll();
    }
  };

  const search = async () => {
    const n = ++searchSeq;
    const query = get().query.trim();
    if (query === '') {
      set({ found: null });
      await get().load();
      return;
    }
    try {
      const found = await invoke<ExtensionResource[]>('skill_search', { request: { query } });
      if (n === searchSeq) set({ found: sortResources(found), error: null });
    } catch (e) {
      if (n === searchSeq) set({ error: renderError(e) });
    }
  };

  // One change, then the state again (also after a refusal: a refused uninstall may have
  // switched the resource off); a refusal stays shown over the listing that followed it.
  const change = async <T>(work: () => Promise<T>): Promise<Attempt<T>> => {
    set({ busy: true, error: null, notice: null });
    const out = await attempt(work);
    await get().load();
    if (get().query.trim() !== '') await search();
    set({ busy: false, ...(out.ok ? {} : { error: out.error }) });
    return out;
  };

  // Every install answers the same way, whatever it was installed from.
  const installWith = async (kind: InstallKind, cmd: string, args: Record<string, unknown>): Promise<boolean> => {
    const out = await change(() => invoke<ExtensionResource | PluginManifest | ArchiveInspection>(cmd, args));
    if (!out.ok) return false;
    const v = out.value;
    mark(v);
    const name = 'manifest' in v ? v.manifest.name : v.name;
    const where = 'targetPathSummary' in v ? `（${v.targetPathSummary}）` : '';
    set({ notice: `${TEXTS[kind].installed}${name}${where}`, noChooser: null });
    return true;
  };

  return {
    resources: [],
    loaded: false,
    loadErrors: [],
    reload: null,
    query: '',
    found: null,
    busy: false,
    error: null,
    notice: null,
    noChooser: null,
    intents: {},
    marked: {},
    load: async () => {
      const n = ++loadSeq;
      stopPoll();
      try {
        const view = await invoke<ExtensionStateView>('extension_state', {});
        if (n !== loadSeq) return;
        const resources = sortResources(view.resources.filter((r) => r.kind !== 'mcpServer'));
        const marked = reloadInProgress(view.runtimeReload) ? get().marked : {};
        // A remembered switch is dropped once the listing shows the flag again.
        const intents = Object.fromEntries(
          Object.entries(get().intents).filter(([id]) => {
            const r = resources.find((x) => x.id === id);
            return r !== undefined && ((r.status !== 'enabled' && r.status !== 'disabled') || id in marked);
          }),
        );
        set({ resources, loaded: true, loadErrors: view.loadErrors, reload: view.runtimeReload, intents, marked });
      } catch (e) {
        if (n !== loadSeq) return;
        set({ error: renderError(e) });
      }
      schedulePoll();
    },
    setQuery: (text) => {
      set({ query: text });
      if (searchTimer !== null) clearTimeout(searchTimer);
      searchTimer = setTimeout(() => {
        searchTimer = null;
        void search();
      }, SEARCH_DELAY_MS);
    },
    setEnabled: async (r, enabled) => {
      const kind = r.kind === 'plugin' ? 'plugin' : 'skill';
      const out = await change(() => invoke<ExtensionResource>(`${kind}_set_enabled`, { [`${kind}_id`]: r.id, enabled }));
      if (!out.ok) return;
      set({ intents: { ...get().intents, [r.id]: enabled } });
      mark(out.value);
    },
    uninstall: async (r) => {
      const kind = r.kind === 'plugin' ? 'plugin' : 'skill';
      const out = await change(() => invoke<null>(`${kind}_uninstall`, { [`${kind}_id`]: r.id }));
      if (out.ok) set({ notice: `${TEXTS[kind].uninstalled}${r.name}` });
    },
    install: async (kind, path) => {
      if (path.trim() === '' || get().busy) return false;
      const { cmd, args } = installCommand(kind, path);
      return installWith(kind, cmd, args);
    },
    installFile: async (kind, file) => {
      if (get().busy) return false;
      if (file.size > MAX_UPLOAD_BYTES) {
        set({ error: '压缩包超过 16 MiB，请改用路径安装', notice: null });
        return false;
      }
      const data = await base64Of(file);
      return installWith(kind, `${kind}_install_archive`, { file_name: file.name, data });
    },
    pickAndInstall: async (kind, what) => {
      const options =
        what === 'folder'
          ? { directory: true, title: TEXTS[kind].folder }
          : { title: TEXTS[kind].archive, filters: [{ name: '压缩包', extensions: ['zip', 'tar.gz', 'tgz'] }] };
      let outcome: DialogOutcome;
      try {
        outcome = await fileDialog('open', options);
      } catch (e) {
        set({ error: renderError(e), notice: null });
        return;
      }
      if (outcome.kind === 'unavailable') {
        set({ noChooser: what, notice: null, error: null });
        return;
      }
      set({ noChooser: null });
      if (outcome.kind === 'chosen') await get().install(kind, outcome.paths[0]);
    },
    watch: () => {
      watchers += 1;
      schedulePoll();
      return () => {
        watchers -= 1;
        if (watchers === 0) stopPoll();
      };
    },
  };
});

/**
 * The skills the skills tab shows: the search's answer while one is shown, each row as the
 * latest listing has it (the listing is read again while a reload is on its way), else the
 * listing's skills.
 */
export function shownSkills(state: Pick<ExtensionResourcesState, 'resources' | 'found' | 'marked'>): ExtensionResource[] {
  const rows = state.found === null ? state.resources.filter((r) => r.kind === 'skill') : latestRows(state.found, state.resources);
  return withMarks(rows, state.marked);
}

export function shownPlugins(state: Pick<ExtensionResourcesState, 'resources' | 'marked'>): ExtensionResource[] {
  return withMarks(
    state.resources.filter((r) => r.kind === 'plugin'),
    state.marked,
  );
}

function latestRows(found: readonly ExtensionResource[], resources: readonly ExtensionResource[]): ExtensionResource[] {
  const latest = new Map(resources.map((r) => [r.id, r]));
  return found.map((r) => latest.get(r.id) ?? r);
}

/** A row a change's answer marked shows that the running agents still have to reload. */
function withMarks(rows: ExtensionResource[], marked: Readonly<Record<string, ExtensionRuntimeInfo>>): ExtensionResource[] {
  return rows.map((r) => {
    const runtime = marked[r.id];
    return runtime ? { ...r, status: 'reloadRequired' as const, runtime } : r;
  });
}
