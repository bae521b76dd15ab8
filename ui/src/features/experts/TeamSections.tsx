// The expert centre's team parts: the import of a team folder (a typed path beside the system's
// folder chooser, which opens nothing without a display), the team settings of a draft or a
// saved team (members, connection mappings, the member-execution switch), and the detail of a
// saved team (catalogue check, usage notes, advanced information with the same-digest restore).
import { useEffect, useState } from 'react';
import { type ExpertCatalog, type ExpertCatalogItem, type ExpertEditor, type ExpertProfile } from './experts';
import {
  catalogKey,
  draftFromPreview,
  TEAM_TEXTS,
  usageNotes,
  useExpertTeamsStore,
  type ExpertTeamConfig,
  type ExpertTeamMember,
  type TeamDefinition,
} from './expertTeams';
import { Picker } from './Picker';
import { ErrorText } from '../../views/ErrorText';

export interface TeamImportBarProps {
  projectPath: string;
  /** Opens the draft; the refusal text while another draft or a save is open. */
  openDraft: (profile: ExpertProfile, preview: import('./expertTeams').TeamPreview) => string | null;
  editorOpen: boolean;
}

export function TeamImportBar({ projectPath, openDraft, editorOpen }: TeamImportBarProps) {
  const teams = useExpertTeamsStore();
  const [path, setPath] = useState('');
  const [refusal, setRefusal] = useState<string | null>(null);
  const read = async (source: string) => {
    setRefusal(null);
    if (editorOpen || teams.previewing) {
      setRefusal(TEAM_TEXTS.busy);
      return;
    }
    const preview = await teams.preview(source);
    if (!preview) return;
    const refused = openDraft(draftFromPreview(preview, projectPath), preview);
    if (refused !== null) setRefusal(refused);
    else setPath('');
  };
  const error = refusal ?? teams.previewError;
  return (
    <form
      className="resource-install team-import"
      data-testid="team-import"
      onSubmit={(e) => {
        e.preventDefault();
        void read(path);
      }}
    >
      <input
        data-testid="team-import-path"
        aria-label="专家团目录"
        placeholder="包含 team.json 的专家团目录路径"
        value={path}
        onChange={(e) => setPath(e.target.value)}
      />
      <button type="submit" data-testid="team-import-read" disabled={teams.previewing || path.trim() === ''}>
        {teams.previewing ? '正在读取…' : '导入专家团'}
      </button>
      <button
        type="button"
        data-testid="team-import-pick"
        disabled={teams.previewing}
        onClick={() =>
          void teams.pickFolder(TEAM_TEXTS.pickTitle).then((picked) => {
            if (picked !== null) void read(picked);
          })
        }
      >
        选择文件夹…
      </button>
      {error !== null && (
        <p className="app-error" role="alert" data-testid="team-import-error">
          <ErrorText text={error} />
        </p>
      )}
    </form>
  );
}

/** The definition a team draft or a saved team is edited against: the pending preview's, else its verified catalogue's. */
export function useTeamDefinition(editor: ExpertEditor): TeamDefinition | null {
  const snap = editor.profile.resourceSnapshot;
  const saved = useExpertTeamsStore((s) => (snap ? s.catalogs[catalogKey(snap)] : undefined));
  if (editor.profile.team === undefined || editor.profile.team === null) return null;
  return editor.pendingImport?.definition ?? (saved?.status === 'ready' ? saved.catalog.definition : null);
}

/** A team's work methods as skill choices ("team:" + key, as they are bound at import). */
export function teamWorkMethods(definition: TeamDefinition): ExpertCatalogItem[] {
  return definition.skills.map((s) => ({ id: `team:${s.key}`, name: s.name ?? s.key, description: `工作方法 · ${s.path}` }));
}
const materialItems = (d: TeamDefinition): ExpertCatalogItem[] => d.resources.map((r) => ({ id: r.key, name: r.name ?? r.key, description: r.path }));
const connectionItems = (d: TeamDefinition): ExpertCatalogItem[] =>
  d.connections.map((c) => ({ id: c.key, name: `${c.name}（${c.required ? '必要' : '可选'}）`, description: c.purpose }));

interface RoleKeysProps {
  testId: string;
  definition: TeamDefinition;
  resourceKeys: readonly string[];
  /** Without its own list a role takes the package's; toggling starts from that list. */
  connectionKeys: readonly string[];
  disabled: boolean;
  change: (patch: { resourceKeys?: string[]; connectionKeys?: string[] }) => void;
}

/** One role's materials and declared connections, chosen from the package. */
function RoleKeys({ testId, definition, resourceKeys, connectionKeys, disabled, change }: RoleKeysProps) {
  return (
    <>
      <Picker
        testId={`${testId}-resources`}
        title="工作资料"
        offered={materialItems(definition)}
        chosen={resourceKeys}
        disabled={disabled}
        onChange={(next) => change({ resourceKeys: next })}
        empty="资料包没有工作资料"
      />
      <Picker
        testId={`${testId}-connections`}
        title="连接需求"
        offered={connectionItems(definition)}
        chosen={connectionKeys}
        disabled={disabled}
        onChange={(next) => change({ connectionKeys: next })}
        empty="资料包没有连接声明"
      />
    </>
  );
}

interface MemberEditorProps {
  member: ExpertTeamMember;
  definition: TeamDefinition;
  catalog: ExpertCatalog;
  allowExecution: boolean;
  disabled: boolean;
  change: (patch: Partial<ExpertTeamMember>) => void;
}

/** A member's work methods and skills, its optional connections, its authorised servers and its materials. */
function MemberEditor({ member, definition, catalog, allowExecution, disabled, change }: MemberEditorProps) {
  const declared = definition.members.find((d) => d.id === member.id);
  const authorized = member.authorizedMcpIds ?? [];
  return (
    <details className="team-member-edit" data-testid="team-member-edit">
      <summary>编辑成员能力</summary>
      <Picker
        testId="team-member-skills"
        title="工作方法与 Skill"
        offered={[...teamWorkMethods(definition), ...catalog.skills]}
        chosen={member.skillIds}
        disabled={disabled}
        onChange={(skillIds) => change({ skillIds })}
        empty="没有可选的工作方法或 Skill"
      />
      <Picker
        testId="team-member-mcps"
        title="可选连接"
        hint="不可用时成员仍可分析本地资料，并说明缺少的外部事实"
        offered={catalog.mcps}
        chosen={member.mcpIds}
        disabled={disabled}
        onChange={(mcpIds) => change({ mcpIds })}
        empty="没有已启用的 MCP 服务器"
      />
      <Picker
        testId="team-member-authorized"
        title="授权此成员直接使用的 MCP 服务器"
        hint={allowExecution ? '授权只给此成员，不会自动授予其他角色' : '开启“允许成员执行”后生效；关闭时由总管访问连接'}
        offered={catalog.mcps}
        chosen={authorized}
        disabled={disabled}
        onChange={(authorizedMcpIds) => change({ authorizedMcpIds })}
        empty="没有已启用的 MCP 服务器"
      />
      <RoleKeys
        testId="team-member"
        definition={definition}
        resourceKeys={member.resourceKeys ?? []}
        connectionKeys={member.connectionKeys ?? declared?.connectionKeys ?? []}
        disabled={disabled}
        change={change}
      />
    </details>
  );
}

export interface TeamSettingsProps {
  editor: ExpertEditor;
  catalog: ExpertCatalog | null;
  /** From useTeamDefinition; null while the saved team's catalogue is not verified. */
  definition: TeamDefinition | null;
  edit: (patch: Partial<ExpertProfile>) => void;
}

/** The team part of the editor: where it came from, its members, the mappings and the switch. */
export function TeamSettings({ editor, catalog, definition, edit }: TeamSettingsProps) {
  const teams = useExpertTeamsStore();
  const p = editor.profile;
  const team = p.team as ExpertTeamConfig | undefined;
  const snap = p.resourceSnapshot;
  const { loadCatalog } = teams;
  useEffect(() => {
    if (snap && !editor.pendingImport) void loadCatalog(snap);
  }, [snap, editor.pendingImport, loadCatalog]);
  if (!team) return null;
  const busy = editor.saving;
  const pending = editor.pendingImport;
  const saved = snap ? teams.catalogs[catalogKey(snap)] : undefined;
  const setTeam = (patch: Partial<ExpertTeamConfig>) => edit({ team: { ...team, ...patch } });
  const setMember = (index: number, patch: Partial<ExpertTeamMember>) =>
    setTeam({ members: team.members.map((m, i) => (i === index ? { ...m, ...patch } : m)) });
  // Roles are edited only against the package's declarations and the catalogue of servers.
  const editable = definition !== null && catalog !== null;
  return (
    <fieldset className="expert-picker team-settings" data-testid="team-settings">
      <legend>专家团</legend>
      {pending && (
        <div data-testid="team-pending">
          <p className="permission-hint">{TEAM_TEXTS.pending}</p>
          <p className="permission-hint">{TEAM_TEXTS.pendingHint}</p>
          {pending.warnings.map((w, i) => (
            <p key={i} className="permission-hint" data-testid="team-warning">
              {w}
            </p>
          ))}
          <p className="expert-facts" data-testid="team-source">{`来源：${pending.sourcePath}`}</p>
          <p className="expert-facts" data-testid="team-digest">{pending.digest}</p>
        </div>
      )}
      {!pending && snap && saved?.status !== 'ready' && (
        <p className={saved?.status === 'failed' ? 'app-error' : 'empty-note'} data-testid="team-catalog-state">
          {saved?.status === 'failed' ? `${TEAM_TEXTS.catalogFailed}${saved.error}` : TEAM_TEXTS.catalogPending}
        </p>
      )}
      <p className="expert-facts">{`总管：${team.leadName}`}</p>
      {editable && (
        <details className="team-member-edit" data-testid="team-lead-edit">
          <summary>总管的工作资料与连接需求</summary>
          <RoleKeys
            testId="team-lead"
            definition={definition}
            resourceKeys={team.resourceKeys ?? []}
            connectionKeys={team.connectionKeys ?? definition.lead.connectionKeys}
            disabled={busy}
            change={setTeam}
          />
        </details>
      )}
      <label className="expert-pick" data-testid="team-allow-execution" data-checked={team.allowMemberExecution}>
        <input type="checkbox" checked={team.allowMemberExecution} disabled={busy} onChange={() => setTeam({ allowMemberExecution: !team.allowMemberExecution })} />
        <span className="expert-pick-name">允许成员执行</span>
        <span className="expert-pick-desc">成员可读取、运行脚本、编辑并保存成果（仍需权限确认）；关闭时成员只读分析，由总管执行和保存</span>
      </label>
      <ul className="expert-rows" data-testid="team-members">
        {team.members.map((m, i) => (
          <li key={m.id} className="expert-row" data-testid="team-member" data-id={m.id}>
            <div className="expert-row-main">
              <span className="expert-name">{m.name}</span>
              <span className="chip">{m.id}</span>
            </div>
            <p className="expert-role">{m.role}</p>
            <p className="expert-facts">{`参与时机：${m.whenToUse}`}</p>
            <p className="expert-facts">{`工作方法：${m.skillIds.length > 0 ? m.skillIds.join('、') : '无'} · MCP：${(m.authorizedMcpIds ?? m.mcpIds).length > 0 ? (m.authorizedMcpIds ?? m.mcpIds).join('、') : '无'}`}</p>
            {editable && (
              <MemberEditor
                member={m}
                definition={definition}
                catalog={catalog}
                allowExecution={team.allowMemberExecution}
                disabled={busy}
                change={(patch) => setMember(i, patch)}
              />
            )}
          </li>
        ))}
      </ul>
      {definition && definition.connections.length > 0 && (
        <div data-testid="team-connections">
          {definition.connections.map((c) => (
            <label key={c.key} className="expert-field" data-testid="team-connection" data-key={c.key}>
              <span>{`${c.name}（${c.required ? '必要' : '可选'}）`}</span>
              <select
                value={team.connectionMappings?.[c.key] ?? ''}
                disabled={busy}
                onChange={(e) => {
                  const next = { ...(team.connectionMappings ?? {}) };
                  if (e.target.value === '') delete next[c.key];
                  else next[c.key] = e.target.value;
                  setTeam({ connectionMappings: next });
                }}
              >
                <option value="">未映射</option>
                {(catalog?.mcps ?? []).map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name}
                  </option>
                ))}
              </select>
            </label>
          ))}
        </div>
      )}
    </fieldset>
  );
}

export interface TeamDetailProps {
  profile: ExpertProfile;
  /** Offered for a saved team; not for the configuration a session keeps. */
  allowNewVersion: boolean;
  importNewVersion: (sourcePath: string) => void;
}

/** A saved team's detail: the catalogue check, usage notes and the advanced information. */
export function TeamDetail({ profile, allowNewVersion, importNewVersion }: TeamDetailProps) {
  const teams = useExpertTeamsStore();
  const snap = profile.resourceSnapshot;
  const [restorePath, setRestorePath] = useState('');
  const [newPath, setNewPath] = useState('');
  const { loadCatalog } = teams;
  useEffect(() => {
    if (snap) void loadCatalog(snap);
  }, [snap, loadCatalog]);
  if (!snap) return null;
  const state = teams.catalogs[catalogKey(snap)];
  const notes = state?.status === 'ready' ? usageNotes(state.catalog.definition) : [];
  return (
    <section className="team-detail" data-testid="team-detail" data-state={state?.status ?? 'loading'}>
      {(!state || state.status === 'loading') && <p className="empty-note">{TEAM_TEXTS.verifying}</p>}
      {state?.status === 'failed' && (
        <p className="app-error" role="alert" data-testid="team-detail-error">
          {TEAM_TEXTS.unverifiable}
        </p>
      )}
      {state?.status === 'ready' &&
        (notes.length === 0 ? (
          <p className="permission-hint" data-testid="team-no-notes">
            {TEAM_TEXTS.noNotes}
          </p>
        ) : (
          <ul className="expert-rows" data-testid="team-notes">
            {notes.map((n) => (
              <li key={n.key}>
                <button type="button" className="link-button" data-testid="team-note" data-key={n.key} onClick={() => void teams.openNote(snap, n.key)}>
                  {n.name ?? n.key}
                </button>
              </li>
            ))}
          </ul>
        ))}
      {teams.note && (
        <div data-testid="team-note-body">
          {teams.note.error !== null ? <p className="app-error">{teams.note.error}</p> : teams.note.text !== null && <pre className="team-note-text">{teams.note.text}</pre>}
        </div>
      )}
      <details className="team-advanced" data-testid="team-advanced">
        <summary>高级信息</summary>
        <p className="expert-facts" data-testid="team-snapshot">{`${snap.id} · ${snap.version} · ${snap.digest}`}</p>
        <p className="permission-hint">{TEAM_TEXTS.advancedNote}</p>
        <div className="resource-install">
          <input data-testid="team-restore-path" aria-label={TEAM_TEXTS.restoreTitle} placeholder={TEAM_TEXTS.restoreTitle} value={restorePath} onChange={(e) => setRestorePath(e.target.value)} />
          <button type="button" data-testid="team-restore" disabled={teams.restoring || restorePath.trim() === ''} onClick={() => void teams.restore(snap, restorePath)}>
            恢复缺失资料
          </button>
          <button
            type="button"
            disabled={teams.restoring}
            onClick={() =>
              void teams.pickFolder(TEAM_TEXTS.restoreTitle).then((picked) => {
                if (picked !== null) void teams.restore(snap, picked);
              })
            }
          >
            选择文件夹…
          </button>
        </div>
        {allowNewVersion && (
          <div className="resource-install">
            <input data-testid="team-new-version-path" aria-label={TEAM_TEXTS.newVersionTitle} placeholder={TEAM_TEXTS.newVersionTitle} value={newPath} onChange={(e) => setNewPath(e.target.value)} />
            <button type="button" data-testid="team-new-version" disabled={newPath.trim() === ''} onClick={() => importNewVersion(newPath)}>
              导入新版
            </button>
            <button
              type="button"
              onClick={() =>
                void teams.pickFolder(TEAM_TEXTS.newVersionTitle).then((picked) => {
                  if (picked !== null) importNewVersion(picked);
                })
              }
            >
              选择文件夹…
            </button>
          </div>
        )}
        {teams.restoreError !== null && (
          <p className="app-error" role="alert" data-testid="team-restore-error">
            <ErrorText text={teams.restoreError} />
          </p>
        )}
        {teams.restoreNotice !== null && (
          <p className="permission-hint" data-testid="team-restore-notice">
            {teams.restoreNotice}
          </p>
        )}
      </details>
    </section>
  );
}
