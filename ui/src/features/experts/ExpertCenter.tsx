// The expert centre: the experts of one chosen project and the global ones, in the order they
// were first saved, and the editor of one expert. Whether a profile is acceptable is decided by
// the native side at save; its refusal is shown under the form as it came.
import { useEffect, useMemo, useState } from 'react';
import type { Project } from '../../chat/types';
import { navigate } from '../../router';
import { useEndpointsStore, type ApiEndpoint } from '../../store/endpoints';
import {
  BUILTIN_TOOLS,
  BUILTIN_TOOL_TEXTS,
  groupedExperts,
  toggled,
  useExpertsStore,
  type ExpertCatalog,
  type ExpertEditor,
  type ExpertProfile,
} from './experts';
import { choiceKey, modelOptions } from '../../store/modelSwitch';
import { projectName, useProjectsStore } from '../../store/projects';
import { ConfirmDialog } from '../../views/Menu';
import { draftFromPreview, useExpertTeamsStore } from './expertTeams';
import { Picker } from './Picker';
import { TeamDetail, TeamImportBar, TeamSettings, teamWorkMethods, useTeamDefinition } from './TeamSections';
import './experts.css';

export function ExpertCenterView() {
  const experts = useExpertsStore();
  const projects = useProjectsStore();
  const endpoints = useEndpointsStore();
  const { load: loadProjects, loaded: projectsLoaded } = projects;
  const { load: loadEndpoints, loaded: endpointsLoaded } = endpoints;
  const { selectProject, load } = experts;
  const [toDelete, setToDelete] = useState<ExpertProfile | null>(null);
  useEffect(() => {
    if (!projectsLoaded) void loadProjects();
    if (!endpointsLoaded) void loadEndpoints();
  }, [projectsLoaded, loadProjects, endpointsLoaded, loadEndpoints]);
  // The most recent project is listed first at the first visit; the choice stays while the window lives.
  const first = projects.projects[0]?.path ?? '';
  const chosen = experts.projectPath;
  useEffect(() => {
    if (projectsLoaded && chosen === null) void selectProject(first);
  }, [projectsLoaded, chosen, first, selectProject]);
  useEffect(() => {
    // Back on the page: the list as it is now (a session may have been started, another window may have saved).
    if (useExpertsStore.getState().projectPath !== null) void load();
  }, [load]);

  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const startSession = async (expert: ExpertProfile) => {
    if (!chosen || starting) return;
    setStarting(true);
    setStartError(null);
    const started = await experts.startSession(expert.id, chosen);
    setStarting(false);
    if (started.ok) navigate({ name: 'session', id: started.value.id });
    else setStartError(started.error);
  };

  return (
    <section className="expert-center" data-testid="expert-center" data-loaded={experts.loaded} data-project={chosen ?? ''}>
      <div className="expert-center-head">
        <h2>专家</h2>
        <label className="expert-project">
          <span>项目</span>
          <select
            data-testid="expert-project-select"
            value={chosen ?? ''}
            disabled={experts.editor !== null || chosen === null}
            onChange={(e) => void selectProject(e.target.value)}
          >
            <option value="">仅全局专家</option>
            {projects.projects.map((p: Project) => (
              <option key={p.path} value={p.path} title={p.path}>
                {p.name || projectName(p.path)}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="button-primary" data-testid="expert-new" disabled={experts.editor !== null} onClick={() => experts.openEditor(null)}>
          新建专家
        </button>
      </div>
      <p className="permission-hint">专家为会话固定角色、规则、可用的 Skill、MCP 服务器和内置工具；全局专家可用于每个项目，项目专家只用于其项目。</p>
      <TeamImportBar projectPath={chosen ?? ''} editorOpen={experts.editor !== null} openDraft={experts.openTeamDraft} />
      {(startError ?? experts.error) !== null && (
        <p className="app-error" role="alert" data-testid="expert-error">
          {startError ?? experts.error}
        </p>
      )}
      {experts.editor ? (
        <ExpertEditorForm
          editor={experts.editor}
          projectPath={chosen ?? ''}
          catalog={experts.catalog}
          catalogError={experts.catalogError}
          endpoints={endpoints.endpoints}
          edit={experts.editProfile}
          save={() => void experts.save()}
          close={experts.closeEditor}
          importNewVersion={(source) =>
            void useExpertTeamsStore
              .getState()
              .preview(source)
              .then((preview) => {
                if (!preview) return;
                experts.closeEditor();
                experts.openTeamDraft(draftFromPreview(preview, chosen ?? ''), preview);
              })
          }
        />
      ) : (
        <ExpertList
          list={experts.list}
          loaded={experts.loaded}
          busy={experts.busy || starting}
          projectPath={chosen ?? ''}
          edit={(e) => experts.openEditor(e)}
          remove={setToDelete}
          startSession={(e) => void startSession(e)}
        />
      )}
      {toDelete && (
        <ConfirmDialog
          title="删除专家"
          body={<p>删除专家“{toDelete.name}”？已绑定此专家的会话保留各自的专家配置。</p>}
          confirmLabel="删除"
          danger
          onCancel={() => setToDelete(null)}
          onConfirm={() => {
            const id = toDelete.id;
            setToDelete(null);
            void experts.remove(id);
          }}
        />
      )}
    </section>
  );
}

export interface ExpertListProps {
  list: ExpertProfile[];
  loaded: boolean;
  busy: boolean;
  /** The project listed; "" when only the global experts are. */
  projectPath: string;
  edit: (e: ExpertProfile) => void;
  remove: (e: ExpertProfile) => void;
  startSession: (e: ExpertProfile) => void;
}

export function ExpertList({ list, loaded, busy, projectPath, edit, remove, startSession }: ExpertListProps) {
  if (!loaded) return <p className="empty-note">正在读取专家…</p>;
  if (list.length === 0)
    return (
      <p className="empty-note" data-testid="expert-empty">
        {projectPath ? '这个项目还没有可用的专家' : '还没有全局专家'}
      </p>
    );
  return (
    <div className="expert-groups" data-testid="expert-list">
      {groupedExperts(list).map(({ group, experts }) => (
        <div key={group} className="expert-group">
          {group !== '' && <h3 className="expert-group-name">{group}</h3>}
          <ul className="expert-rows">
            {experts.map((e) => (
              <li key={e.id} className="expert-row" data-testid="expert-row" data-id={e.id} data-name={e.name}>
                <div className="expert-row-main">
                  <span className="expert-name">{e.name}</span>
                  <span className="chip">{e.projectPath === '' ? '全局' : '项目专属'}</span>
                  {e.team !== undefined && <span className="chip">专家团</span>}
                  <span className="expert-actions">
                    {projectPath !== '' && (
                      <button type="button" className="link-button" data-testid="expert-start-session" disabled={busy} onClick={() => startSession(e)}>
                        用此专家新建会话
                      </button>
                    )}
                    <button type="button" className="link-button" data-testid="expert-edit" disabled={busy} onClick={() => edit(e)}>
                      编辑
                    </button>
                    <button type="button" className="link-button expert-delete" data-testid="expert-delete" disabled={busy} onClick={() => remove(e)}>
                      删除
                    </button>
                  </span>
                </div>
                {e.role.trim() !== '' && <p className="expert-role">{e.role}</p>}
                <p className="expert-facts">
                  {`Skill ${e.skillIds.length} 个 · MCP ${e.mcpIds.length} 个 · 内置工具 ${e.builtinTools.length} 个`}
                  {e.modelId ? ` · 模型 ${e.modelId}` : ''}
                </p>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </div>
  );
}

export interface ExpertEditorProps {
  editor: ExpertEditor;
  /** The project listed in the centre: a new expert may belong to it. */
  projectPath: string;
  catalog: ExpertCatalog | null;
  catalogError: string | null;
  endpoints: readonly ApiEndpoint[];
  edit: (patch: Partial<ExpertProfile>) => void;
  save: () => void;
  close: () => void;
  /** Starts a preview and a new draft from an updated team folder; the saved team keeps its snapshot. */
  importNewVersion?: (sourcePath: string) => void;
}

const NO_MODEL = '';

export function ExpertEditorForm({ editor, projectPath, catalog, catalogError, endpoints, edit, save, close, importNewVersion }: ExpertEditorProps) {
  const p = editor.profile;
  const busy = editor.saving;
  // A team's work methods are offered beside the catalogue once its definition is known; until
  // then its "team:" choices are kept as they are, not flagged as gone.
  const definition = useTeamDefinition(editor);
  const leadSkills = definition ? [...teamWorkMethods(definition), ...(catalog?.skills ?? [])] : (catalog?.skills ?? []);
  const models = useMemo(() => modelOptions(endpoints, undefined, null), [endpoints]);
  const modelKey = p.endpointId !== null && p.modelId !== null ? choiceKey({ endpointId: p.endpointId, modelId: p.modelId }) : NO_MODEL;
  const modelKnown = modelKey === NO_MODEL || models.some((m) => m.key === modelKey);
  // A project expert stays in its project; a new one (or a global one) may be moved between the
  // project listed and the global scope.
  const scopes = [{ value: '', label: '全局（所有项目可用）' }];
  const ownProject = editor.original?.projectPath ?? '';
  for (const dir of new Set([ownProject, projectPath, p.projectPath]))
    if (dir !== '') scopes.push({ value: dir, label: `项目专属：${projectName(dir)}` });
  return (
    <form
      className="expert-editor"
      data-testid="expert-editor"
      data-saving={busy}
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      <h3>{editor.original ? `编辑专家：${editor.original.name}` : '新建专家'}</h3>
      <label className="expert-field">
        <span>名称</span>
        <input data-testid="expert-name" value={p.name} disabled={busy} onChange={(e) => edit({ name: e.target.value })} />
      </label>
      <label className="expert-field">
        <span>分组（可选）</span>
        <input data-testid="expert-group" value={p.group ?? ''} disabled={busy} onChange={(e) => edit({ group: e.target.value })} />
      </label>
      <label className="expert-field">
        <span>适用范围</span>
        <select data-testid="expert-scope" value={p.projectPath} disabled={busy} onChange={(e) => edit({ projectPath: e.target.value })}>
          {scopes.map((s) => (
            <option key={s.value} value={s.value}>
              {s.label}
            </option>
          ))}
        </select>
      </label>
      <label className="expert-field">
        <span>角色</span>
        <textarea data-testid="expert-role" rows={3} value={p.role} disabled={busy} onChange={(e) => edit({ role: e.target.value })} />
      </label>
      <label className="expert-field">
        <span>规则</span>
        <textarea data-testid="expert-rules" rows={5} value={p.rules} disabled={busy} onChange={(e) => edit({ rules: e.target.value })} />
      </label>
      {catalogError !== null && (
        <p className="app-error" role="alert" data-testid="expert-catalog-error">
          {catalogError}
        </p>
      )}
      {catalog === null && catalogError === null ? (
        <p className="empty-note">正在读取可用的 Skill 和 MCP 服务器…</p>
      ) : (
        <>
          <Picker
            testId="expert-skills"
            title="Skill"
            offered={leadSkills}
            chosen={p.skillIds}
            pending={definition ? undefined : (id) => id.startsWith('team:')}
            disabled={busy}
            onChange={(skillIds) => edit({ skillIds })}
            empty="没有可选的 Skill：请先在扩展中心安装并启用"
          />
          <Picker
            testId="expert-mcps"
            title="MCP 服务器"
            offered={catalog?.mcps ?? []}
            chosen={p.mcpIds}
            disabled={busy}
            onChange={(mcpIds) => edit({ mcpIds })}
            empty="没有已启用的 MCP 服务器"
          />
        </>
      )}
      <fieldset className="expert-picker" data-testid="expert-tools">
        <legend>内置工具</legend>
        {BUILTIN_TOOLS.map((tool) => (
          <label key={tool} className="expert-pick" data-testid="expert-tool" data-id={tool} data-checked={p.builtinTools.includes(tool)}>
            <input type="checkbox" checked={p.builtinTools.includes(tool)} disabled={busy} onChange={() => edit({ builtinTools: toggled(p.builtinTools, tool) })} />
            <span className="expert-pick-name">{BUILTIN_TOOL_TEXTS[tool]}</span>
            <span className="expert-pick-desc">{tool}</span>
          </label>
        ))}
      </fieldset>
      <label className="expert-field">
        <span>端点与模型</span>
        <select
          data-testid="expert-model"
          value={modelKey}
          disabled={busy}
          onChange={(e) => {
            const m = models.find((o) => o.key === e.target.value);
            edit(m ? { endpointId: m.endpointId, modelId: m.modelId } : { endpointId: null, modelId: null });
          }}
        >
          <option value={NO_MODEL}>不指定（使用会话的模型）</option>
          {!modelKnown && <option value={modelKey}>{`已不可用：${p.modelId ?? ''}`}</option>}
          {models.map((m) => (
            <option key={m.key} value={m.key}>
              {m.endpointName ? `${m.endpointName} · ${m.label}` : m.label}
            </option>
          ))}
        </select>
      </label>
      {p.team !== undefined && p.team !== null && <TeamSettings editor={editor} catalog={catalog} definition={definition} edit={edit} />}
      {p.team !== undefined && p.team !== null && !editor.pendingImport && p.resourceSnapshot && (
        <TeamDetail profile={p} allowNewVersion={importNewVersion !== undefined} importNewVersion={(source) => importNewVersion?.(source)} />
      )}
      {editor.error !== null && (
        <p className="app-error" role="alert" data-testid="expert-save-error">
          {editor.error}
        </p>
      )}
      <div className="dialog-actions">
        <button type="button" data-testid="expert-cancel" disabled={busy} onClick={close}>
          取消
        </button>
        <button type="submit" className="button-primary" data-testid="expert-save" disabled={busy}>
          {busy ? '正在保存…' : '保存'}
        </button>
      </div>
    </form>
  );
}
