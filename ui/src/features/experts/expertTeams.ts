// Expert teams in the expert centre: a team folder previewed natively and drafted into an expert
// profile, the import that binds the draft to the managed snapshot when it is saved, and the
// catalogue, usage notes and same-digest restore of a saved team. Every native text is shown as
// it came (the team commands join a message and its causes into one text).
import { create } from 'zustand';
import { shownError } from '../../chat/errors';
import { invoke } from '../../ipc';
import { fileDialog } from '../../store/fileDialog';
import type { ExpertProfile, ExpertResourceSnapshot } from './experts';

export const NO_FOLDER_CHOOSER = '此页面无法打开系统的文件夹选择窗口，请在输入框中填写文件夹的完整路径';

export interface TeamRole {
  name: string;
  role: string;
  rules: string;
  skillKeys: string[];
  resourceKeys: string[];
  connectionKeys: string[];
}
export interface TeamMemberDefinition extends TeamRole {
  id: string;
  whenToUse: string;
}
export interface TeamAsset {
  key: string;
  path: string;
  name?: string;
}
export interface TeamConnection {
  key: string;
  name: string;
  purpose: string;
  required: boolean;
}
export interface TeamDefinition {
  allowMemberExecution?: boolean;
  schemaVersion: number;
  id: string;
  version: string;
  name: string;
  description: string;
  quickPrompts: string[];
  lead: TeamRole;
  members: TeamMemberDefinition[];
  skills: TeamAsset[];
  resources: TeamAsset[];
  connections: TeamConnection[];
  warnings: string[];
}
export interface TeamPreview {
  sourcePath: string;
  digest: string;
  definition: TeamDefinition;
  warnings: string[];
}
export interface TeamImportResult {
  snapshot: ExpertResourceSnapshot;
  skillBindings: Record<string, string>;
  resourceBindings: Record<string, string>;
  warnings: string[];
}
export interface TeamSnapshotCatalog {
  definition: TeamDefinition;
  resourceBindings: Record<string, string>;
}

/** The team part of a profile as the editor keeps it. */
export interface ExpertTeamMember {
  id: string;
  name: string;
  role: string;
  whenToUse: string;
  rules: string;
  skillIds: string[];
  mcpIds: string[];
  resourceKeys?: string[];
  connectionKeys?: string[];
  authorizedMcpIds?: string[];
}
export interface ExpertTeamConfig {
  allowMemberExecution: boolean;
  leadName: string;
  description: string;
  quickPrompts: string[];
  members: ExpertTeamMember[];
  resourceKeys?: string[];
  connectionKeys?: string[];
  connectionMappings?: Record<string, string>;
}

export const TEAM_TEXTS = {
  pickTitle: '选择包含 team.json 的专家团目录',
  restoreTitle: '选择同一摘要的原专家团资料',
  newVersionTitle: '选择更新后的专家团目录',
  busy: '请先保存或取消当前配置，再导入专家团',
  pending: '已读取资料包，尚未保存',
  pendingHint: '可调整名称、职责和工作方法；保存时仅绑定资料，不会覆盖调整。',
  mismatch: '导入结果与预览不一致，请重新预览；草稿未更改',
  skillMissing: '工作方法绑定缺失：',
  resourceMissing: '工作资料绑定缺失：',
  catalogPending: '受管资料目录尚未就绪，请等待加载或恢复同摘要资料后重新编辑',
  catalogFailed: '无法读取受管资料与连接声明，请恢复同摘要资料后重新编辑：',
  verifying: '正在校验受管资料与连接声明…',
  unverifiable: '无法校验受管资料，名称与内容暂无法解析。请在高级信息中恢复同摘要资料。',
  noteMissing: '说明不在当前受管资料中',
  noteFailed: '无法读取说明，请恢复同摘要资料：',
  noNotes: '此版本未附 Corvane 配套说明；请向资料作者索取能力边界。导入新版会先预览，已有会话不变。',
  advancedNote: '恢复只接受同摘要；新版先预览，取消不会改变当前团队或历史。',
  restoreMismatch: '不是此会话配置引用的同摘要资料。请重新选择；新版本可用“导入新版”创建草稿。',
  restored: '同摘要资料已恢复；团队配置与历史会话没有变化。',
} as const;

/** A new expert profile drafted from a preview (the lead's skills as "team:" ids, bound at save). */
export function draftFromPreview(preview: TeamPreview, projectPath: string): ExpertProfile {
  const d = preview.definition;
  const rules = preview.warnings.length > 0 ? `${d.lead.rules}\n\n资料包说明与限制：\n${preview.warnings.join('\n')}` : d.lead.rules;
  const team: ExpertTeamConfig = {
    allowMemberExecution: d.allowMemberExecution === true,
    leadName: d.lead.name,
    description: d.description,
    quickPrompts: [...d.quickPrompts],
    members: d.members.map((m) => ({
      id: m.id,
      name: m.name,
      role: m.role,
      whenToUse: m.whenToUse,
      rules: m.rules,
      skillIds: m.skillKeys.map((k) => `team:${k}`),
      mcpIds: [],
      resourceKeys: [...m.resourceKeys],
      connectionKeys: [...m.connectionKeys],
    })),
    resourceKeys: [...d.lead.resourceKeys],
    connectionKeys: [...d.lead.connectionKeys],
  };
  return {
    id: '',
    projectPath,
    name: d.name,
    role: d.lead.role,
    skillIds: d.lead.skillKeys.map((k) => `team:${k}`),
    mcpIds: [],
    builtinTools: [],
    rules,
    endpointId: null,
    modelId: null,
    team,
  };
}

export type Bound = { ok: true; profile: ExpertProfile } | { ok: false; error: string };

/** Steps two to five of saving a draft with a pending import: the profile bound to the import, or why not. */
export function bindImport(profile: ExpertProfile, preview: TeamPreview, result: TeamImportResult): Bound {
  const s = result.snapshot;
  if (s?.id !== preview.definition.id || s.version !== preview.definition.version || s.digest !== preview.digest) {
    return { ok: false, error: TEAM_TEXTS.mismatch };
  }
  const team = profile.team as ExpertTeamConfig | undefined;
  const bindSkills = (ids: string[]): string[] | string => {
    const out: string[] = [];
    for (const id of ids) {
      if (!id.startsWith('team:')) {
        out.push(id);
        continue;
      }
      const bound = result.skillBindings[id.slice(5)];
      if (bound === undefined) return `${TEAM_TEXTS.skillMissing}${id}`;
      out.push(bound);
    }
    return out;
  };
  const leadSkills = bindSkills(profile.skillIds);
  if (typeof leadSkills === 'string') return { ok: false, error: leadSkills };
  const members: ExpertTeamMember[] = [];
  for (const m of team?.members ?? []) {
    const skills = bindSkills(m.skillIds);
    if (typeof skills === 'string') return { ok: false, error: skills };
    members.push({ ...m, skillIds: skills });
  }
  for (const key of [...(team?.resourceKeys ?? []), ...(team?.members ?? []).flatMap((m) => m.resourceKeys ?? [])]) {
    if (result.resourceBindings[key] === undefined) return { ok: false, error: `${TEAM_TEXTS.resourceMissing}${key}` };
  }
  return {
    ok: true,
    profile: { ...profile, skillIds: leadSkills, team: team ? { ...team, members } : profile.team, resourceSnapshot: { ...s } },
  };
}

/** The usage notes a team carries: its materials named "Corvane-….md". */
export function usageNotes(definition: TeamDefinition): TeamAsset[] {
  return definition.resources.filter((r) => r.path.startsWith('Corvane-') && r.path.endsWith('.md'));
}

export type CatalogState = { status: 'loading' } | { status: 'ready'; catalog: TeamSnapshotCatalog } | { status: 'failed'; error: string };

export interface ExpertTeamsState {
  /** A preview under way. */
  previewing: boolean;
  previewError: string | null;
  /** Catalogues by snapshot digest. */
  catalogs: Record<string, CatalogState | undefined>;
  note: { key: string; text: string | null; error: string | null } | null;
  restoreNotice: string | null;
  restoreError: string | null;
  restoring: boolean;
  /** The folder chooser, or null when none opens here (the typed path is then the way in). */
  pickFolder: (title: string) => Promise<string | null>;
  preview: (sourcePath: string) => Promise<TeamPreview | null>;
  loadCatalog: (snapshot: ExpertResourceSnapshot) => Promise<void>;
  openNote: (snapshot: ExpertResourceSnapshot, key: string) => Promise<void>;
  restore: (snapshot: ExpertResourceSnapshot, sourcePath: string) => Promise<boolean>;
}

const snapKey = (s: ExpertResourceSnapshot) => `${s.id}/${s.version}/${s.digest}`;

export const useExpertTeamsStore = create<ExpertTeamsState>()((set, get) => ({
  previewing: false,
  previewError: null,
  catalogs: {},
  note: null,
  restoreNotice: null,
  restoreError: null,
  restoring: false,

  pickFolder: async (title) => {
    try {
      const picked = await fileDialog('open', { directory: true, title });
      // A page without the system's chooser says so: the typed path is the way in there.
      if (picked.kind === 'unavailable') set({ previewError: NO_FOLDER_CHOOSER });
      return picked.kind === 'chosen' ? (picked.paths[0] ?? null) : null;
    } catch (e) {
      set({ previewError: shownError(e) });
      return null;
    }
  },

  preview: async (sourcePath) => {
    if (get().previewing) return null;
    set({ previewing: true, previewError: null });
    try {
      const preview = await invoke<TeamPreview>('expert_team_inspect', { source_path: sourcePath });
      set({ previewing: false });
      return preview;
    } catch (e) {
      set({ previewing: false, previewError: shownError(e) });
      return null;
    }
  },

  loadCatalog: async (snapshot) => {
    const key = snapKey(snapshot);
    set({ catalogs: { ...get().catalogs, [key]: { status: 'loading' } } });
    try {
      const catalog = await invoke<TeamSnapshotCatalog>('expert_team_snapshot_catalog', { snapshot });
      set({ catalogs: { ...get().catalogs, [key]: { status: 'ready', catalog } } });
    } catch (e) {
      set({ catalogs: { ...get().catalogs, [key]: { status: 'failed', error: shownError(e) } } });
    }
  },

  openNote: async (snapshot, key) => {
    set({ note: { key, text: null, error: null } });
    try {
      const catalog = await invoke<TeamSnapshotCatalog>('expert_team_snapshot_catalog', { snapshot });
      const path = catalog.resourceBindings[key];
      if (path === undefined) {
        set({ note: { key, text: null, error: TEAM_TEXTS.noteMissing } });
        return;
      }
      const text = await invoke<string>('file_read', { path });
      set({ note: { key, text, error: null } });
    } catch (e) {
      set({ note: { key, text: null, error: `${TEAM_TEXTS.noteFailed}${shownError(e)}` } });
    }
  },

  restore: async (snapshot, sourcePath) => {
    if (get().restoring) return false;
    set({ restoring: true, restoreError: null, restoreNotice: null });
    try {
      const preview = await invoke<TeamPreview>('expert_team_inspect', { source_path: sourcePath });
      if (preview.definition.id !== snapshot.id || preview.definition.version !== snapshot.version || preview.digest !== snapshot.digest) {
        set({ restoring: false, restoreError: TEAM_TEXTS.restoreMismatch });
        return false;
      }
      await invoke<TeamImportResult>('expert_team_import', { source_path: sourcePath, expected_digest: snapshot.digest });
    } catch (e) {
      set({ restoring: false, restoreError: shownError(e) });
      return false;
    }
    await get().loadCatalog(snapshot);
    set({ restoring: false, restoreNotice: TEAM_TEXTS.restored });
    return true;
  },
}));

export const catalogKey = snapKey;
