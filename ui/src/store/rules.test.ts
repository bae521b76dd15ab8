import { describe, expect, it } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { editorReloadArgs, modifiedText, scopeArgs, useRulesStore, type RuleEntry } from './rules';
import { readIncludeAgentsMd, readIncludeClaudeMd, useSettingsStore } from './settings';

const initialRules = useRulesStore.getState();
const initialSettings = useSettingsStore.getState();
const PROJECT = '/home/u/app';

function entry(name: string, scope: RuleEntry['scope'], over: Partial<RuleEntry> = {}): RuleEntry {
  const dir = scope === 'global' ? '/home/u/.claude/rules' : `${PROJECT}/.claude/rules`;
  return { name, path: `${dir}/${name}`, scope, enabled: true, exists: true, modifiedAt: '2026-03-01T08:15:02.517+00:00', ...over };
}

describe('rules store', () => {
  const ipc = useFakeIpc(() => {
    useRulesStore.setState(initialRules, true);
    useSettingsStore.setState(initialSettings, true);
  });
  const answerLast = ipc.answerLast;
  const last = () => ipc.socket().lastFrame();
  // Answers the frame sent last with `result` once it is the command `cmd`.
  const answer = async (cmd: string, result: unknown) => {
    await flush();
    expect(last().cmd).toBe(cmd);
    answerLast({ ok: true, result });
    await flush();
  };

  it('lists each scope with its own arguments; a global rule never carries a project', async () => {
    const loading = useRulesStore.getState().load('global');
    await flush();
    expect(last()).toMatchObject({ cmd: 'rules_list', args: { scope: 'global', project_path: null } });
    answerLast({ ok: true, result: [entry('a.md', 'global'), entry('gone.md', 'global', { enabled: false, exists: false, modifiedAt: null })] });
    await loading;
    expect(useRulesStore.getState().lists.global.map((r) => r.name)).toEqual(['a.md', 'gone.md']);
    expect(useRulesStore.getState().loaded.global).toBe(true);

    // No project chosen: nothing to ask.
    await useRulesStore.getState().load('project');
    expect(ipc.socket().frames()).toHaveLength(1);

    const selecting = useRulesStore.getState().selectProject(PROJECT);
    await answer('rules_list', [entry('style.md', 'project')]);
    await selecting;
    expect(ipc.socket().frames()[1].args).toEqual({ scope: 'project', project_path: PROJECT });

    const disabling = useRulesStore.getState().setEnabled('global', 'a.md', false);
    await flush();
    expect(last()).toMatchObject({ cmd: 'rules_set_enabled', args: { scope: 'global', name: 'a.md', enabled: false } });
    expect(last().args).not.toHaveProperty('project_path');
    answerLast({ ok: true, result: null });
    await answer('rules_list', [entry('a.md', 'global', { enabled: false })]);
    await disabling;
    expect(useRulesStore.getState().lists.global[0].enabled).toBe(false);
    expect(useRulesStore.getState().busy).toBeNull();

    const creating = useRulesStore.getState().create('project', ' Coding style ');
    await flush();
    expect(last()).toMatchObject({ cmd: 'rules_create', args: { scope: 'project', name: ' Coding style ', project_path: PROJECT } });
    answerLast({ ok: true, result: entry('Coding style.md', 'project') });
    await answer('rules_list', [entry('Coding style.md', 'project'), entry('style.md', 'project')]);
    expect((await creating)?.name).toBe('Coding style.md');

    const deleting = useRulesStore.getState().remove('project', 'style.md');
    await flush();
    expect(last()).toMatchObject({ cmd: 'rules_delete', args: { scope: 'project', name: 'style.md', project_path: PROJECT } });
    answerLast({ ok: true, result: null });
    await answer('rules_list', [entry('Coding style.md', 'project')]);
    await deleting;
    expect(useRulesStore.getState().lists.project.map((r) => r.name)).toEqual(['Coding style.md']);
  });

  it('shows a refusal as sent, over the listing that follows it', async () => {
    const creating = useRulesStore.getState().create('global', 'a/b');
    await flush();
    answerLast({ ok: false, error: '规则名称包含非法字符：/' });
    await answer('rules_list', []);
    expect(await creating).toBeNull();
    expect(useRulesStore.getState().errors.global).toBe('规则名称包含非法字符：/');
    expect(useRulesStore.getState().errors.project).toBeNull();

    const listing = useRulesStore.getState().load('global');
    await flush();
    answerLast({ ok: false, error: '无法解析用户主目录' });
    await listing;
    expect(useRulesStore.getState().errors.global).toBe('无法解析用户主目录');
  });

  it('drops the list of a project that was switched away from while it was read', async () => {
    const first = useRulesStore.getState().selectProject('/p/one');
    await flush();
    const second = useRulesStore.getState().selectProject('/p/two');
    await flush();
    const frames = ipc.socket().frames();
    ipc.socket().receive({ id: frames[1].id, ok: true, result: [entry('two.md', 'project')] });
    ipc.socket().receive({ id: frames[0].id, ok: true, result: [entry('one.md', 'project')] });
    await Promise.all([first, second]);
    expect(useRulesStore.getState().lists.project.map((r) => r.name)).toEqual(['two.md']);
  });

  it('asks for a reload when the editor closes after a save: with the root for a project rule, without for a global one', async () => {
    const selecting = useRulesStore.getState().selectProject(PROJECT);
    await answer('rules_list', []);
    await selecting;

    for (const [rule, args] of [
      [entry('style.md', 'project'), { project_path: PROJECT }],
      [entry('g.md', 'global'), {}],
    ] as const) {
      const opening = useRulesStore.getState().openEditor(rule);
      await answer('file_read', '# style\n');
      await opening;
      expect(useRulesStore.getState().editor).toMatchObject({ text: '# style\n', loading: false, savedOnce: false });
      useRulesStore.getState().editText('# style\n\nuse tabs\n');
      const saving = useRulesStore.getState().saveEditor();
      await flush();
      expect(last()).toEqual(expect.objectContaining({ cmd: 'file_write', args: { path: rule.path, content: '# style\n\nuse tabs\n' } }));
      answerLast({ ok: true, result: null });
      await saving;
      expect(useRulesStore.getState().editor).toMatchObject({ savedOnce: true, stored: '# style\n\nuse tabs\n' });

      const closing = useRulesStore.getState().closeEditor();
      await flush();
      expect(last()).toMatchObject({ cmd: 'rules_reload_notify' });
      expect(last().args).toEqual(args);
      answerLast({ ok: true, result: null });
      await answer('rules_list', [rule]);
      await closing;
      expect(useRulesStore.getState().editor).toBeNull();
    }
  });

  it('closes an editor without a save, or whose save failed, without a reload', async () => {
    const opening = useRulesStore.getState().openEditor(entry('g.md', 'global'));
    await answer('file_read', 'x');
    await opening;
    useRulesStore.getState().editText('y');
    const saving = useRulesStore.getState().saveEditor();
    await flush();
    answerLast({ ok: false, error: 'PATH_NOT_ALLOWED: 只能访问已打开项目或专家团队资料中的文件' });
    await saving;
    expect(useRulesStore.getState().editor).toMatchObject({
      savedOnce: false,
      text: 'y',
      error: 'PATH_NOT_ALLOWED: 只能访问已打开项目或专家团队资料中的文件',
    });
    const sent = ipc.socket().frames().length;
    await useRulesStore.getState().closeEditor();
    expect(ipc.socket().frames()).toHaveLength(sent);
    expect(useRulesStore.getState().editor).toBeNull();
  });

  it('stores an include switch as "true"/"false" and then asks every session to reload', async () => {
    for (const [key, value, field, shown] of [
      ['rules.includeClaudeMd', 'false', 'includeClaudeMd', false],
      ['rules.includeAgentsMd', 'true', 'includeAgentsMd', true],
    ] as const) {
      const saving = useSettingsStore.getState().save(key, value);
      await flush();
      expect(last()).toMatchObject({ cmd: 'settings_set', args: { key, value } });
      answerLast({ ok: true, result: null });
      await flush();
      expect(last()).toMatchObject({ cmd: 'rules_reload_notify', args: {} });
      expect(useSettingsStore.getState().saved).toBeNull();
      answerLast({ ok: true, result: null });
      await saving;
      expect(useSettingsStore.getState()).toMatchObject({ [field]: shown, saving: null, saved: key });
    }
    // A refused write changes nothing and asks for no reload.
    const before = ipc.socket().frames().length;
    const refused = useSettingsStore.getState().save('rules.includeAgentsMd', 'false');
    await flush();
    answerLast({ ok: false, error: 'SETTING_VALUE_INVALID: 设置值无效' });
    await refused;
    // The failure is reported to diagnostics; no reload is asked for.
    expect(ipc.socket().frames().slice(before).map((f) => f.cmd)).not.toContain('rules_reload_notify');
    expect(useSettingsStore.getState()).toMatchObject({ includeAgentsMd: true, error: 'SETTING_VALUE_INVALID: 设置值无效' });
  });

  it('counts the project\'s sessions that hold a conversation once a listing shows a switched-off rule', async () => {
    const selecting = useRulesStore.getState().selectProject(PROJECT);
    await answer('rules_list', [entry('style.md', 'project')]);
    await selecting;
    // Every rule on: nothing to count.
    expect(ipc.socket().frames().map((f) => f.cmd)).toEqual(['rules_list']);

    const disabling = useRulesStore.getState().setEnabled('project', 'style.md', false);
    await flush();
    answerLast({ ok: true, result: null });
    await answer('rules_list', [entry('style.md', 'project', { enabled: false })]);
    await disabling;
    await answer('session_list_paginated', { sessions: [{ id: 's1' }, { id: 's2' }, { id: 's3' }], total: 3, offset: 0, limit: 200 });
    expect(last().args).toEqual({ session_id: 's3' });
    const histories = ipc.socket().frames().filter((f) => f.cmd === 'chat_history');
    expect(histories.map((f) => f.args.session_id)).toEqual(['s1', 's2', 's3']);
    expect(ipc.socket().frames().find((f) => f.cmd === 'session_list_paginated')?.args).toEqual({ project_path: PROJECT, limit: 200, offset: 0 });
    for (const [f, messages] of [[histories[0], [{ id: 'm' }]], [histories[1], []], [histories[2], [{ id: 'a' }, { id: 'b' }]]] as const)
      ipc.socket().receive({ id: f.id, ok: true, result: messages });
    await flush();
    expect(useRulesStore.getState().historySessions).toBe(2);

    // A count that fails says nothing rather than something wrong.
    const again = useRulesStore.getState().load('project');
    await answer('rules_list', [entry('style.md', 'project', { enabled: false })]);
    await again;
    await flush();
    answerLast({ ok: false, error: 'database is locked' });
    await flush();
    expect(useRulesStore.getState().historySessions).toBeNull();
  });

  it('reads the switches with their defaults and forms the arguments and times it shows', () => {
    for (const [v, claude, agents] of [
      [undefined, true, false],
      ['false', false, false],
      ['true', true, true],
      ['False', true, false],
      ['', true, false],
      ['1', true, false],
    ] as const) {
      expect(readIncludeClaudeMd(v)).toBe(claude);
      expect(readIncludeAgentsMd(v)).toBe(agents);
    }
    expect(scopeArgs('global', PROJECT)).toEqual({ scope: 'global' });
    expect(scopeArgs('project', PROJECT)).toEqual({ scope: 'project', project_path: PROJECT });
    expect(editorReloadArgs({ entry: entry('g.md', 'global'), projectPath: PROJECT })).toEqual({});
    expect(modifiedText(null)).toBe('');
    expect(modifiedText('not a time')).toBe('');
    expect(modifiedText('2026-03-01T08:15:02.517+00:00')).toMatch(/^2026-03-0[12] \d\d:\d\d$/);
  });
});
