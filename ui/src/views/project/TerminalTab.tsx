// The project's terminals: one tab per shell, a new one with "＋", a kill with "×". The xterm
// view itself loads on first use.
import { lazy, Suspense, useEffect } from 'react';
import { useTerminalsStore, type TerminalRecord } from '../../store/terminals';
import '../terminal/terminal.css';

const XtermView = lazy(() => import('../terminal/XtermView'));

const EMPTY: TerminalRecord[] = [];

function stateText(t: TerminalRecord): string | null {
  if (t.state === 'starting') return '启动中…';
  if (t.state === 'exited') return t.exitCode === null ? '已退出' : `已退出（${t.exitCode}）`;
  if (t.state === 'failed') return '启动失败';
  return null;
}

export function TerminalTab({ projectPath }: { projectPath: string; sessionId: string | null }) {
  const all = useTerminalsStore((s) => s.terminals);
  const activeId = useTerminalsStore((s) => s.active[projectPath]);
  const error = useTerminalsStore((s) => s.error[projectPath]);
  const { load, create, kill, setActive } = useTerminalsStore.getState();
  const terminals = all.filter((t) => t.projectPath === projectPath);
  const list = terminals.length ? terminals : EMPTY;
  const active = list.find((t) => t.id === activeId) ?? list.at(-1) ?? null;

  useEffect(() => {
    let gone = false;
    // The first visit finds the shells left from before a page reload, or starts one.
    const first = !useTerminalsStore.getState().listed[projectPath];
    void load(projectPath).then((any) => {
      if (!gone && first && !any) void create(projectPath);
    });
    return () => {
      gone = true;
    };
  }, [projectPath, load, create]);

  return (
    <div className="terminal-tab" data-testid="project-terminal-tab">
      <div className="terminal-bar" role="tablist">
        {list.map((t) => (
          <div key={t.id} className={t === active ? 'terminal-chip terminal-chip--on' : 'terminal-chip'} data-state={t.state}>
            <button type="button" role="tab" aria-selected={t === active} className="terminal-pick" data-testid="terminal-tab" data-terminal={t.id} onClick={() => setActive(projectPath, t.id)}>
              终端 {t.number}
              {stateText(t) && <span className="terminal-state"> · {stateText(t)}</span>}
            </button>
            <button type="button" className="terminal-kill" data-testid="terminal-kill" title="结束终端" aria-label={`结束终端 ${t.number}`} onClick={() => void kill(t.id)}>
              ×
            </button>
          </div>
        ))}
        <button type="button" className="icon-button" data-testid="terminal-new" title="新建终端" onClick={() => void create(projectPath)}>
          ＋
        </button>
      </div>
      {error && <div className="git-error" role="alert">{error}</div>}
      {active?.error && (
        <div className="git-error" role="alert" data-testid="terminal-error">
          {active.error}
        </div>
      )}
      {/* Drawn once the shell exists: its replay and size go to a terminal the native side knows. */}
      {active && (active.state === 'running' || active.state === 'exited') && (
        <Suspense fallback={<div className="project-empty">正在加载终端…</div>}>
          <XtermView key={active.id} id={active.id} />
        </Suspense>
      )}
      {list.length === 0 && <div className="project-empty">没有终端</div>}
    </div>
  );
}
