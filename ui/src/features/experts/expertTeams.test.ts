import { describe, expect, it } from 'vitest';
import { commandsOf, flush, useFakeIpc } from '../../test-socket';
import { useExpertsStore, type ExpertProfile } from './experts';
import { bindImport, catalogKey, NO_FOLDER_CHOOSER, draftFromPreview, TEAM_TEXTS, usageNotes, useExpertTeamsStore, type TeamImportResult, type TeamPreview } from './expertTeams';

const DIGEST = 'a'.repeat(64);
const preview = (over: Partial<TeamPreview> = {}): TeamPreview => ({
  sourcePath: '/packs/review',
  digest: DIGEST,
  warnings: [],
  definition: {
    schemaVersion: 1,
    id: 'review-team',
    version: '1.0.0',
    name: '审阅团',
    description: '代码审阅',
    quickPrompts: ['审阅这个提交'],
    lead: { name: '总管', role: '分派', rules: '先读资料', skillKeys: ['plan'], resourceKeys: ['guide'], connectionKeys: ['crm'] },
    members: [{ id: 'reviewer', name: '审阅者', role: '审阅', whenToUse: '需要审阅时', rules: '', skillKeys: ['review'], resourceKeys: ['guide'], connectionKeys: [] }],
    skills: [{ key: 'plan', path: 'skills/plan/SKILL.md' }, { key: 'review', path: 'skills/review/SKILL.md' }],
    resources: [{ key: 'guide', path: 'docs/guide.md' }, { key: 'notes', path: 'Corvane-notes.md' }],
    connections: [{ key: 'crm', name: '客户库', purpose: '查客户', required: true }],
    warnings: [],
  },
  ...over,
});
const imported = (over: Partial<TeamImportResult> = {}): TeamImportResult => ({
  snapshot: { id: 'review-team', version: '1.0.0', digest: DIGEST },
  skillBindings: { plan: 'team:plan', review: 'team:review' },
  resourceBindings: { guide: '/store/docs/guide.md', notes: '/store/Corvane-notes.md' },
  warnings: [],
  ...over,
});

describe('a draft from a team preview', () => {
  it('takes the team name, the lead role and rules, the warnings under their heading, and every member', () => {
    const d = draftFromPreview(preview({ warnings: ['作者说明', '必要连接：客户库；缺失会阻止团队运行。'] }), '/p');
    expect(d.name).toBe('审阅团');
    expect(d.role).toBe('分派');
    expect(d.rules).toBe('先读资料\n\n资料包说明与限制：\n作者说明\n必要连接：客户库；缺失会阻止团队运行。');
    expect(d.skillIds).toEqual(['team:plan']);
    expect(d.team).toMatchObject({ leadName: '总管', allowMemberExecution: false, resourceKeys: ['guide'], connectionKeys: ['crm'] });
    expect((d.team as { members: { skillIds: string[] }[] }).members[0].skillIds).toEqual(['team:review']);
    expect(draftFromPreview(preview(), '/p').rules).toBe('先读资料');
  });

  it('binds at save, or names what the import lacks', () => {
    const draft = draftFromPreview(preview(), '/p');
    const ok = bindImport(draft, preview(), imported());
    expect(ok.ok && ok.profile.resourceSnapshot).toEqual({ id: 'review-team', version: '1.0.0', digest: DIGEST });
    expect(bindImport(draft, preview(), imported({ snapshot: { id: 'review-team', version: '1.0.1', digest: DIGEST } }))).toEqual({ ok: false, error: TEAM_TEXTS.mismatch });
    expect(bindImport(draft, preview(), imported({ skillBindings: { plan: 'team:plan' } }))).toEqual({ ok: false, error: '工作方法绑定缺失：team:review' });
    expect(bindImport(draft, preview(), imported({ resourceBindings: {} }))).toEqual({ ok: false, error: '工作资料绑定缺失：guide' });
  });

  it('offers as usage notes only the materials named Corvane-….md', () => {
    expect(usageNotes(preview().definition).map((n) => n.key)).toEqual(['notes']);
  });
});

describe('team import, save and restore', () => {
  const ipc = useFakeIpc(() => {
    useExpertsStore.setState(useExpertsStore.getInitialState(), true);
    useExpertTeamsStore.setState(useExpertTeamsStore.getInitialState(), true);
  });
  const sent = commandsOf(ipc);
  const ok = (result: unknown) => ({ ok: true as const, result });

  it('says why no folder chooser opens in a page without one, and is silent when the user cancels', async () => {
    let picking = useExpertTeamsStore.getState().pickFolder('选择专家团文件夹');
    await sent.answer('plugin:dialog|open', { ok: false, error: 'DIALOG_UNAVAILABLE: 当前页面无法打开系统文件对话框' });
    expect(await picking).toBeNull();
    expect(useExpertTeamsStore.getState().previewError).toBe(NO_FOLDER_CHOOSER);
    useExpertTeamsStore.setState({ previewError: null });
    picking = useExpertTeamsStore.getState().pickFolder('选择专家团文件夹');
    await sent.answer('plugin:dialog|open', ok(null));
    expect(await picking).toBeNull();
    expect(useExpertTeamsStore.getState().previewError).toBeNull();
  });

  it('saves a draft by importing what was previewed, binding it, and only then saving the profile', async () => {
    const p = preview();
    expect(useExpertsStore.getState().openTeamDraft(draftFromPreview(p, '/p'), p)).toBeNull();
    expect(useExpertsStore.getState().openTeamDraft(draftFromPreview(p, '/p'), p)).toBe(TEAM_TEXTS.busy);
    await sent.answer('expert_catalog', ok({ skills: [], mcps: [] }));
    const saving = useExpertsStore.getState().save();
    await sent.answer('expert_team_import', ok(imported()));
    expect(sent.frames('expert_team_import')[0].args).toEqual({ source_path: '/packs/review', expected_digest: DIGEST });
    const profile = (sent.frames('expert_save')[0].args as { profile: ExpertProfile }).profile;
    expect(profile.resourceSnapshot?.digest).toBe(DIGEST);
    await sent.answer('expert_save', ok({ ...profile, id: 'x' }));
    await sent.answer('expert_list', ok([]));
    expect(await saving).toBe(true);
  });

  it.each([
    ['a changed source', { ok: false as const, error: '源资料在预览后发生变化，请重新预览；当前草稿未更改' }, '源资料在预览后发生变化，请重新预览；当前草稿未更改'],
    ['another version', ok(imported({ snapshot: { id: 'review-team', version: '2', digest: DIGEST } })), TEAM_TEXTS.mismatch],
  ])('%s leaves the draft as it was and saves nothing', async (_what, reply, text) => {
    const p = preview();
    const draft = draftFromPreview(p, '/p');
    useExpertsStore.getState().openTeamDraft(draft, p);
    const saving = useExpertsStore.getState().save();
    await sent.answer('expert_team_import', reply);
    expect(await saving).toBe(false);
    expect(useExpertsStore.getState().editor?.error).toBe(text);
    expect(useExpertsStore.getState().editor?.profile).toEqual(draft);
    expect(sent.frames('expert_save')).toHaveLength(0);
  });

  it('a saved team is not saved before its catalogue opened, and its failure is shown', async () => {
    const snap = { id: 'review-team', version: '1.0.0', digest: DIGEST };
    const saved = { ...draftFromPreview(preview(), '/p'), id: 'e1', resourceSnapshot: snap };
    useExpertsStore.getState().openEditor(saved);
    expect(await useExpertsStore.getState().save()).toBe(false);
    expect(useExpertsStore.getState().editor?.error).toBe(TEAM_TEXTS.catalogPending);
    const loading = useExpertTeamsStore.getState().loadCatalog(snap);
    await sent.answer('expert_team_snapshot_catalog', { ok: false, error: '专家资料快照损坏，请显式恢复同摘要资料' });
    await loading;
    expect(useExpertTeamsStore.getState().catalogs[catalogKey(snap)]).toEqual({ status: 'failed', error: '专家资料快照损坏，请显式恢复同摘要资料' });
    expect(await useExpertsStore.getState().save()).toBe(false);
    expect(useExpertsStore.getState().editor?.error).toBe(`${TEAM_TEXTS.catalogFailed}专家资料快照损坏，请显式恢复同摘要资料`);
  });

  it('restores only the same digest, then reads the catalogue again', async () => {
    const snap = { id: 'review-team', version: '1.0.0', digest: DIGEST };
    const teams = useExpertTeamsStore.getState;
    let restoring = teams().restore(snap, '/packs/other');
    await sent.answer('expert_team_inspect', ok(preview({ digest: 'b'.repeat(64) })));
    expect(await restoring).toBe(false);
    expect(teams().restoreError).toBe(TEAM_TEXTS.restoreMismatch);
    expect(sent.frames('expert_team_import')).toHaveLength(0);
    restoring = teams().restore(snap, '/packs/review');
    await sent.answer('expert_team_inspect', ok(preview()), 1);
    await sent.answer('expert_team_import', ok(imported()));
    await sent.answer('expert_team_snapshot_catalog', ok({ definition: preview().definition, resourceBindings: imported().resourceBindings }));
    expect(await restoring).toBe(true);
    expect(teams().restoreNotice).toBe(TEAM_TEXTS.restored);
  });

  it('reads a usage note through the catalogue and the plain file read', async () => {
    const snap = { id: 'review-team', version: '1.0.0', digest: DIGEST };
    const opening = useExpertTeamsStore.getState().openNote(snap, 'notes');
    await sent.answer('expert_team_snapshot_catalog', ok({ definition: preview().definition, resourceBindings: imported().resourceBindings }));
    await sent.answer('file_read', ok('说明正文'));
    await opening;
    expect(sent.frames('file_read')[0].args).toEqual({ path: '/store/Corvane-notes.md' });
    expect(useExpertTeamsStore.getState().note).toEqual({ key: 'notes', text: '说明正文', error: null });
    const missing = useExpertTeamsStore.getState().openNote(snap, 'gone');
    await sent.answer('expert_team_snapshot_catalog', ok({ definition: preview().definition, resourceBindings: {} }));
    await missing;
    expect(useExpertTeamsStore.getState().note?.error).toBe(TEAM_TEXTS.noteMissing);
    await flush();
  });
});
