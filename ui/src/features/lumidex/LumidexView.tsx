// The Lumidex view: the platform's pages in tabs (each frame opened through a fresh sign-on),
// the project and conversation pickers that open them, and the trace page the platform asks
// for. Frames are sandboxed without top navigation: the window's own page stays on top.
import { useEffect, useState } from 'react';
import {
  conversationLabel,
  filterProjects,
  projectLabel,
  UNCONFIGURED,
  useLumidexStore,
  type LumidexConversation,
  type LumidexProject,
  type LumidexTab,
} from './lumidex';
import { LumidexInbox } from './LumidexInbox';
import { ErrorText } from '../../views/ErrorText';

const FRAME_SANDBOX = 'allow-scripts allow-same-origin allow-forms allow-popups allow-popups-to-escape-sandbox allow-downloads';

export interface PickerProps {
  projects: LumidexProject[] | null;
  projectsLoading: boolean;
  projectsError: string | null;
  query: string;
  selectedProject: string | null;
  conversations: LumidexConversation[] | null;
  conversationsLoading: boolean;
  conversationsError: string | null;
  opening: boolean;
  onQuery(query: string): void;
  onLoadProjects(): void;
  onSelectProject(p: LumidexProject): void;
  onOpenProject(p: LumidexProject): void;
  onOpenConversation(p: LumidexProject, c: LumidexConversation): void;
}

export function LumidexPicker(props: PickerProps) {
  const { projects, query, selectedProject } = props;
  const shown = projects ? filterProjects(projects, query) : [];
  const selected = projects?.find((p) => p.projectId === selectedProject) ?? null;
  return (
    <section className="lumidex-picker" data-testid="lumidex-picker">
      <div className="lumidex-picker-head">
        <input
          type="search"
          className="session-search"
          data-testid="lumidex-project-search"
          placeholder="搜索项目名称或代码"
          value={query}
          onChange={(e) => props.onQuery(e.target.value)}
        />
        <button type="button" className="link-button" data-testid="lumidex-projects-reload" onClick={props.onLoadProjects}>
          刷新
        </button>
      </div>
      {props.projectsError !== null && (
        <p className="app-error" role="alert" data-testid="lumidex-projects-error">
          <ErrorText text={props.projectsError} />
        </p>
      )}
      {props.projectsLoading && <p className="empty-note">正在读取项目…</p>}
      <ul className="lumidex-projects" data-testid="lumidex-projects">
        {shown.map((p, i) => (
          <li key={`${p.projectId}:${i}`} data-testid="lumidex-project" data-id={p.projectId} data-selected={p.projectId === selectedProject}>
            <button type="button" className="session-link" data-testid="lumidex-project-select" onClick={() => props.onSelectProject(p)}>
              {projectLabel(p)}
            </button>
            <button
              type="button"
              className="link-button"
              data-testid="lumidex-project-open"
              disabled={props.opening}
              onClick={() => props.onOpenProject(p)}
            >
              打开
            </button>
          </li>
        ))}
        {projects !== null && shown.length === 0 && <li className="empty-note">没有匹配的项目</li>}
      </ul>
      {selected && (
        <div className="lumidex-conversations" data-testid="lumidex-conversations">
          <h4>{projectLabel(selected)} 的会话</h4>
          {props.conversationsError !== null && (
            <p className="app-error" role="alert" data-testid="lumidex-conversations-error">
              <ErrorText text={props.conversationsError} />
            </p>
          )}
          {props.conversationsLoading && <p className="empty-note">正在读取会话…</p>}
          <ul>
            {(props.conversations ?? []).map((c, i) => (
              <li key={`${c.conversationId}:${i}`} data-testid="lumidex-conversation" data-id={c.conversationId}>
                <button
                  type="button"
                  className="session-link"
                  data-testid="lumidex-conversation-open"
                  disabled={props.opening}
                  onClick={() => props.onOpenConversation(selected, c)}
                >
                  {conversationLabel(c)}
                </button>
              </li>
            ))}
            {props.conversations?.length === 0 && <li className="empty-note">这个项目还没有会话</li>}
          </ul>
        </div>
      )}
    </section>
  );
}

export interface TabsProps {
  tabs: LumidexTab[];
  activeTab: number | null;
  onSelect(id: number): void;
  onClose(id: number): void;
  onFrameLoad(id: number): void;
}

export function LumidexTabs({ tabs, activeTab, onSelect, onClose, onFrameLoad }: TabsProps) {
  return (
    <div className="lumidex-tabs">
      <div className="lumidex-tab-bar" role="tablist" data-testid="lumidex-tab-bar">
        {tabs.map((t) => (
          <span key={t.id} className={`lumidex-tab${t.id === activeTab ? ' lumidex-tab--active' : ''}`} data-testid="lumidex-tab" data-active={t.id === activeTab}>
            <button type="button" role="tab" aria-selected={t.id === activeTab} className="link-button" onClick={() => onSelect(t.id)}>
              {t.title}
            </button>
            <button type="button" className="icon-button" aria-label="关闭标签页" title="关闭标签页" data-testid="lumidex-tab-close" onClick={() => onClose(t.id)}>
              ×
            </button>
          </span>
        ))}
      </div>
      {tabs.map((t) => (
        <iframe
          key={t.id}
          className="lumidex-frame"
          data-testid="lumidex-frame"
          data-tab={t.id}
          title={t.title}
          hidden={t.id !== activeTab}
          sandbox={FRAME_SANDBOX}
          referrerPolicy="no-referrer"
          src={t.arrived || t.target === null ? (t.target ?? t.signOnUrl) : t.signOnUrl}
          onLoad={() => onFrameLoad(t.id)}
        />
      ))}
    </div>
  );
}

export function LumidexView() {
  const s = useLumidexStore();
  const [pickerOpen, setPickerOpen] = useState(true);
  const { base, loadBase, loadProjects, projects } = s;
  useEffect(() => {
    s.start();
    if (base.state === 'loading') void loadBase();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    if (base.state === 'configured' && projects === null && !s.projectsLoading && s.projectsError === null) void loadProjects();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [base.state]);

  if (base.state === 'loading') return <section className="lumidex-view" data-testid="lumidex-view" data-state="loading" />;
  if (base.state === 'unconfigured')
    return (
      <section className="lumidex-view" data-testid="lumidex-view" data-state="unconfigured">
        <p className="empty-note" data-testid="lumidex-unconfigured">
          {UNCONFIGURED}
        </p>
      </section>
    );
  return (
    <section className="lumidex-view" data-testid="lumidex-view" data-state="configured">
      <header className="lumidex-head">
        <h2>Lumidex</h2>
        <button type="button" className="link-button" data-testid="lumidex-open-home" disabled={s.opening} onClick={() => void s.openTab('Lumidex')}>
          新建标签页
        </button>
        <button type="button" className="link-button" data-testid="lumidex-picker-toggle" aria-expanded={pickerOpen} onClick={() => setPickerOpen((v) => !v)}>
          {pickerOpen ? '收起项目' : '选择项目'}
        </button>
      </header>
      {s.error !== null && (
        <p className="app-error" role="alert" data-testid="lumidex-error" onClick={() => s.clearError()}>
          <ErrorText text={s.error} />
        </p>
      )}
      {s.notice !== null && (
        <p className="empty-note" role="status" data-testid="lumidex-notice" onClick={() => s.showNotice(null)}>
          {s.notice}
        </p>
      )}
      <div className="lumidex-body">
        {pickerOpen && <LumidexInbox />}
        {pickerOpen && (
          <LumidexPicker
            projects={s.projects}
            projectsLoading={s.projectsLoading}
            projectsError={s.projectsError}
            query={s.projectQuery}
            selectedProject={s.selectedProject}
            conversations={s.selectedProject ? (s.conversations[s.selectedProject] ?? null) : null}
            conversationsLoading={s.conversationsLoading}
            conversationsError={s.conversationsError}
            opening={s.opening}
            onQuery={s.setProjectQuery}
            onLoadProjects={() => void s.loadProjects()}
            onSelectProject={(p) => void s.selectProject(p.projectId)}
            onOpenProject={(p) => void s.openTab(projectLabel(p), { project_code: p.projectCode })}
            onOpenConversation={(p, c) => void s.openTab(conversationLabel(c), { project_code: p.projectCode, conversation_id: c.conversationId })}
          />
        )}
        <LumidexTabs tabs={s.tabs} activeTab={s.activeTab} onSelect={s.selectTab} onClose={s.closeTab} onFrameLoad={s.frameLoaded} />
      </div>
    </section>
  );
}
