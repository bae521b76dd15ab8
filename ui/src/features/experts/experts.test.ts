import { describe, expect, it } from 'vitest';
import { commandsOf, flush, useFakeIpc } from '../../test-socket';
import { blankProfile, groupedExperts, profileToSave, toggled, useExpertsStore, type ExpertProfile, type SessionExpertBinding } from './experts';
import { useSessionsStore } from '../../store/sessions';

const initial = useExpertsStore.getState();
const sessions0 = useSessionsStore.getState();
const P = '/home/u/app';

function expert(id: string, over: Partial<ExpertProfile> = {}): ExpertProfile {
  return { ...blankProfile(''), id, name: `专家 ${id}`, role: '审阅代码', rules: '', ...over };
}

describe('the profile the editor sends', () => {
  it('keeps the keys of the record, leaves an empty group out and carries a team untouched', () => {
    const team = { leadName: '总管', description: 'd', quickPrompts: [], members: [] };
    const sent = profileToSave({ ...expert('a', { group: '', skillIds: ['s2', 's1'] }), team, resourceSnapshot: { id: 't', version: '1', digest: 'f'.repeat(64) } });
    expect(Object.keys(sent)).toEqual(['id', 'projectPath', 'name', 'role', 'skillIds', 'mcpIds', 'builtinTools', 'rules', 'endpointId', 'modelId', 'team', 'resourceSnapshot']);
    expect(sent.skillIds).toEqual(['s2', 's1']);
    expect(sent.team).toBe(team);
    // A group is sent as typed: the native side trims it.
    expect(profileToSave(expert('a', { group: '  后端 ' })).group).toBe('  后端 ');
  });

  it('adds a picked id at the end and takes a picked one out, the rest in the user\'s order', () => {
    expect(toggled(['b', 'a'], 'c')).toEqual(['b', 'a', 'c']);
    expect(toggled(['b', 'a', 'c'], 'a')).toEqual(['b', 'c']);
  });

  it('groups the experts by their group in the order the list has them', () => {
    const list = [expert('1', { group: '后端' }), expert('2'), expert('3', { group: '后端' }), expert('4', { group: '前端' })];
    expect(groupedExperts(list).map((g) => [g.group, g.experts.map((e) => e.id)])).toEqual([
      ['后端', ['1', '3']],
      ['', ['2']],
      ['前端', ['4']],
    ]);
  });
});

describe('experts store', () => {
  const ipc = useFakeIpc(() => {
    useExpertsStore.setState(initial, true);
    useSessionsStore.setState(sessions0, true);
  });
  const sent = commandsOf(ipc);
  const ok = (result: unknown) => ({ ok: true as const, result });
  const st = useExpertsStore.getState;

  it('lists a project\'s experts with the global ones, and an answer for a project left behind is dropped', async () => {
    const first = st().selectProject(P);
    const second = st().selectProject('');
    await flush();
    expect(sent.frames('expert_list').map((f) => f.args)).toEqual([{ project_path: P }, { project_path: '' }]);
    await sent.answer('expert_list', ok([expert('g')]), 1);
    await sent.answer('expert_list', ok([expert('p', { projectPath: P }), expert('g')]), 0);
    await Promise.all([first, second]);
    expect(st().projectPath).toBe('');
    expect(st().list.map((e) => e.id)).toEqual(['g']);
  });

  it('a list the native side cannot read shows its text and no part of a list', async () => {
    useExpertsStore.setState({ projectPath: P, list: [expert('old')], loaded: true });
    const loading = st().load();
    await sent.answer('expert_list', { ok: false, error: '专家配置损坏' });
    await loading;
    expect(st().list).toEqual([]);
    expect(st().error).toBe('专家配置损坏');
  });

  it('a new expert is saved with an empty id in the scope listed, then the list is read again', async () => {
    useExpertsStore.setState({ projectPath: P, loaded: true });
    st().openEditor(null);
    await sent.answer('expert_catalog', ok({ skills: [{ id: 'sk', name: 'review', description: '' }], mcps: [] }));
    expect(sent.frames('expert_catalog')[0].args).toEqual({ project_path: P });
    st().editProfile({ name: '审阅员', skillIds: ['sk'], builtinTools: ['CronList'], endpointId: 'e1', modelId: 'm1' });
    const saving = st().save();
    await flush();
    expect(st().editor?.saving).toBe(true);
    const args = sent.frames('expert_save')[0].args as { profile: ExpertProfile };
    expect(args.profile).toEqual({
      id: '',
      projectPath: P,
      name: '审阅员',
      role: '',
      skillIds: ['sk'],
      mcpIds: [],
      builtinTools: ['CronList'],
      rules: '',
      endpointId: 'e1',
      modelId: 'm1',
    });
    await sent.answer('expert_save', ok({ ...args.profile, id: 'new-id' }));
    await sent.answer('expert_list', ok([{ ...args.profile, id: 'new-id' }]));
    expect(await saving).toBe(true);
    expect(st().editor).toBeNull();
    expect(st().list.map((e) => e.id)).toEqual(['new-id']);
  });

  // The native checks decide; their texts reach the form unchanged.
  it.each([
    '全局专家不能引用项目 Skill，请移除项目 Skill 或改为项目专属',
    '专家名称不能为空且不能超过 128 个字符',
    '不支持的专家内置工具：Bash',
    '请同时选择端点和模型',
    '所选端点或模型已不可用，请重新选择',
    '专家资料快照缺失或损坏，请恢复同摘要资料：专家资料快照标识或摘要无效',
    '专家团成员 ID 重复/无效或职责不完整：m1',
    'Skill 已停用或无效：sk',
    '无法读取所选 Skill：SKILL.md 大于 1048576 字节',
  ])('a refused save keeps the form open with what was typed and shows %s', async (text) => {
    useExpertsStore.setState({ projectPath: '', loaded: true });
    st().openEditor(expert('a'));
    st().editProfile({ name: '改过的名字' });
    const saving = st().save();
    await sent.answer('expert_save', { ok: false, error: text });
    expect(await saving).toBe(false);
    expect(st().editor).toMatchObject({ saving: false, error: text, profile: { id: 'a', name: '改过的名字' } });
    expect(sent.frames('expert_list')).toEqual([]);
    // Typing again clears the refusal.
    st().editProfile({ rules: 'x' });
    expect(st().editor?.error).toBeNull();
  });

  it('a refused delete shows its text over the list read again', async () => {
    useExpertsStore.setState({ projectPath: P, loaded: true, list: [expert('a')] });
    const removing = st().remove('a');
    await flush();
    expect(sent.frames('expert_delete')[0].args).toEqual({ id: 'a' });
    await sent.answer('expert_delete', { ok: false, error: 'database is locked' });
    await sent.answer('expert_list', ok([expert('a')]));
    expect(await removing).toBe(false);
    expect(st().error).toBe('数据库正忙，请稍后重试');
    expect(st().busy).toBe(false);
  });

  it('a session started with an expert names the project and the expert, and a refusal comes back as its text', async () => {
    const made = { id: 'n1', title: 'New Chat', projectPath: P, model: 'm1', createdAt: '', updatedAt: '', pinned: false, pinnedAt: null, archivedAt: null };
    const starting = st().startSession('a', P, '你好');
    await flush();
    expect(sent.frames('session_create')[0].args).toEqual({ project_path: P, expert_id: 'a', title: '你好' });
    await sent.answer('session_create', ok(made));
    expect(await starting).toEqual({ ok: true, value: made });
    // The project's list is read again so the new session shows there.
    expect(sent.frames('session_list_paginated')[0].args).toMatchObject({ project_path: P });

    const refused = st().startSession('a', '');
    await sent.answer('session_create', { ok: false, error: '专家会话必须选择项目' });
    expect(await refused).toEqual({ ok: false, error: '专家会话必须选择项目' });
  });
});

describe('a session\'s expert binding', () => {
  const ipc = useFakeIpc(() => useExpertsStore.setState(initial, true));
  const sent = commandsOf(ipc);
  const st = useExpertsStore.getState;
  const bound = (e: ExpertProfile | null): SessionExpertBinding => ({ expert: e, endpointId: 'e1', modelId: 'm1' });

  it('reads the binding, changes it, removes it', async () => {
    const reading = st().loadBinding('s1');
    await sent.answer('session_expert_context', { ok: true, result: bound(null) });
    await reading;
    expect(sent.frames('session_expert_context')[0].args).toEqual({ session_id: 's1' });
    expect(st().bindings.s1).toEqual(bound(null));

    const binding = st().setExpert('s1', 'a');
    await flush();
    expect(st().changing.s1).toBe(true);
    expect(sent.frames('session_set_expert')[0].args).toEqual({ session_id: 's1', expert_id: 'a' });
    await sent.answer('session_set_expert', { ok: true, result: bound(expert('a', { projectPath: P })) });
    expect(await binding).toBe(true);
    expect(st().bindings.s1?.expert?.id).toBe('a');
    expect(st().changing.s1).toBe(false);

    const removing = st().setExpert('s1', null);
    await flush();
    // Removing sends a null expert.
    expect(sent.frames('session_set_expert')[1].args).toEqual({ session_id: 's1', expert_id: null });
    await sent.answer('session_set_expert', { ok: true, result: bound(null) });
    await removing;
    expect(st().bindings.s1?.expert).toBeNull();
  });

  it.each<[string, string, string]>([
    ['an input still under way', 'RUN_INPUT_PENDING: 会话正在执行或等待恢复核对，请等待完成或核对原回合', '会话正在执行或等待恢复核对，请等待完成或核对原回合'],
    ['a project expert of another project', '专家不属于当前项目', '专家不属于当前项目'],
    ['a session moved off its project', '专家快照必须绑定当前会话项目', '专家快照必须绑定当前会话项目'],
  ])('a change refused for %s keeps the binding shown and says why', async (_name, error, shown) => {
    useExpertsStore.setState({ bindings: { s1: bound(expert('a')) } });
    const changing = st().setExpert('s1', 'b');
    await sent.answer('session_set_expert', { ok: false, error });
    expect(await changing).toBe(false);
    expect(st().bindings.s1?.expert?.id).toBe('a');
    expect(st().bindingError.s1).toBe(shown);
    expect(st().changing.s1).toBe(false);
  });

  it('a read that answers after a change began is dropped: the change\'s answer is the binding', async () => {
    const reading = st().loadBinding('s1');
    const changing = st().setExpert('s1', 'b');
    await sent.answer('session_set_expert', { ok: true, result: bound(expert('b')) });
    await sent.answer('session_expert_context', { ok: true, result: bound(null) });
    await Promise.all([reading, changing]);
    expect(st().bindings.s1?.expert?.id).toBe('b');
  });

  it('a binding that cannot be read shows its text and no expert', async () => {
    useExpertsStore.setState({ bindings: { s1: bound(expert('a')) } });
    const reading = st().loadBinding('s1');
    await sent.answer('session_expert_context', { ok: false, error: '专家会话配置损坏，请新建会话' });
    await reading;
    expect(st().bindings.s1).toBeUndefined();
    expect(st().bindingError.s1).toBe('专家会话配置损坏，请新建会话');
    // Marked unreadable (the menu offers a plain session) until a read succeeds again.
    expect(st().bindingUnreadable.s1).toBe(true);
    st().clearBindingError('s1');
    expect(st().bindingUnreadable.s1).toBe(true);
    const again = st().loadBinding('s1');
    await sent.answer('session_expert_context', { ok: true, result: bound(null) });
    await again;
    expect(st().bindingUnreadable.s1).toBeUndefined();
  });

  it('offers a project\'s experts for its sessions, read again after a save', async () => {
    const offering = st().loadOffered(P);
    await sent.answer('expert_list', { ok: true, result: [expert('a')] });
    await offering;
    expect(st().offered[P]?.map((e) => e.id)).toEqual(['a']);
    useExpertsStore.setState({ projectPath: P, loaded: true });
    st().openEditor(expert('a'));
    const saving = st().save();
    await sent.answer('expert_save', { ok: true, result: expert('a') });
    await sent.answer('expert_list', { ok: true, result: [expert('a')] });
    await saving;
    expect(st().offered[P]).toBeUndefined();
  });
});
