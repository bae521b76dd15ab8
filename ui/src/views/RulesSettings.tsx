// The settings tab for rules and memory: the two include switches, the global rules and the
// rules of one chosen project, each with its state, and the rule editor. What the agent is told
// changes at the next start of each session; the native side asks the touched sessions to
// reload after every change.
import { useEffect, useState } from 'react';
import { SettingsRow } from './SettingsRow';
import { useProjectsStore, projectName } from '../store/projects';
import { modifiedText, useRulesStore, type RuleEditor, type RuleEntry, type RuleScope } from '../store/rules';
import { useSettingsStore, type RulesSwitch } from '../store/settings';
import type { Project } from '../chat/types';
import './rules.css';
import { ErrorText } from './ErrorText';

export interface RulesPanelProps {
  includeClaudeMd: boolean;
  includeAgentsMd: boolean;
  switchesBusy: boolean;
  saveSwitch: (key: RulesSwitch, value: string) => void;
  projects: Project[];
  projectPath: string | null;
  selectProject: (path: string | null) => void;
  lists: Record<RuleScope, RuleEntry[]>;
  loaded: Record<RuleScope, boolean>;
  busy: RuleScope | null;
  errors: Record<RuleScope, string | null>;
  editor: RuleEditor | null;
  /** The chosen project's sessions that hold a conversation; null while unknown. */
  historySessions: number | null;
  create: (scope: RuleScope, name: string) => void;
  remove: (scope: RuleScope, name: string) => void;
  setEnabled: (scope: RuleScope, name: string, enabled: boolean) => void;
  openEditor: (entry: RuleEntry) => void;
  editText: (text: string) => void;
  saveEditor: () => void;
  closeEditor: () => void;
}

export function RulesSettingsView() {
  const settings = useSettingsStore();
  const rules = useRulesStore();
  const projects = useProjectsStore();
  const { load: loadSettings } = settings;
  const { load: loadRules, selectProject, projectPath } = rules;
  const { load: loadProjects, loaded: projectsLoaded } = projects;
  useEffect(() => {
    void loadSettings();
    void loadRules('global');
    if (!projectsLoaded) void loadProjects();
  }, [loadSettings, loadRules, loadProjects, projectsLoaded]);
  // The most recent project is shown first; another one is a choice away.
  const first = projects.projects[0]?.path ?? null;
  useEffect(() => {
    if (projectPath === null && first !== null) void selectProject(first);
  }, [projectPath, first, selectProject]);
  return (
    <RulesPanel
      includeClaudeMd={settings.includeClaudeMd}
      includeAgentsMd={settings.includeAgentsMd}
      switchesBusy={!settings.loaded || settings.saving !== null}
      saveSwitch={(key, value) => void settings.save(key, value)}
      projects={projects.projects}
      projectPath={rules.projectPath}
      selectProject={(p) => void rules.selectProject(p)}
      lists={rules.lists}
      loaded={rules.loaded}
      busy={rules.busy}
      errors={rules.errors}
      editor={rules.editor}
      historySessions={rules.historySessions}
      create={(s, n) => void rules.create(s, n)}
      remove={(s, n) => void rules.remove(s, n)}
      setEnabled={(s, n, e) => void rules.setEnabled(s, n, e)}
      openEditor={(e) => void rules.openEditor(e)}
      editText={rules.editText}
      saveEditor={() => void rules.saveEditor()}
      closeEditor={() => void rules.closeEditor()}
    />
  );
}

const SWITCHES: { key: RulesSwitch; label: string; testId: string }[] = [
  { key: 'rules.includeClaudeMd', label: '包含 CLAUDE.md 记忆文件', testId: 'rules-include-claude-md' },
  { key: 'rules.includeAgentsMd', label: '包含项目的 AGENTS.md', testId: 'rules-include-agents-md' },
];

export function RulesPanel(props: RulesPanelProps) {
  const { includeClaudeMd, includeAgentsMd, switchesBusy, saveSwitch, projects, projectPath } = props;
  return (
    <section className="settings rules-settings" data-testid="rules-settings">
      <h2>规则与记忆</h2>
      <p className="permission-hint">规则会在每个智能体会话启动时发给智能体；改动后，受影响的会话会重新加载。</p>
      {SWITCHES.map((sw) => (
        <SettingsRow key={sw.key} label={sw.label}>
          {(id) => (
            <input
              id={id}
              type="checkbox"
              data-testid={sw.testId}
              checked={sw.key === 'rules.includeClaudeMd' ? includeClaudeMd : includeAgentsMd}
              disabled={switchesBusy}
              onChange={(e) => saveSwitch(sw.key, e.target.checked ? 'true' : 'false')}
            />
          )}
        </SettingsRow>
      ))}
      <RuleScopeBlock {...props} scope="global" title="全局规则" hint="位于 ~/.claude/rules，对所有项目生效。" />
      <div className="rules-project">
        <SettingsRow label="项目">
          {(id) => (
            <select
              id={id}
              data-testid="rules-project-select"
              value={projectPath ?? ''}
              disabled={projects.length === 0}
              onChange={(e) => props.selectProject(e.target.value === '' ? null : e.target.value)}
            >
              {projects.length === 0 && <option value="">还没有打开的项目</option>}
              {projects.map((p) => (
                <option key={p.path} value={p.path} title={p.path}>
                  {p.name || projectName(p.path)}
                </option>
              ))}
            </select>
          )}
        </SettingsRow>
      </div>
      {projectPath !== null && (
        <RuleScopeBlock {...props} scope="project" title="项目规则" hint="位于项目的 .claude/rules，只对这个项目生效。" />
      )}
      {props.editor !== null && <RuleEditorDialog {...props} editor={props.editor} />}
    </section>
  );
}

/** What a switched-off project rule still does in conversations that already hold it. */
export function historyNotice(sessions: number): string {
  return `本项目已有 ${sessions} 个会话带有对话历史：智能体在这些会话开始时已读入此规则，停用后它仍留在这些会话的对话历史里，每次请求都会再发给模型；新会话不再加载它。`;
}

function RuleScopeBlock(props: RulesPanelProps & { scope: RuleScope; title: string; hint: string }) {
  const { scope, title, hint, lists, loaded, busy, errors } = props;
  const [name, setName] = useState('');
  const list = lists[scope];
  const disabled = busy !== null;
  return (
    <div className="rules-scope" data-testid={`rules-${scope}`} data-loaded={loaded[scope]}>
      <h3>{title}</h3>
      <p className="permission-hint">{hint}</p>
      {list.length === 0 ? (
        <p className="permission-hint" data-testid={`rules-${scope}-empty`}>
          {loaded[scope] ? '还没有规则。' : '正在读取规则…'}
        </p>
      ) : (
        <ul className="rules-list">
          {list.map((r) => (
            <li key={r.name} className="rules-entry" data-testid="rule-entry" data-name={r.name} data-enabled={r.enabled} data-exists={r.exists}>
              <label className="rules-toggle">
                <input
                  type="checkbox"
                  data-testid="rule-enabled"
                  aria-label={`启用 ${r.name}`}
                  checked={r.enabled}
                  disabled={disabled}
                  onChange={(e) => props.setEnabled(scope, r.name, e.target.checked)}
                />
                <span className="rules-name" title={r.path}>
                  {r.name}
                </span>
              </label>
              <span className="rules-state">
                {!r.exists ? '文件不存在' : r.enabled ? '已启用' : '已停用'}
                {r.modifiedAt !== null && <span className="rules-time"> · {modifiedText(r.modifiedAt)}</span>}
              </span>
              {scope === 'project' && r.exists && !r.enabled && (props.historySessions ?? 0) > 0 && (
                <p className="permission-hint rules-history" data-testid="rule-history-notice">
                  {historyNotice(props.historySessions ?? 0)}
                </p>
              )}
              <span className="rules-actions">
                {r.exists && (
                  <button type="button" className="link-button" data-testid="rule-edit" disabled={disabled} onClick={() => props.openEditor(r)}>
                    编辑
                  </button>
                )}
                <button type="button" className="link-button rules-delete" data-testid="rule-delete" disabled={disabled} onClick={() => props.remove(scope, r.name)}>
                  删除
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
      <form
        className="rules-create"
        onSubmit={(e) => {
          e.preventDefault();
          props.create(scope, name);
          setName('');
        }}
      >
        <input data-testid={`rules-${scope}-name`} aria-label={`新${title}名称`} placeholder="规则名称，如 代码风格" value={name} onChange={(e) => setName(e.target.value)} />
        <button type="submit" className="button-primary" data-testid={`rules-${scope}-create`} disabled={disabled}>
          新建规则
        </button>
      </form>
      {errors[scope] !== null && (
        <p className="app-error" role="alert" data-testid={`rules-${scope}-error`}>
          {errors[scope]}
        </p>
      )}
    </div>
  );
}

function RuleEditorDialog({ editor, editText, saveEditor, closeEditor }: RulesPanelProps & { editor: RuleEditor }) {
  const dirty = editor.text !== editor.stored;
  return (
    <div className="dialog-backdrop">
      <div className="dialog rules-editor" role="dialog" aria-label={`编辑规则 ${editor.entry.name}`} data-testid="rule-editor" data-saved={editor.savedOnce}>
        <h3>编辑规则 {editor.entry.name}</h3>
        <p className="permission-hint rules-path">{editor.entry.path}</p>
        <textarea
          data-testid="rule-editor-text"
          aria-label="规则内容"
          value={editor.text}
          disabled={editor.loading}
          rows={14}
          onChange={(e) => editText(e.target.value)}
        />
        {editor.error !== null && (
          <p className="app-error" role="alert" data-testid="rule-editor-error">
            <ErrorText text={editor.error} />
          </p>
        )}
        <div className="dialog-actions">
          <span className="settings-status" data-testid="rule-editor-status">
            {editor.loading ? '正在读取…' : editor.saving ? '正在保存…' : dirty ? '有未保存的修改' : editor.savedOnce ? '已保存' : ''}
          </span>
          <button type="button" data-testid="rule-editor-close" onClick={closeEditor}>
            关闭
          </button>
          <button type="button" className="button-primary" data-testid="rule-editor-save" disabled={editor.loading || editor.saving || !dirty} onClick={saveEditor}>
            保存
          </button>
        </div>
      </div>
    </div>
  );
}
