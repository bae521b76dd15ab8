// The project's side panel beside the chat: files, search, git and terminals of the session's
// project, the session's call trace and its results (the project's artifacts). Each tab is its
// own component and owns its state; the panel only chooses which one shows (the choice is kept in
// the panel store, which other views use to ask for a file, a turn's review or a tool call's trace
// row).
import { lazy, memo, Suspense, useRef, type KeyboardEvent, type PointerEvent } from 'react';
import { clampPanelWidth, useProjectPanelStore, type ProjectTab } from '../../store/projectPanel';
import { FilesTab } from './FilesTab';
import { SearchTab } from './SearchTab';
import { TerminalTab } from './TerminalTab';
import { TraceTab } from './TraceTab';
import { ResultsTab } from './ResultsTab';
import { TabButtons } from '../TabButtons';

// The git tab is loaded when it is first opened: it is not needed for a session's first screen,
// and the start-up bundle has a size budget.
const GitTab = lazy(() => import('./GitTab').then((m) => ({ default: m.GitTab })));

const TABS: { id: ProjectTab; label: string }[] = [
  { id: 'files', label: '文件' },
  { id: 'search', label: '搜索' },
  { id: 'git', label: 'Git' },
  { id: 'terminal', label: '终端' },
  { id: 'trace', label: '轨迹' },
  { id: 'results', label: '成果' },
];

// Drawn again only when its project or session changes, not with every update of the chat beside it.
export const ProjectPanel = memo(function ProjectPanel({ projectPath, sessionId }: { projectPath: string; sessionId: string | null }) {
  const tab = useProjectPanelStore((p) => p.tab);
  const choose = useProjectPanelStore((p) => p.setTab);
  const width = useProjectPanelStore((p) => p.width);
  const panel = useRef<HTMLElement>(null);
  const drag = useRef<{ x: number; width: number } | null>(null);
  // Shown inside the window even when it got narrower since the width was kept.
  const shown = tab && width !== null ? clampPanelWidth(width, window.innerWidth) : null;
  // The chat's and the panel's room together: the row they share.
  const room = () => panel.current?.parentElement?.getBoundingClientRect().width;
  const startDrag = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || !panel.current) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { x: e.clientX, width: panel.current.getBoundingClientRect().width };
  };
  const moveDrag = (e: PointerEvent<HTMLDivElement>) => {
    // The handle is on the panel's left edge: dragging left widens it.
    if (drag.current) useProjectPanelStore.getState().setWidth(drag.current.width + drag.current.x - e.clientX, room());
  };
  const endDrag = () => {
    drag.current = null;
  };
  const keyResize = (e: KeyboardEvent<HTMLDivElement>) => {
    const step = e.shiftKey ? 64 : 16;
    const now = panel.current?.getBoundingClientRect().width ?? 0;
    if (e.key === 'ArrowLeft') useProjectPanelStore.getState().setWidth(now + step, room());
    else if (e.key === 'ArrowRight') useProjectPanelStore.getState().setWidth(now - step, room());
    else return;
    e.preventDefault();
  };
  return (
    <aside
      ref={panel}
      className={tab ? 'project-panel' : 'project-panel project-panel--closed'}
      data-testid="project-panel"
      data-tab={tab ?? ''}
      style={shown !== null ? { width: shown } : undefined}
    >
      {tab && (
        <div
          className="project-panel-resize"
          role="separator"
          aria-orientation="vertical"
          aria-label="拖动以调整面板宽度"
          aria-valuenow={shown ?? undefined}
          tabIndex={0}
          data-testid="project-panel-resize"
          title="拖动以调整面板宽度"
          onPointerDown={startDrag}
          onPointerMove={moveDrag}
          onPointerUp={endDrag}
          onPointerCancel={endDrag}
          onKeyDown={keyResize}
        />
      )}
      <nav className="project-tabs" role="tablist">
        <TabButtons tabs={TABS} selected={tab} className="project-tab" testIdPrefix="project-tab" onChoose={(id) => choose(tab === id ? null : id)} />
      </nav>
      {/* Only the open tab is mounted; a tab that must outlive switching keeps its state in a store. */}
      {tab && (
        <div className="project-tab-body">
          {tab === 'files' && <FilesTab projectPath={projectPath} sessionId={sessionId} />}
          {tab === 'search' && <SearchTab projectPath={projectPath} sessionId={sessionId} />}
          {tab === 'git' && (
            <Suspense fallback={<div className="project-empty">正在加载…</div>}>
              <GitTab projectPath={projectPath} sessionId={sessionId} />
            </Suspense>
          )}
          {tab === 'terminal' && <TerminalTab projectPath={projectPath} sessionId={sessionId} />}
          {tab === 'trace' && <TraceTab projectPath={projectPath} sessionId={sessionId} />}
          {tab === 'results' && <ResultsTab projectPath={projectPath} sessionId={sessionId} />}
        </div>
      )}
    </aside>
  );
});
