// Projects and their sessions: open a folder (picker or typed path), pin, delete; per session
// rename, pin, archive, export, new-from, delete; search across sessions; the archived list.
import { useEffect, useRef, useState } from 'react';
import type { Project, Session } from '../chat/types';
import { navigate, useRoute } from '../router';
import { useProjectsStore } from '../store/projects';
import { useSessionsStore } from '../store/sessions';
import { useChatStore } from '../store/chat';
import { useLumidexInboxStore } from '../features/lumidex/lumidexInbox';
import { turnRunning, useRunsStore } from '../store/runs';
import { ConfirmDialog, Menu, type ConfirmProps } from './Menu';
import { fileDialog, type DialogOutcome } from '../store/fileDialog';
import { DEFAULT_TITLE, madeAt, shownTitle } from '../chat/titles';
import { AnnouncementsPanel, NotificationBell } from '../features/announcements/Announcements';

type Confirm = Omit<ConfirmProps, 'onCancel'> | null;


function SessionRow({
  session,
  selected,
  onConfirm,
  archived = false,
}: {
  session: Session;
  selected: boolean;
  onConfirm: (c: Confirm) => void;
  archived?: boolean;
}) {
  // Actions only: a row must not re-render on every change of the sessions store.
  const s = useSessionsStore.getState();
  const [editing, setEditing] = useState(false);
  // The edit buffer, filled from the session's current title when editing starts.
  const [title, setTitle] = useState(shownTitle(session.title));
  const startEdit = () => {
    setTitle(shownTitle(session.title));
    setEditing(true);
  };
  // From the page's own record of the turn: it stops with the turn, whatever the agent said last.
  const runs = useRunsStore((r) => r.bySession[session.id]);
  const active = useChatStore((c) => !archived && turnRunning(c, session.id, runs));
  const commit = async () => {
    setEditing(false);
    if (title.trim() !== '' && title.trim() !== shownTitle(session.title)) await s.rename(session.id, title);
    else setTitle(shownTitle(session.title));
  };
  const remove = () =>
    onConfirm({
      title: '删除会话',
      body: <p>删除“{shownTitle(session.title)}”及其全部消息？此操作无法撤销。</p>,
      confirmLabel: '删除',
      danger: true,
      onConfirm: async () => {
        onConfirm(null);
        await s.remove(session.id);
      },
    });
  const items = archived
    ? [
        { label: '恢复', testId: 'session-restore', onSelect: () => void s.restore(session.id) },
        { label: '删除…', testId: 'session-delete', onSelect: remove, danger: true },
      ]
    : [
        { label: '重命名', testId: 'session-rename', onSelect: startEdit },
        { label: session.pinned ? '取消置顶' : '置顶', testId: 'session-pin', onSelect: () => void s.togglePin(session.id) },
        {
          label: '归档',
          testId: 'session-archive',
          onSelect: async () => {
            if ((await s.archive(session.id)) && selected) navigate({ name: 'home' });
          },
        },
        { label: '导出为 Markdown…', testId: 'session-export', onSelect: () => void s.exportMarkdown(session) },
        {
          label: '从此会话新建',
          testId: 'session-new-from',
          onSelect: async () => {
            const made = await s.create(session.projectPath ?? '', session.title, session);
            if (made) navigate({ name: 'session', id: made.id });
          },
        },
        { label: '删除…', testId: 'session-delete', onSelect: remove, danger: true },
      ];
  return (
    <li
      className={`session-row${selected ? ' session-row--selected' : ''}`}
      data-testid="session-row"
      data-id={session.id}
      data-pinned={session.pinned}
      data-active={active}
    >
      {editing ? (
        <input
          className="session-title-input"
          data-testid="session-title-input"
          autoFocus
          value={title}
          onChange={(e) => setTitle(e.target.value)}
          onBlur={() => void commit()}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void commit();
            if (e.key === 'Escape') {
              setTitle(shownTitle(session.title));
              setEditing(false);
            }
          }}
        />
      ) : (
        <button
          type="button"
          className="session-link"
          data-testid="session-link"
          title={shownTitle(session.title)}
          onClick={() => !archived && navigate({ name: 'session', id: session.id })}
          onDoubleClick={() => !archived && startEdit()}
          onKeyDown={(e) => {
            if (e.key === 'F2' && !archived) startEdit();
          }}
        >
          {active && <span className="spinner" aria-label="运行中" />}
          {session.pinned && <span className="pin-mark" aria-label="已置顶">📌</span>}
          <span className="session-title" data-testid="session-title">
            {shownTitle(session.title)}
          </span>
          {/* Untitled sessions are told apart by when they were made. */}
          {session.title === DEFAULT_TITLE && madeAt(session.createdAt) !== '' && (
            <span className="session-time" data-testid="session-time">
              {madeAt(session.createdAt)}
            </span>
          )}
        </button>
      )}
      <Menu items={items} testId="session-menu" label="会话操作" />
    </li>
  );
}

function ProjectBlock({ project, onConfirm }: { project: Project; onConfirm: (c: Confirm) => void }) {
  const route = useRoute();
  const [open, setOpen] = useState(true);
  const list = useSessionsStore((s) => s.byProject[project.path]);
  const loadProject = useSessionsStore((s) => s.loadProject);
  const forgetSessions = useSessionsStore((s) => s.forgetSessions);
  const forget = useChatStore((c) => c.forget);
  const projects = useProjectsStore();
  useEffect(() => {
    if (open && !list) void loadProject(project.path);
  }, [open, list, loadProject, project.path]);
  const selectedId = route.name === 'session' ? route.id : null;
  const draftHere = route.name === 'draft' && route.projectPath === project.path;
  return (
    <li className="project" data-testid="project-row" data-path={project.path} data-pinned={project.pinned}>
      <div className="project-head">
        <button type="button" className="project-toggle" aria-expanded={open} onClick={() => setOpen((v) => !v)} title={project.path}>
          <span className="caret">{open ? '▾' : '▸'}</span>
          {project.pinned && <span className="pin-mark" aria-label="已置顶">📌</span>}
          <span className="project-name" data-testid="project-name">
            {project.name}
          </span>
        </button>
        <button
          type="button"
          className={`icon-button${draftHere ? ' icon-button--on' : ''}`}
          data-testid="session-new"
          title="新建会话"
          aria-label="新建会话"
          onClick={() => navigate({ name: 'draft', projectPath: project.path })}
        >
          ＋
        </button>
        <Menu
          testId="project-menu"
          label="项目操作"
          items={[
            { label: project.pinned ? '取消置顶' : '置顶', testId: 'project-pin', onSelect: () => void projects.togglePin(project.path) },
            {
              label: '删除项目…',
              testId: 'project-delete',
              danger: true,
              onSelect: () =>
                onConfirm({
                  title: '删除项目',
                  body: (
                    <p>
                      将删除项目“{project.name}”及其全部会话（包括已归档的）。请输入“确定删除”以继续。
                    </p>
                  ),
                  typed: '确定删除',
                  confirmLabel: '删除',
                  danger: true,
                  onConfirm: async () => {
                    onConfirm(null);
                    const ids = await projects.remove(project.path);
                    forgetSessions(ids);
                    forget(ids);
                    if (selectedId && ids.includes(selectedId)) navigate({ name: 'home' });
                  },
                }),
            },
          ]}
        />
      </div>
      {open && (
        <ul className="session-list" data-testid="session-list">
          {list?.sessions.map((s) => (
            <SessionRow key={s.id} session={s} selected={s.id === selectedId} onConfirm={onConfirm} />
          ))}
          {list && list.sessions.length === 0 && !list.loading && <li className="empty-note">还没有会话</li>}
          {list && list.sessions.length < list.total && (
            <li>
              <button type="button" className="link-button" data-testid="sessions-more" onClick={() => void loadProject(project.path, true)}>
                加载更多
              </button>
            </li>
          )}
        </ul>
      )}
    </li>
  );
}

function OpenProject() {
  const projects = useProjectsStore();
  const [path, setPath] = useState('');
  const [noChooser, setNoChooser] = useState(false);
  const pathField = useRef<HTMLInputElement>(null);
  const openPath = async (p: string) => {
    const project = await projects.open(p);
    if (!project) return;
    setPath('');
    setNoChooser(false);
    // Opening a folder starts a session in it, ready for the first message.
    const made = await useSessionsStore.getState().create(project.path);
    navigate(made ? { name: 'session', id: made.id } : { name: 'draft', projectPath: project.path });
  };
  const pick = async () => {
    let outcome: DialogOutcome;
    try {
      outcome = await fileDialog('open', { directory: true, title: '选择项目文件夹' });
    } catch {
      // The chooser failed as it opened; the path field stays.
      return;
    }
    // Without the desktop window (a browser page) no chooser opens: the path field is the way in.
    setNoChooser(outcome.kind === 'unavailable');
    if (outcome.kind === 'unavailable') pathField.current?.focus();
    if (outcome.kind === 'chosen') await openPath(outcome.paths[0]);
  };
  return (
    <div className="open-project">
      <button type="button" data-testid="project-pick" onClick={() => void pick()} disabled={projects.busy}>
        打开文件夹…
      </button>
      <form
        className="path-form"
        onSubmit={(e) => {
          e.preventDefault();
          void openPath(path);
        }}
      >
        <input
          ref={pathField}
          data-testid="project-path"
          placeholder="/home/…/项目目录"
          aria-label="项目目录路径"
          value={path}
          onChange={(e) => setPath(e.target.value)}
        />
        <button type="submit" data-testid="project-open" disabled={projects.busy || path.trim() === ''}>
          打开
        </button>
      </form>
      {noChooser && (
        <p className="permission-hint" role="status" data-testid="project-no-chooser">
          此页面无法打开系统的文件夹选择框：请在上面输入项目文件夹的完整路径，再点“打开”。
        </p>
      )}
    </div>
  );
}

export function Sidebar() {
  const route = useRoute();
  const projects = useProjectsStore();
  const sessions = useSessionsStore();
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [showArchived, setShowArchived] = useState(false);
  const searchRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        searchRef.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  useEffect(() => {
    if (showArchived) void sessions.loadArchived();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [showArchived]);
  const selectedId = route.name === 'session' ? route.id : null;
  const error = projects.error ?? sessions.error;
  const todoCount = useLumidexInboxStore((s) => s.items.length);
  return (
    <aside className="sidebar" data-testid="sidebar">
      <OpenProject />
      <button
        type="button"
        className={route.name === 'lumidex' ? 'link-button sidebar-entry sidebar-entry--on' : 'link-button sidebar-entry'}
        data-testid="sidebar-lumidex"
        onClick={() => navigate({ name: 'lumidex' })}
      >
        Lumidex
        {todoCount > 0 && (
          <span className="sidebar-badge" data-testid="lumidex-badge" aria-label={`${todoCount} 条待办`}>
            {todoCount}
          </span>
        )}
      </button>
      <button
        type="button"
        className={route.name === 'tfs' ? 'link-button sidebar-entry sidebar-entry--on' : 'link-button sidebar-entry'}
        data-testid="open-tfs"
        onClick={() => navigate({ name: 'tfs' })}
      >
        TFS 工作项
      </button>
      <button
        type="button"
        className={route.name === 'documents' ? 'link-button sidebar-entry sidebar-entry--on' : 'link-button sidebar-entry'}
        data-testid="open-documents"
        onClick={() => navigate({ name: 'documents' })}
      >
        在线文档
      </button>
      <NotificationBell />
      <AnnouncementsPanel />
      <input
        ref={searchRef}
        type="search"
        className="session-search"
        data-testid="session-search"
        placeholder="搜索会话（Ctrl+K）"
        value={sessions.keyword}
        onChange={(e) => sessions.setKeyword(e.target.value)}
      />
      {sessions.notice !== null && error === null && (
        <p className="permission-hint sidebar-notice" role="status" data-testid="sidebar-notice" onClick={() => sessions.clearError()}>
          {sessions.notice}
        </p>
      )}
      {error !== null && (
        <p
          className="app-error sidebar-error"
          role="alert"
          data-testid="sidebar-error"
          onClick={() => {
            projects.clearError();
            sessions.clearError();
          }}
        >
          {error}
        </p>
      )}
      <div className="sidebar-scroll">
        {sessions.results !== null ? (
          <ul className="session-list" data-testid="search-results">
            {sessions.results.map((s) => (
              <SessionRow key={s.id} session={s} selected={s.id === selectedId} onConfirm={setConfirm} />
            ))}
            {sessions.results.length === 0 && <li className="empty-note">没有匹配的会话</li>}
          </ul>
        ) : (
          <ul className="project-list" data-testid="project-list" data-loaded={projects.loaded}>
            {projects.projects.map((p) => (
              <ProjectBlock key={p.path} project={p} onConfirm={setConfirm} />
            ))}
            {projects.loaded && projects.projects.length === 0 && <li className="empty-note">打开一个项目文件夹开始工作</li>}
          </ul>
        )}
        <button
          type="button"
          className="link-button archived-toggle"
          data-testid="archived-toggle"
          aria-expanded={showArchived}
          onClick={() => setShowArchived((v) => !v)}
        >
          {showArchived ? '▾' : '▸'} 已归档
        </button>
        {showArchived && (
          <ul className="session-list" data-testid="archived-list">
            {(sessions.archived ?? []).map((s) => (
              <SessionRow key={s.id} session={s} selected={false} onConfirm={setConfirm} archived />
            ))}
            {sessions.archived?.length === 0 && <li className="empty-note">没有已归档的会话</li>}
          </ul>
        )}
      </div>
      {confirm && <ConfirmDialog {...confirm} onCancel={() => setConfirm(null)} />}
    </aside>
  );
}
