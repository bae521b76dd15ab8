// The project's side panel beside the chat: files, search, git and terminals of the session's
// project, the session's call trace and its results (the project's artifacts). Each tab is its
// own component and owns its state; the panel only chooses which one shows (the choice is kept in
// the panel store, which other views use to ask for a file, a turn's review or a tool call's trace
// row).
import { memo } from 'react';
import { useProjectPanelStore, type ProjectTab } from '../../store/projectPanel';
import { FilesTab } from './FilesTab';
import { SearchTab } from './SearchTab';
import { GitTab } from './GitTab';
import { TerminalTab } from './TerminalTab';
import { TraceTab } from './TraceTab';
import { ResultsTab } from './ResultsTab';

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
  return (
    <aside className={tab ? 'project-panel' : 'project-panel project-panel--closed'} data-testid="project-panel" data-tab={tab ?? ''}>
      <nav className="project-tabs" role="tablist">
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            className={tab === t.id ? 'project-tab project-tab--on' : 'project-tab'}
            data-testid={`project-tab-${t.id}`}
            onClick={() => choose(tab === t.id ? null : t.id)}
          >
            {t.label}
          </button>
        ))}
      </nav>
      {/* Only the open tab is mounted; a tab that must outlive switching keeps its state in a store. */}
      {tab && (
        <div className="project-tab-body">
          {tab === 'files' && <FilesTab projectPath={projectPath} sessionId={sessionId} />}
          {tab === 'search' && <SearchTab projectPath={projectPath} sessionId={sessionId} />}
          {tab === 'git' && <GitTab projectPath={projectPath} sessionId={sessionId} />}
          {tab === 'terminal' && <TerminalTab projectPath={projectPath} sessionId={sessionId} />}
          {tab === 'trace' && <TraceTab projectPath={projectPath} sessionId={sessionId} />}
          {tab === 'results' && <ResultsTab projectPath={projectPath} sessionId={sessionId} />}
        </div>
      )}
    </aside>
  );
});
