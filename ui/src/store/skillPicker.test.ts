import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { matchingSkills, mergeSkills, pickerScope, projectKeyOf, useSkillPickerStore, type PickerSkill, type ProjectSkill } from './skillPicker';
import { EventHub } from '../events/hub';

const initial = useSkillPickerStore.getState();
const project = (name: string, description = `${name} 的说明`): ProjectSkill => ({ name, description, relativePath: `.claude/skills/${name}/SKILL.md` });
const installed = (name: string): PickerSkill => ({ name, description: '已安装的', source: 'installed' });

describe('skill picker lists', () => {
  it('merges one entry per name, the project version first, ordered by name', () => {
    expect(mergeSkills([project('review'), project('Deploy')], [installed('REVIEW'), installed('audit')])).toEqual([
      { name: 'audit', description: '已安装的', source: 'installed' },
      { name: 'Deploy', description: 'Deploy 的说明', source: 'project' },
      { name: 'review', description: 'review 的说明', source: 'project' },
    ]);
  });

  it.each([
    ['nothing typed lists all', '', ['deploy', 'pre-review', 'review']],
    ['names that start with it first, then names that hold it, then descriptions', 're', ['review', 'pre-review', 'deploy']],
    ['letter case aside', 'REV', ['review', 'pre-review']],
    ['no match', 'zzz', []],
  ])('%s', (_name, query, want) => {
    const skills = mergeSkills([project('review'), project('pre-review'), project('deploy', '发布到 prod release')], []);
    expect(matchingSkills(skills, query).map((s) => s.name)).toEqual(want);
  });

  it.each([
    ['/home/u/p', '/home/u/p'],
    ['/home/u/p/', '/home/u/p'],
    ['/home/u/a\\b', '/home/u/a\\b'],
    ['/home/u/a\\', '/home/u/a\\'],
    ['//?/D:/Work/Demo', 'D:/Work/Demo'],
    ['//?/UNC/srv/share', '//srv/share'],
    ['/', '/'],
  ])('project key of %s', (path, want) => {
    expect(projectKeyOf(path)).toBe(want);
  });
});

describe('skill picker store', () => {
  const ipc = useFakeIpc(() => useSkillPickerStore.setState(initial, true));
  const sent = () => ipc.socket().frames().filter((f) => f.cmd === 'project_skill_list');
  const answer = (id: number, reply: object) => ipc.socket().receive({ id, ...reply });
  const states = () => ipc.socket().frames().filter((f) => f.cmd === 'extension_state');
  // Every read also asks for the extension state; these tests are about the project's part.
  const noInstalled = () => {
    for (const f of states()) answer(f.id, { ok: true, result: { resources: [], mcpServers: [], loadErrors: [], runtimeReload: null } });
  };

  it('asks without the standalone key and shows the merged list', async () => {
    const done = useSkillPickerStore.getState().load('/p');
    await flush();
    expect(sent().map((f) => f.args)).toEqual([{ project_root: '/p' }]);
    expect(useSkillPickerStore.getState().loading).toBe(true);
    answer(sent()[0].id, { ok: true, result: [project('review')] });
    noInstalled();
    await done;
    expect(useSkillPickerStore.getState()).toMatchObject({
      root: '/p',
      loading: false,
      error: null,
      skills: [{ name: 'review', description: 'review 的说明', source: 'project' }],
    });
  });

  it('merges the enabled installed skills of the extension state; switched-off, waiting and plugin rows stay out', async () => {
    const done = useSkillPickerStore.getState().load('/p');
    await flush();
    answer(sent()[0].id, { ok: true, result: [project('review')] });
    const row = (id: string, kind: string, status: string, description: string | null = `${id} 说明`) => ({ id, kind, name: id, status, description });
    answer(states()[0].id, {
      ok: true,
      result: {
        resources: [
          row('Review', 'skill', 'enabled'),
          row('pdf-tools', 'skill', 'enabled', null),
          row('off', 'skill', 'disabled'),
          row('waiting', 'skill', 'reloadRequired'),
          row('broken', 'skill', 'invalid'),
          row('helper', 'plugin', 'enabled'),
        ],
        mcpServers: [],
        loadErrors: [],
        runtimeReload: null,
      },
    });
    await done;
    expect(useSkillPickerStore.getState().skills).toEqual([
      { name: 'pdf-tools', description: '', source: 'installed' },
      { name: 'review', description: 'review 的说明', source: 'project' },
    ]);
  });

  it('a refused extension state is shown as the picker\'s error', async () => {
    const done = useSkillPickerStore.getState().load('/p');
    await flush();
    answer(sent()[0].id, { ok: true, result: [project('review')] });
    answer(states()[0].id, { ok: false, error: 'no such table: extension_resources' });
    await done;
    expect(useSkillPickerStore.getState()).toMatchObject({ skills: [], error: 'no such table: extension_resources', loading: false });
  });

  it('an older read that answers last is dropped, and another project\'s list never shows', async () => {
    const st = useSkillPickerStore.getState();
    const a = st.load('/a');
    await flush();
    const b = st.load('/b');
    await flush();
    expect(useSkillPickerStore.getState().skills).toEqual([]);
    const [older, newer] = sent();
    answer(newer.id, { ok: true, result: [project('deploy')] });
    answer(older.id, { ok: true, result: [project('review')] });
    noInstalled();
    await Promise.all([a, b]);
    expect(useSkillPickerStore.getState()).toMatchObject({ root: '/b', skills: [{ name: 'deploy' }] });
  });

  it('an expert\'s session lists only the skills the expert chose, from the expert catalogue', async () => {
    const catalogReads = () => ipc.socket().frames().filter((f) => f.cmd === 'expert_catalog');
    const catalog = {
      skills: [
        { id: 'res-1', name: 'review', description: '审阅代码' },
        { id: 'res-2', name: 'deploy', description: '发布' },
        { id: 'project:.claude/skills/notes/SKILL.md', name: 'notes', description: '项目 Skill · 记笔记' },
        { id: 'project:.claude/skills/other/SKILL.md', name: 'other', description: '项目 Skill · 其他' },
      ],
      mcps: [],
    };
    const st = useSkillPickerStore.getState();
    const chosen = ['project:.claude/skills/notes/SKILL.md', 'res-1', 'res-gone'];
    const done = st.load('/p', chosen);
    await flush();
    // Neither the project's list nor the installed ones are asked for: the expert's choice is the list.
    expect(sent()).toEqual([]);
    expect(states()).toEqual([]);
    expect(catalogReads().map((f) => f.args)).toEqual([{ project_path: '/p' }]);
    answer(catalogReads()[0].id, { ok: true, result: catalog });
    await done;
    expect(useSkillPickerStore.getState()).toMatchObject({
      root: '/p',
      scope: pickerScope('/p', chosen),
      skills: [
        { name: 'notes', description: '记笔记', source: 'project' },
        { name: 'review', description: '审阅代码', source: 'installed' },
      ],
    });
    // The same project without the expert is another list: it shows nothing of the expert's meanwhile.
    const plain = st.load('/p');
    await flush();
    expect(useSkillPickerStore.getState()).toMatchObject({ scope: '/p', skills: [], loading: true });
    answer(sent()[0].id, { ok: true, result: [project('deploy')] });
    noInstalled();
    await plain;
    expect(useSkillPickerStore.getState().skills.map((s) => s.name)).toEqual(['deploy']);
    // An expert that chose no skill offers none.
    const none = st.load('/p', []);
    await flush();
    answer(catalogReads()[1].id, { ok: true, result: catalog });
    await none;
    expect(useSkillPickerStore.getState()).toMatchObject({ scope: pickerScope('/p', []), skills: [] });
  });

  it('shows a refusal as its text', async () => {
    const done = useSkillPickerStore.getState().load('/gone');
    await flush();
    answer(sent()[0].id, { ok: false, error: '当前项目路径无效' });
    noInstalled();
    await done;
    expect(useSkillPickerStore.getState()).toMatchObject({ error: '当前项目路径无效', skills: [], loading: false });
  });

  it('reads again when the pushed event names the same project, not for another one', async () => {
    const done = useSkillPickerStore.getState().load('/work/p');
    await flush();
    answer(sent()[0].id, { ok: true, result: [] });
    noInstalled();
    await done;
    const hub = new EventHub((cb) => cb());
    hub.start(() => {});
    try {
      await flush();
      for (const payload of [{ projectKey: '/work/other' }, { projectKey: 42 }, null]) {
        ipc.socket().receive({ event: 'project-skills://changed', payload });
      }
      await flush();
      expect(sent()).toHaveLength(1);
      ipc.socket().receive({ event: 'project-skills://changed', payload: { projectKey: '/work/p/' } });
      await flush();
      expect(sent()).toHaveLength(2);
      answer(sent()[1].id, { ok: true, result: [project('review')] });
      answer(states()[1].id, { ok: true, result: { resources: [], mcpServers: [], loadErrors: [], runtimeReload: null } });
      await flush();
      expect(useSkillPickerStore.getState().skills.map((s) => s.name)).toEqual(['review']);
    } finally {
      hub.stop();
    }
  });
});
