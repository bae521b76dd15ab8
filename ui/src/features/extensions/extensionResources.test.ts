import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, useFakeIpc, type Reply } from '../../test-socket';
import {
  MAX_UPLOAD_BYTES,
  RELOAD_POLL_MS,
  SEARCH_DELAY_MS,
  installCommand,
  resourceOn,
  shownSkills,
  sortResources,
  useExtensionResourcesStore,
  type ExtensionResource,
  type RuntimeReloadStatus,
} from './extensionResources';
import { resource, unloaded } from './extensionResourcesFixture';

const initial = useExtensionResourcesStore.getState();
const reloadOf = (status: RuntimeReloadStatus['status'], desired = 1, applied = 1): RuntimeReloadStatus => ({
  desiredGeneration: desired,
  appliedGeneration: applied,
  status,
  lastError: null,
});

const view = (resources: ExtensionResource[], over: object = {}) => ({
  resources,
  mcpServers: [],
  loadErrors: [],
  runtimeReload: reloadOf('applied'),
  ...over,
});

describe('resource listing rules', () => {
  it('orders skills before plugins, by name with ASCII case ignored, then by id', () => {
    const list = [
      resource('p1', { kind: 'plugin', name: 'alpha' }),
      resource('s-beta', { name: 'Beta' }),
      resource('s-alpha-2', { name: 'alpha' }),
      resource('s-alpha-1', { name: 'ALPHA' }),
      // Only A-Z fold: "É" sorts by its own code, after every ASCII letter.
      resource('s-e', { name: 'Éclair' }),
      resource('s-z', { name: 'zeta' }),
    ];
    expect(sortResources(list).map((r) => r.id)).toEqual(['s-alpha-1', 's-alpha-2', 's-beta', 's-z', 's-e', 'p1']);
  });

  it.each([
    ['enabled', {}, undefined, true],
    ['disabled', {}, true, false],
    ['reloadRequired', {}, false, false],
    ['reloadRequired', {}, true, true],
    ['reloadRequired', { state: 'reloadRequired' }, undefined, true],
    ['invalid', { state: 'unloaded' }, undefined, false],
    ['failed', { state: 'failed' }, undefined, true],
  ] as const)('a %s row with runtime %j and the last switch %s shows the switch on: %s', (status, runtime, intent, on) => {
    const r = resource('x', { status, runtime: { ...unloaded, ...runtime } });
    expect(resourceOn(r, intent === undefined ? {} : { x: intent })).toBe(on);
  });

  it.each([
    ['skill', '/tmp/pkg', 'skill_upload'],
    ['skill', '/tmp/pkg.ZIP', 'skill_install_archive'],
    ['skill', '/tmp/pkg.tar.gz', 'skill_install_archive'],
    ['skill', '/tmp/pkg.gz', 'skill_upload'],
    ['plugin', '/tmp/pkg.tgz', 'plugin_install_archive'],
    ['plugin', '/tmp/zip', 'plugin_install_directory'],
  ] as const)('a %s from %s installs with %s, the path sent as typed', (kind, path, cmd) => {
    expect(installCommand(kind, path)).toEqual({ cmd, args: { path } });
  });
});

describe('extension resources store', () => {
  const ipc = useFakeIpc(() => useExtensionResourcesStore.setState(initial, true));
  let stopWatch: (() => void) | null = null;
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
  afterEach(() => {
    stopWatch?.();
    stopWatch = null;
    vi.useRealTimers();
  });
  const st = () => useExtensionResourcesStore.getState();
  // Frame ids start again with each test's socket.
  const answered = new Set<number>();
  beforeEach(() => answered.clear());
  const frames = (cmd: string) => ipc.socket().frames().filter((f) => f.cmd === cmd);
  /** Answers the oldest unanswered call of the command; fails when there is none. */
  const reply = async (cmd: string, r: Reply) => {
    await flush();
    const f = frames(cmd).find((x) => !answered.has(x.id));
    if (!f) throw new Error(`no ${cmd} call waits; sent: ${ipc.socket().frames().map((x) => x.cmd).join(', ')}`);
    answered.add(f.id);
    ipc.socket().receive({ id: f.id, ...r });
    await flush();
    return f;
  };
  const ok = (cmd: string, result: unknown) => reply(cmd, { ok: true, result });

  it('lists skills and plugins sorted, without MCP rows, with the load error and the reload status', async () => {
    const done = st().load();
    await ok(
      'extension_state',
      view([resource('zz', { kind: 'plugin', name: 'Zed' }), resource('m', { kind: 'mcpServer' }), resource('b', { name: 'beta' }), resource('a', { name: 'Alpha' })], {
        loadErrors: ['资源刷新失败，当前显示已注册资源；下次读取将重试。'],
        runtimeReload: reloadOf('degraded', 3, 2),
      }),
    );
    await done;
    expect(st().resources.map((r) => r.id)).toEqual(['a', 'b', 'zz']);
    expect(st()).toMatchObject({ loaded: true, loadErrors: ['资源刷新失败，当前显示已注册资源；下次读取将重试。'], reload: reloadOf('degraded', 3, 2) });
  });

  it('reads the state again every second while a watched reload is pending or reloading, and stops once it settles or nobody watches', async () => {
    stopWatch = st().watch();
    void st().load();
    await ok('extension_state', view([], { runtimeReload: reloadOf('pending', 2, 1) }));
    vi.advanceTimersByTime(RELOAD_POLL_MS - 1);
    await flush();
    expect(frames('extension_state')).toHaveLength(1);
    vi.advanceTimersByTime(1);
    await ok('extension_state', view([], { runtimeReload: reloadOf('reloading', 2, 1) }));
    vi.advanceTimersByTime(RELOAD_POLL_MS);
    await ok('extension_state', view([], { runtimeReload: reloadOf('applied', 2, 2) }));
    vi.advanceTimersByTime(RELOAD_POLL_MS * 5);
    await flush();
    expect(frames('extension_state')).toHaveLength(3);
    expect(st().reload).toEqual(reloadOf('applied', 2, 2));

    // Pending again, but the center was closed meanwhile: no more reads.
    void st().load();
    await ok('extension_state', view([], { runtimeReload: reloadOf('pending', 3, 2) }));
    stopWatch();
    stopWatch = null;
    vi.advanceTimersByTime(RELOAD_POLL_MS * 5);
    await flush();
    expect(frames('extension_state')).toHaveLength(4);
  });

  it('searches the trimmed text 250 ms after the last keystroke; only the latest answer shows; empty text reads the state instead', async () => {
    st().setQuery('p');
    vi.advanceTimersByTime(SEARCH_DELAY_MS - 1);
    st().setQuery(' pdf ');
    vi.advanceTimersByTime(SEARCH_DELAY_MS - 1);
    await flush();
    expect(frames('skill_search')).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await flush();
    expect(frames('skill_search').map((f) => f.args)).toEqual([{ request: { query: 'pdf' } }]);
    st().setQuery(' pdf-t');
    vi.advanceTimersByTime(SEARCH_DELAY_MS);
    await flush();
    await ok('skill_search', [resource('pdf-b'), resource('pdf-a')]);
    await ok('skill_search', [resource('pdf-tools', { name: 'PDF Tools' })]);
    expect(shownSkills(st()).map((r) => r.id)).toEqual(['pdf-tools']);
    // The older search answered first and was replaced; an older one answering last is dropped.
    st().setQuery('x');
    vi.advanceTimersByTime(SEARCH_DELAY_MS);
    st().setQuery('xy');
    vi.advanceTimersByTime(SEARCH_DELAY_MS);
    await flush();
    const [older, newer] = frames('skill_search').slice(2);
    ipc.socket().receive({ id: newer.id, ok: true, result: [resource('xy')] });
    ipc.socket().receive({ id: older.id, ok: true, result: [resource('x-only')] });
    answered.add(older.id).add(newer.id);
    await flush();
    expect(shownSkills(st()).map((r) => r.id)).toEqual(['xy']);
    // A later listing (a reload's progress) updates the found rows in place, adding none.
    void st().load();
    await ok('extension_state', view([resource('xy', { status: 'disabled' }), resource('other')]));
    expect(shownSkills(st()).map((r) => [r.id, r.status])).toEqual([['xy', 'disabled']]);

    st().setQuery('   ');
    vi.advanceTimersByTime(SEARCH_DELAY_MS);
    await ok('extension_state', view([resource('all-1'), resource('p', { kind: 'plugin' })]));
    expect(st().found).toBeNull();
    expect(shownSkills(st()).map((r) => r.id)).toEqual(['all-1']);
    expect(frames('skill_search')).toHaveLength(4);
  });

  it('switches a skill or a plugin with its own command, reads the state again, and keeps the switch shown while a reload hides it', async () => {
    const skill = resource('pdf');
    let done = st().setEnabled(skill, false);
    const sent = await ok('skill_set_enabled', { ...skill, status: 'reloadRequired', runtime: { ...unloaded, state: 'reloadRequired', reloadRequired: true } });
    expect(sent.args).toEqual({ skill_id: 'pdf', enabled: false });
    expect(st().busy).toBe(true);
    await ok('extension_state', view([{ ...skill, status: 'reloadRequired' }], { runtimeReload: reloadOf('pending', 2, 1) }));
    await done;
    expect(st().busy).toBe(false);
    expect(resourceOn(st().resources[0], st().intents)).toBe(false);
    // The reload finished: the listing tells again, the remembered switch is dropped.
    void st().load();
    await ok('extension_state', view([{ ...skill, status: 'disabled' }]));
    expect(st().intents).toEqual({});

    // A revocation: the answer says the sessions must reload, the row read after it does not.
    stopWatch = st().watch();
    done = st().setEnabled({ ...skill, status: 'disabled' }, true);
    await ok('skill_set_enabled', { ...skill, runtime: { ...unloaded, state: 'reloadRequired', reloadRequired: true } });
    await ok('extension_state', view([{ ...skill, status: 'enabled' }]));
    await done;
    const shown = () => shownSkills(st()).map((r) => [r.status, r.runtime.state, resourceOn(r, st().intents)]);
    expect(shown()).toEqual([['reloadRequired', 'reloadRequired', true]]);
    // Read once more a second later; with no reload on its way the mark goes.
    vi.advanceTimersByTime(RELOAD_POLL_MS);
    await ok('extension_state', view([{ ...skill, status: 'enabled', runtime: { ...unloaded, state: 'active' } }]));
    expect(shown()).toEqual([['enabled', 'active', true]]);
    vi.advanceTimersByTime(RELOAD_POLL_MS * 3);
    await flush();
    expect(frames('extension_state')).toHaveLength(4);

    const plugin = resource('helper', { kind: 'plugin' });
    done = st().setEnabled(plugin, true);
    expect((await reply('plugin_set_enabled', { ok: false, error: 'Resource is not a plugin: helper' })).args).toEqual({ plugin_id: 'helper', enabled: true });
    await ok('extension_state', view([plugin]));
    await done;
    expect(st()).toMatchObject({ error: 'Resource is not a plugin: helper', intents: {} });
  });

  it('uninstalls by kind and shows a refusal over the listing that follows it; a search in place runs again', async () => {
    st().setQuery('pdf');
    vi.advanceTimersByTime(SEARCH_DELAY_MS);
    await ok('skill_search', [resource('pdf')]);
    const refusal = 'RESOURCE_EXTERNAL_SOURCE: 该资源目录不由 Corvane 管理，已停用，请自行删除源目录';
    let done = st().uninstall(resource('pdf'));
    expect((await reply('skill_uninstall', { ok: false, error: refusal })).args).toEqual({ skill_id: 'pdf' });
    await ok('extension_state', view([resource('pdf', { status: 'disabled' })]));
    await ok('skill_search', [resource('pdf', { status: 'disabled' })]);
    await done;
    expect(st()).toMatchObject({ error: refusal, notice: null, busy: false });
    expect(shownSkills(st())[0].status).toBe('disabled');

    done = st().uninstall(resource('helper', { kind: 'plugin', name: '助手' }));
    expect((await ok('plugin_uninstall', null)).args).toEqual({ plugin_id: 'helper' });
    await ok('extension_state', view([]));
    await ok('skill_search', []);
    await done;
    expect(st()).toMatchObject({ error: null, notice: '已卸载插件 助手' });
  });

  it('installs from a folder or an archive, names what was installed, and shows the installation\'s refusal', async () => {
    let done = st().install('skill', '/src/pdf');
    await ok('skill_upload', resource('pdf', { name: 'PDF 工具' }));
    await ok('extension_state', view([resource('pdf', { name: 'PDF 工具' })]));
    expect(await done).toBe(true);
    expect(st().notice).toBe('已安装 Skill PDF 工具');

    done = st().install('plugin', '/src/helper.tgz');
    await ok('plugin_install_archive', { manifest: { id: 'helper', name: 'Helper', version: '1.0.0' }, format: 'tarGz', packageRootSummary: 'pkg', targetPathSummary: 'plugins/helper' });
    await ok('extension_state', view([]));
    expect(await done).toBe(true);
    expect(st().notice).toBe('已安装插件 Helper（plugins/helper）');

    done = st().install('plugin', '/src/helper');
    await ok('plugin_install_directory', { id: 'helper', name: 'Helper', version: '1.0.1' });
    await ok('extension_state', view([]));
    expect(await done).toBe(true);
    expect(st().notice).toBe('已安装插件 Helper');

    done = st().install('skill', '/src/two.zip');
    await reply('skill_install_archive', { ok: false, error: 'Plugin archive contains multiple package roots' });
    await ok('extension_state', view([]));
    expect(await done).toBe(false);
    expect(st()).toMatchObject({ error: 'Plugin archive contains multiple package roots', notice: null });

    expect(await st().install('skill', '  ')).toBe(false);
    expect(ipc.socket().frames().filter((f) => f.cmd.startsWith('skill_') || f.cmd.startsWith('plugin_'))).toHaveLength(4);
  });

  it('installs what the chooser picked, and nothing when it picked nothing', async () => {
    let done = st().pickAndInstall('skill', 'folder');
    expect((await ok('plugin:dialog|open', null)).args).toEqual({ options: { directory: true, title: '选择 Skill 文件夹' } });
    await done;
    done = st().pickAndInstall('plugin', 'archive');
    const asked = await ok('plugin:dialog|open', ['/picked/helper.zip']);
    expect(asked.args).toMatchObject({ options: { filters: [{ extensions: ['zip', 'tar.gz', 'tgz'] }] } });
    expect((await ok('plugin_install_archive', { manifest: { id: 'h', name: 'H', version: '1' }, format: 'zip', packageRootSummary: '.', targetPathSummary: 'plugins/h' })).args).toEqual({
      path: '/picked/helper.zip',
    });
    await ok('extension_state', view([]));
    await done;
    expect(ipc.socket().frames().map((f) => f.cmd)).toEqual(['plugin:dialog|open', 'plugin:dialog|open', 'plugin_install_archive', 'extension_state']);
  });

  it('without a chooser in the page offers the way that works there, and installs a picked file from its bytes', async () => {
    const unavailable = { ok: false as const, error: 'DIALOG_UNAVAILABLE: 当前页面无法打开系统文件对话框' };
    let done = st().pickAndInstall('skill', 'folder');
    await reply('plugin:dialog|open', unavailable);
    await done;
    expect(st().noChooser).toBe('folder');
    expect(st().error).toBeNull();
    done = st().pickAndInstall('plugin', 'archive');
    await reply('plugin:dialog|open', unavailable);
    await done;
    expect(st().noChooser).toBe('archive');

    const bytes = new Uint8Array([0x50, 0x4b, 0x05, 0x06, 0xff]);
    const installed = st().installFile('plugin', new File([bytes], 'Helper.zip'));
    const sent = await ok('plugin_install_archive', { manifest: { id: 'h', name: 'H', version: '1' }, format: 'zip', packageRootSummary: '.', targetPathSummary: 'plugins/h' });
    expect(sent.args).toEqual({ file_name: 'Helper.zip', data: 'UEsFBv8=' });
    await ok('extension_state', view([]));
    expect(await installed).toBe(true);
    expect(st().notice).toBe('已安装插件 H（plugins/h）');
    expect(st().noChooser).toBeNull();

    // Above the native side's cap nothing is sent.
    const big = new File([new Uint8Array(MAX_UPLOAD_BYTES + 1)], 'big.zip');
    expect(await st().installFile('skill', big)).toBe(false);
    expect(st().error).toBe('压缩包超过 16 MiB，请改用路径安装');
    expect(frames('skill_install_archive')).toHaveLength(0);
  });
});
