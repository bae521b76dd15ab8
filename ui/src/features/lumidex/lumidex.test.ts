import { describe, expect, it, vi } from 'vitest';
import { commandsOf, flush, useFakeIpc } from '../../test-socket';
import { conversationLabel, filterProjects, frameOrigin, OPEN_PAGE_EVENT, projectLabel, useLumidexStore, type LumidexProject } from './lumidex';

const initial = useLumidexStore.getState();
const SSO = 'http://127.0.0.1:9000/sso/?ssoToken=a.b.c&module=m&mode=desktop';

describe('lumidex addresses and labels', () => {
  it('frames only an http(s) platform address outside the reserved example domain', () => {
    const cases: [unknown, string | null][] = [
      ['https://lumidex.corp.test/', 'https://lumidex.corp.test'],
      ['http://127.0.0.1:9000/app/', 'http://127.0.0.1:9000'],
      ['HTTPS://Lumidex.Corp.Test:443/x', null], // the command's text must begin with "https://"
      ['https://prod.example/', null],
      ['https://example/', null],
      ['https://lumidex.example./', null],
      ['https://example.com/', 'https://example.com'],
      ['ftp://lumidex.corp.test/', null],
      ['lumidex.corp.test', null],
      [42, null],
    ];
    for (const [address, origin] of cases) expect(frameOrigin(address), String(address)).toBe(origin);
  });

  it('shows a project by name and code and searches both; an empty preview as (空对话)', () => {
    const projects: LumidexProject[] = [
      { projectId: '1', projectName: '支付平台', projectCode: 'PAY', status: '' },
      { projectId: '2', projectName: 'Data Hub', projectCode: 'DH', status: '' },
    ];
    expect(projectLabel(projects[0])).toBe('支付平台 (PAY)');
    expect(filterProjects(projects, 'pay').map((p) => p.projectId)).toEqual(['1']);
    expect(filterProjects(projects, ' hub ').map((p) => p.projectId)).toEqual(['2']);
    expect(filterProjects(projects, '支付').map((p) => p.projectId)).toEqual(['1']);
    expect(filterProjects(projects, '').length).toBe(2);
    expect(conversationLabel({ conversationId: 'c', initialMessagePreview: '' })).toBe('(空对话)');
    expect(conversationLabel({ conversationId: 'c', initialMessagePreview: '排查' })).toBe('排查');
  });
});

describe('lumidex store', () => {
  const ipc = useFakeIpc(() => {
    useLumidexStore.getState().stop();
    useLumidexStore.setState(initial, true);
  });
  const { frames, answer } = commandsOf(ipc);

  it('opens a tab through a fresh sign-on, titled by what it was opened for', async () => {
    const opening = useLumidexStore.getState().openTab('支付平台 (PAY)', { project_code: 'PAY' });
    await answer('lumidex_get_web_base_url', { ok: true, result: 'http://127.0.0.1:9000/' });
    await answer('lumidex_generate_sso_url', { ok: true, result: SSO });
    await opening;
    expect(frames('lumidex_generate_sso_url')[0].args).toEqual({ project_code: 'PAY', conversation_id: null });
    const [tab] = useLumidexStore.getState().tabs;
    expect(tab).toMatchObject({ title: '支付平台 (PAY)', signOnUrl: SSO, target: null });
    expect(useLumidexStore.getState().activeTab).toBe(tab.id);

    // Every tab signs on afresh.
    const second = useLumidexStore.getState().openTab('排查', { project_code: 'PAY', conversation_id: 'c-1' });
    await answer('lumidex_generate_sso_url', { ok: false, error: '未登录' });
    await second;
    expect(frames('lumidex_generate_sso_url')).toHaveLength(2);
    expect(useLumidexStore.getState().error).toBe('未登录');
    expect(useLumidexStore.getState().tabs).toHaveLength(1);
  });

  it('makes no frame without a usable platform address', async () => {
    const opening = useLumidexStore.getState().openTab('Lumidex');
    await answer('lumidex_get_web_base_url', { ok: true, result: 'https://prod.example/' });
    await opening;
    expect(useLumidexStore.getState().base).toEqual({ state: 'unconfigured' });
    expect(frames('lumidex_generate_sso_url')).toHaveLength(0);

    useLumidexStore.setState({ base: { state: 'loading' } });
    const failing = useLumidexStore.getState().loadBase();
    await answer('lumidex_get_web_base_url', { ok: false, error: 'Lumidex 配置尚未初始化' });
    await failing;
    expect(useLumidexStore.getState().base).toEqual({ state: 'unconfigured' });
  });

  it('opens the trace page the platform asks for in a tab of its own, after a fresh sign-on', async () => {
    vi.stubGlobal('location', { hash: '#/' });
    useLumidexStore.setState({ base: { state: 'configured', origin: 'http://127.0.0.1:9000' } });
    useLumidexStore.getState().start();
    ipc.socket().receive({ event: OPEN_PAGE_EVENT, payload: { href: 'http://127.0.0.1:9000/trace?run=1#s' } });
    await answer('lumidex_generate_sso_url', { ok: true, result: SSO });
    const [tab] = useLumidexStore.getState().tabs;
    expect(tab).toMatchObject({ title: '全景日志', signOnUrl: SSO, target: 'http://127.0.0.1:9000/trace?run=1#s', arrived: false });
    expect(location.hash).toBe('#/lumidex');
    useLumidexStore.getState().frameLoaded(tab.id);
    expect(useLumidexStore.getState().tabs[0].arrived).toBe(true);

    // Another origin is never framed.
    ipc.socket().receive({ event: OPEN_PAGE_EVENT, payload: { href: 'https://elsewhere.test/trace' } });
    await flush();
    expect(frames('lumidex_generate_sso_url')).toHaveLength(1);
    vi.unstubAllGlobals();
  });

  it('lists projects and a project conversations, keeping the last pick', async () => {
    const loading = useLumidexStore.getState().loadProjects();
    await answer('lumidex_get_projects', { ok: true, result: [{ projectId: 'p-1', projectName: '支付', projectCode: 'PAY', status: '' }] });
    await loading;
    expect(useLumidexStore.getState().projects).toHaveLength(1);

    const first = useLumidexStore.getState().selectProject('p-1');
    const second = useLumidexStore.getState().selectProject('p-2');
    await answer('lumidex_get_conversations', { ok: true, result: [{ conversationId: 'c-2', initialMessagePreview: '' }] }, 1);
    await answer('lumidex_get_conversations', { ok: true, result: [{ conversationId: 'c-1', initialMessagePreview: 'x' }] }, 0);
    await Promise.all([first, second]);
    expect(frames('lumidex_get_conversations').map((f) => f.args)).toEqual([{ project_id: 'p-1' }, { project_id: 'p-2' }]);
    expect(useLumidexStore.getState().selectedProject).toBe('p-2');
    expect(useLumidexStore.getState().conversations['p-2']).toEqual([{ conversationId: 'c-2', initialMessagePreview: '' }]);
    expect(useLumidexStore.getState().conversations['p-1']).toBeUndefined();

    const failing = useLumidexStore.getState().loadProjects();
    await answer('lumidex_get_projects', { ok: false, error: '响应中无 projects 字段: {}' });
    await failing;
    expect(useLumidexStore.getState().projectsError).toBe('响应中无 projects 字段: {}');
  });

  it('reads and sets the capability server project id, showing the refusal as sent', async () => {
    const status = { tokenConfigured: true, projectId: '', endpointUrl: 'http://127.0.0.1:9000/mcp', environment: 'production' };
    const loading = useLumidexStore.getState().loadMcp();
    await answer('lumidex_mcp_config_get', { ok: true, result: status });
    await loading;
    expect(useLumidexStore.getState().mcp).toEqual(status);

    const refused = useLumidexStore.getState().saveProjectId('  ');
    await answer('lumidex_mcp_project_set', { ok: false, error: 'X-Project-Id 不能为空' });
    expect(await refused).toBe(false);
    expect(useLumidexStore.getState().mcpError).toBe('X-Project-Id 不能为空');

    const saved = useLumidexStore.getState().saveProjectId('p-9');
    await answer('lumidex_mcp_project_set', { ok: true, result: { ...status, projectId: 'p-9' } });
    expect(await saved).toBe(true);
    expect(frames('lumidex_mcp_project_set')[1].args).toEqual({ project_id: 'p-9' });
    expect(useLumidexStore.getState().mcp?.projectId).toBe('p-9');
    expect(useLumidexStore.getState().mcpError).toBeNull();
  });
});
