// The expert centre's team parts: the import of a team folder (a typed path beside the system's
// folder chooser, which opens nothing without a display), the team settings of a draft or a
// saved team (members, connection mappings, the member-execution switch), and the detail of a
// saved team (catalogue check, usage notes, advanced information with the same-digest restore).
import { useEffect, useState } from 'react';
import type { ExpertCatalog, ExpertEditor, ExpertProfile } from '../../store/experts';
import {
  catalogKey,
  draftFromPreview,
  TEAM_TEXTS,
  usageNotes,
  useExpertTeamsStore,
  type ExpertTeamConfig,
  type TeamDefinition,
} from '../../store/expertTeams';

export interface TeamImportBarProps {
  projectPath: string;
  /** Opens the draft; the refusal text while another draft or a save is open. */
  openDraft: (profile: ExpertProfile, preview: import('../../store/expertTeams').TeamPreview) => string | null;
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
          {error}
        </p>
      )}
    </form>
  );
}

export interface TeamSettingsProps {
  editor: ExpertEditor;
  catalog: ExpertCatalog | null;
  edit: (patch: Partial<ExpertProfile>) => void;
}

/** The team part of the editor: where it came from, its members, the mappings and the switch. */
export function TeamSettings({ editor, catalog, edit }: TeamSettingsProps) {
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
  const definition: TeamDefinition | null = pending?.definition ?? (saved?.status === 'ready' ? saved.catalog.definition : null);
  const setTeam = (patch: Partial<ExpertTeamConfig>) => edit({ team: { ...team, ...patch } });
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
      <label className="expert-pick" data-testid="team-allow-execution" data-checked={team.allowMemberExecution}>
        <input type="checkbox" checked={team.allowMemberExecution} disabled={busy} onChange={() => setTeam({ allowMemberExecution: !team.allowMemberExecution })} />
        <span className="expert-pick-name">允许成员执行</span>
        <span className="expert-pick-desc">成员可读取、运行脚本、编辑并保存成果（仍需权限确认）；关闭时成员只读分析，由总管执行和保存</span>
      </label>
      <ul className="expert-rows" data-testid="team-members">
        {team.members.map((m) => (
          <li key={m.id} className="expert-row" data-testid="team-member" data-id={m.id}>
            <div className="expert-row-main">
              <span className="expert-name">{m.name}</span>
              <span className="chip">{m.id}</span>
            </div>
            <p className="expert-role">{m.role}</p>
            <p className="expert-facts">{`参与时机：${m.whenToUse}`}</p>
            <p className="expert-facts">{`工作方法：${m.skillIds.length > 0 ? m.skillIds.join('、') : '无'} · MCP：${(m.authorizedMcpIds ?? m.mcpIds).length > 0 ? (m.authorizedMcpIds ?? m.mcpIds).join('、') : '无'}`}</p>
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
            {teams.restoreError}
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
