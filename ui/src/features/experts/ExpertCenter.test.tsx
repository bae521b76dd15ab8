// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { useTestRoot } from '../../test-root';
import { commandsOf, flush, useFakeIpc, type Reply } from '../../test-socket';
import { blankProfile, useExpertsStore, type ExpertProfile } from './experts';
import { useProjectsStore } from '../../store/projects';
import { useEndpointsStore } from '../../store/endpoints';
import { useSessionsStore } from '../../store/sessions';
import { ExpertCenterView } from './ExpertCenter';
import { useExpertTeamsStore } from './expertTeams';

const experts0 = useExpertsStore.getState();
const projects0 = useProjectsStore.getState();
const endpoints0 = useEndpointsStore.getState();
const sessions0 = useSessionsStore.getState();
const P = '/home/u/app';
const project = { path: P, name: 'app', lastOpenedAt: '2026-01-01T00:00:00Z', metadata: null, pinned: false, pinnedAt: null };
const model = (id: string) => ({ id, name: id, contextWindow: 200000, isActive: true, source: 'manual', supportsImages: false, routingRole: 'balanced', supports1m: false });
const endpoint = { id: 'e1', name: '本地', url: 'http://127.0.0.1:1', protocol: 'anthropic', status: 'connected', latency: null, models: [model('m1')], defaultModel: '', defaultSubagentModel: '' };
const expert = (id: string, over: Partial<ExpertProfile> = {}): ExpertProfile => ({ ...blankProfile(''), id, name: `专家${id}`, role: '审阅', ...over });
const catalog = {
  skills: [
    { id: 'sk-review', name: 'review', description: 'Reviews code' },
    { id: 'project:.claude/skills/local', name: 'local', description: '项目 Skill · 本项目的检查' },
  ],
  mcps: [{ id: 'files', name: '文件服务（files）', description: '' }],
};

describe('the expert centre', () => {
  const ipc = useFakeIpc(() => {
    useExpertsStore.setState(experts0, true);
    useProjectsStore.setState(projects0, true);
    useEndpointsStore.setState(endpoints0, true);
    useSessionsStore.setState(sessions0, true);
    useExpertTeamsStore.setState(useExpertTeamsStore.getInitialState(), true);
    useEndpointsStore.setState({ loaded: true, endpoints: [endpoint] });
    location.hash = '#/experts';
  });
  const t = useTestRoot();
  const sent = commandsOf(ipc);
  const q = <E extends HTMLElement = HTMLElement>(id: string) => t.host.querySelector<E>(`[data-testid="${id}"]`);
  const all = (id: string) => [...t.host.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];
  const answer = (cmd: string, reply: Reply) =>
    act(async () => {
      await sent.answer(cmd, reply);
      await flush();
    });
  const click = (el: HTMLElement | null | undefined) => act(() => el!.click());
  const fill = (id: string, value: string) =>
    act(() => {
      const el = q<HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement>(id)!;
      const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
      el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
    });
  const pick = (picker: string, id: string) => click(t.host.querySelector<HTMLInputElement>(`[data-testid="${picker}"] [data-id="${id}"] input`));
  const opened = async (list: ExpertProfile[]) => {
    t.render(<ExpertCenterView />);
    await answer('project_list', { ok: true, result: [project] });
    await answer('expert_list', { ok: true, result: list });
  };

  it('lists the most recent project\'s experts with the global ones, in the order the native side keeps them', async () => {
    await opened([expert('b', { projectPath: P, group: '后端' }), expert('a'), expert('c', { group: '后端' })]);
    expect(sent.frames('expert_list')[0].args).toEqual({ project_path: P });
    expect(all('expert-row').map((r) => r.dataset.id)).toEqual(['b', 'c', 'a']);
    expect(all('expert-row').map((r) => r.querySelector('.chip')?.textContent)).toEqual(['项目专属', '全局', '全局']);
    // Only the global ones when no project is chosen, and then no session can be started.
    fill('expert-project-select', '');
    await answer('expert_list', { ok: true, result: [expert('a')] });
    expect(sent.frames('expert_list')[1].args).toEqual({ project_path: '' });
    expect(all('expert-row').map((r) => r.dataset.id)).toEqual(['a']);
    expect(q('expert-start-session')).toBeNull();
  });

  it('creates an expert from the catalogue\'s skills, servers, built-in tools and a model, and shows a refusal as it came', async () => {
    await opened([]);
    expect(q('expert-empty')?.textContent).toBe('这个项目还没有可用的专家');
    click(q('expert-new'));
    // A new expert starts as the listed project's own, offered the project's skills too.
    expect(q<HTMLSelectElement>('expert-scope')?.value).toBe(P);
    await answer('expert_catalog', { ok: true, result: catalog });
    expect(sent.frames('expert_catalog')[0].args).toEqual({ project_path: P });
    const skillRows = [...t.host.querySelectorAll<HTMLElement>('[data-testid="expert-skills"] [data-testid="expert-pick"]')];
    expect(skillRows.map((r) => r.textContent)).toEqual(['reviewReviews code', 'local项目 Skill · 本项目的检查']);
    expect(t.host.querySelector('[data-testid="expert-mcps"] [data-testid="expert-pick"]')?.textContent).toBe('文件服务（files）');
    fill('expert-name', '审阅员');
    fill('expert-group', ' 后端 ');
    fill('expert-role', '你是代码审阅员');
    fill('expert-rules', 'Expert rule: R1');
    // Picked in this order: the profile keeps it.
    pick('expert-skills', 'project:.claude/skills/local');
    pick('expert-skills', 'sk-review');
    pick('expert-mcps', 'files');
    pick('expert-tools', 'CronList');
    fill('expert-model', 'e1\nm1');
    click(q('expert-save'));
    await flush();
    const profile = {
      id: '',
      projectPath: P,
      name: '审阅员',
      group: ' 后端 ',
      role: '你是代码审阅员',
      skillIds: ['project:.claude/skills/local', 'sk-review'],
      mcpIds: ['files'],
      builtinTools: ['CronList'],
      rules: 'Expert rule: R1',
      endpointId: 'e1',
      modelId: 'm1',
    };
    expect(sent.frames('expert_save')[0].args).toEqual({ profile });
    expect(q('expert-editor')?.dataset.saving).toBe('true');
    await answer('expert_save', { ok: false, error: '角色或规则内容过长' });
    expect(q('expert-save-error')?.textContent).toBe('角色或规则内容过长');
    expect(q<HTMLInputElement>('expert-name')?.value).toBe('审阅员');

    // Made global, it is offered the installed skills only; the project skill picked before
    // stays as one to take out, and the native refusal says why.
    fill('expert-scope', '');
    await answer('expert_catalog', { ok: true, result: { skills: [catalog.skills[0]], mcps: catalog.mcps } });
    expect(sent.frames('expert_catalog')[1].args).toEqual({ project_path: '' });
    expect(t.host.querySelector('[data-testid="expert-skills"] [data-id="project:.claude/skills/local"]')?.textContent).toContain('已不可用，请移除');
    click(q('expert-save'));
    await answer('expert_save', { ok: false, error: '全局专家不能引用项目 Skill，请移除项目 Skill 或改为项目专属' });
    expect(q('expert-save-error')?.textContent).toBe('全局专家不能引用项目 Skill，请移除项目 Skill 或改为项目专属');

    // The project's own again, it saves.
    fill('expert-scope', P);
    await answer('expert_catalog', { ok: true, result: catalog });
    click(q('expert-save'));
    await flush();
    expect(sent.frames('expert_save')[2].args).toEqual({ profile });
    const stored = { ...profile, id: 'x1', group: '后端' };
    await answer('expert_save', { ok: true, result: stored });
    await answer('expert_list', { ok: true, result: [stored] });
    expect(q('expert-editor')).toBeNull();
    expect(all('expert-row').map((r) => r.dataset.name)).toEqual(['审阅员']);
    expect(t.host.querySelector('.expert-group-name')?.textContent).toBe('后端');
  });

  it('editing keeps a chosen skill the catalogue no longer offers as one to take out, and an unknown model as unavailable', async () => {
    await opened([expert('a', { skillIds: ['gone', 'sk-review'], endpointId: 'e9', modelId: 'old' })]);
    click(q('expert-edit'));
    await answer('expert_catalog', { ok: true, result: catalog });
    const gone = t.host.querySelector<HTMLElement>('[data-testid="expert-skills"] [data-id="gone"]');
    expect(gone?.dataset.checked).toBe('true');
    expect(gone?.textContent).toContain('已不可用，请移除');
    expect(q<HTMLSelectElement>('expert-model')?.selectedOptions[0].textContent).toBe('已不可用：old');
    pick('expert-skills', 'gone');
    fill('expert-model', '');
    click(q('expert-save'));
    await flush();
    expect(sent.frames('expert_save')[0].args).toMatchObject({ profile: { id: 'a', skillIds: ['sk-review'], endpointId: null, modelId: null } });
  });

  it('deletes after the confirmation, and starts a session with an expert in the project listed', async () => {
    await opened([expert('a'), expert('b', { projectPath: P })]);
    click(all('expert-delete')[0]);
    expect(q('confirm-dialog')?.textContent).toContain('删除专家“专家a”？');
    click(q('confirm-ok'));
    await flush();
    expect(sent.frames('expert_delete')[0].args).toEqual({ id: 'a' });
    await answer('expert_delete', { ok: true, result: null });
    await answer('expert_list', { ok: true, result: [expert('b', { projectPath: P })] });
    expect(all('expert-row').map((r) => r.dataset.id)).toEqual(['b']);

    click(q('expert-start-session'));
    await flush();
    expect(sent.frames('session_create')[0].args).toEqual({ project_path: P, expert_id: 'b' });
    await answer('session_create', { ok: false, error: '所选 MCP 已停用或不存在：files' });
    expect(q('expert-error')?.textContent).toBe('所选 MCP 已停用或不存在：files');
    expect(location.hash).toBe('#/experts');
    click(q('expert-start-session'));
    const made = { id: 'n1', title: 'New Chat', projectPath: P, model: null, createdAt: '', updatedAt: '', pinned: false, pinnedAt: null, archivedAt: null };
    await answer('session_create', { ok: true, result: made });
    expect(location.hash).toBe('#/s/n1');
  });

  it('imports a team by its typed folder, shows the pending import, and saves through the import; a saved team shows its detail', async () => {
    const digest = 'c'.repeat(64);
    const definition = {
      schemaVersion: 1, id: 't', version: '1', name: '审阅团', description: '', quickPrompts: [],
      lead: { name: '总管', role: '分派', rules: '', skillKeys: [], resourceKeys: [], connectionKeys: [] },
      members: [{ id: 'reviewer', name: '审阅者', role: '审阅', whenToUse: '审阅时', rules: '', skillKeys: [], resourceKeys: [], connectionKeys: [] }],
      skills: [], resources: [], connections: [], warnings: [],
    };
    await opened([]);
    fill('team-import-path', '/packs/t');
    await click(q('team-import-read'));
    await answer('expert_team_inspect', { ok: true, result: { sourcePath: '/real/packs/t', digest, definition, warnings: ['作者说明'] } });
    expect(sent.frames('expert_team_inspect')[0].args).toEqual({ source_path: '/packs/t' });
    expect(q('team-pending')?.textContent).toContain('已读取资料包，尚未保存');
    expect(q('team-source')?.textContent).toBe('来源：/real/packs/t');
    expect(all('team-warning').map((w) => w.textContent)).toEqual(['作者说明']);
    expect(q<HTMLInputElement>('expert-name')!.value).toBe('审阅团');
    // A second import while this draft is open is refused.
    fill('team-import-path', '/packs/u');
    await click(q('team-import-read'));
    expect(q('team-import-error')?.textContent).toBe('请先保存或取消当前配置，再导入专家团');
    await answer('expert_catalog', { ok: true, result: catalog });
    await click(q('expert-save'));
    await answer('expert_team_import', { ok: true, result: { snapshot: { id: 't', version: '1', digest }, skillBindings: {}, resourceBindings: {}, warnings: [] } });
    const saved = (sent.frames('expert_save')[0].args as { profile: ExpertProfile }).profile;
    expect(saved.resourceSnapshot).toEqual({ id: 't', version: '1', digest });
    await answer('expert_save', { ok: true, result: { ...saved, id: 'e1' } });
    await answer('expert_list', { ok: true, result: [{ ...saved, id: 'e1' }] });
    await click(q('expert-edit'));
    expect(q('team-detail')?.textContent).toContain('正在校验受管资料与连接声明…');
    await answer('expert_team_snapshot_catalog', { ok: false, error: '专家资料快照损坏，请显式恢复同摘要资料' });
    expect(q('team-detail-error')?.textContent).toBe('无法校验受管资料，名称与内容暂无法解析。请在高级信息中恢复同摘要资料。');
    expect(q('team-snapshot')?.textContent).toBe(`t · 1 · ${digest}`);
  });
  it('edits a saved team\'s roles against its catalogue: members\' work methods, skills, optional connections, authorised servers, materials and connection needs, and the lead\'s', async () => {
    const snapshot = { id: 't', version: '1', digest: 'd'.repeat(64) };
    const definition = {
      schemaVersion: 1, id: 't', version: '1', name: '审阅团', description: '', quickPrompts: [],
      lead: { name: '总管', role: '分派', rules: '', skillKeys: [], resourceKeys: [], connectionKeys: ['crm'] },
      members: [{ id: 'reviewer', name: '审阅者', role: '审阅', whenToUse: '审阅时', rules: '', skillKeys: ['review'], resourceKeys: ['guide'], connectionKeys: ['crm'] }],
      skills: [{ key: 'review', path: 'skills/review/SKILL.md' }],
      resources: [{ key: 'guide', path: 'docs/guide.md', name: '指南' }, { key: 'faq', path: 'docs/faq.md' }],
      connections: [{ key: 'crm', name: '客户库', purpose: '查客户', required: false }, { key: 'wiki', name: '知识库', purpose: '查资料', required: true }],
      warnings: [],
    };
    const member = { id: 'reviewer', name: '审阅者', role: '审阅', whenToUse: '审阅时', rules: '', skillIds: ['team:review'], mcpIds: [], resourceKeys: ['guide'] };
    const team = { allowMemberExecution: false, leadName: '总管', description: '', quickPrompts: [], members: [member], resourceKeys: [], connectionMappings: {} };
    await opened([expert('e1', { projectPath: P, skillIds: ['team:review'], team, resourceSnapshot: snapshot })]);
    click(q('expert-edit'));
    await answer('expert_catalog', { ok: true, result: catalog });
    // Until the catalogue is verified the roles are shown, not edited, and the lead's work method is not flagged as gone.
    expect(q('team-member-edit')).toBeNull();
    expect(t.host.querySelector('[data-testid="expert-skills"] [data-id="team:review"]')).toBeNull();
    await answer('expert_team_snapshot_catalog', { ok: true, result: { definition, resourceBindings: { guide: '/s/docs/guide.md', faq: '/s/docs/faq.md' } } });
    expect(t.host.querySelector('[data-testid="expert-skills"] [data-id="team:review"]')?.getAttribute('data-checked')).toBe('true');
    const memberPick = (picker: string, id: string) =>
      click(t.host.querySelector<HTMLInputElement>(`[data-testid="team-member-edit"] [data-testid="${picker}"] [data-id="${id}"] input`));
    const rows = (picker: string) =>
      [...t.host.querySelectorAll<HTMLElement>(`[data-testid="team-member-edit"] [data-testid="${picker}"] [data-testid="expert-pick"]`)].map((r) => `${r.dataset.id}:${r.dataset.checked}`);
    // The work methods first, then the catalogue's skills; materials and connections from the package.
    expect(rows('team-member-skills')).toEqual(['team:review:true', 'sk-review:false', 'project:.claude/skills/local:false']);
    expect(rows('team-member-resources')).toEqual(['guide:true', 'faq:false']);
    // Without its own list the member takes the package's connections.
    expect(rows('team-member-connections')).toEqual(['crm:true', 'wiki:false']);
    expect(t.host.querySelector('[data-testid="team-member-authorized"]')?.textContent).toContain('开启“允许成员执行”后生效');
    memberPick('team-member-skills', 'sk-review');
    memberPick('team-member-skills', 'team:review');
    memberPick('team-member-mcps', 'files');
    memberPick('team-member-resources', 'faq');
    memberPick('team-member-connections', 'wiki');
    click(q('team-allow-execution')!.querySelector('input'));
    expect(t.host.querySelector('[data-testid="team-member-authorized"]')?.textContent).toContain('授权只给此成员');
    memberPick('team-member-authorized', 'files');
    click(t.host.querySelector<HTMLInputElement>('[data-testid="team-lead-edit"] [data-testid="team-lead-resources"] [data-id="guide"] input'));
    click(t.host.querySelector<HTMLInputElement>('[data-testid="team-lead-edit"] [data-testid="team-lead-connections"] [data-id="crm"] input'));
    click(q('expert-save'));
    await flush();
    const saved = (sent.frames('expert_save')[0].args as { profile: ExpertProfile }).profile;
    expect(saved.team).toEqual({
      ...team,
      allowMemberExecution: true,
      resourceKeys: ['guide'],
      connectionKeys: [],
      members: [{ ...member, skillIds: ['sk-review'], mcpIds: ['files'], resourceKeys: ['guide', 'faq'], connectionKeys: ['crm', 'wiki'], authorizedMcpIds: ['files'] }],
    });
    expect(saved.skillIds).toEqual(['team:review']);
  });
});
