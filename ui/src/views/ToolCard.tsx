// One tool call of a turn: a one-line header (kind, title, status, time) that opens to a view
// chosen by the exact tool name: an edit's diff, a written file, a shell command and its
// output, a read range, a search pattern, or the input as JSON.
import { memo, useContext, useEffect, useRef, useState } from 'react';
import type { TurnItem } from '../chat/turn';
import { diffRows, type DiffLine } from '../model/diff';
import { colourPending, highlight, highlightFence, languageOfPath, PENDING_CLASS } from '../render/highlight';
import { formatDuration } from '../chat/format';
import { showCallInTrace } from '../store/trace';
import { usePermissionsStore } from '../store/permissions';
import { ShownSession } from './shownSession';
import { readablePayload, shownToolTitle } from '../chat/traceTexts';

type Tool = Extract<TurnItem, { k: 'tool' }>;

const STATUS_TEXT: Record<Tool['status'], string> = {
  pending: '等待中',
  running: '运行中',
  completed: '已完成',
  failed: '失败',
  cancelled: '已停止',
  interrupted: '已中断',
};

const OUTPUT_LINES = 20;
const WRITE_LINES = 40;

// Escape sequences of terminal colours and cursor moves; shown as plain text without them.
// eslint-disable-next-line no-control-regex
const ANSI = /\u001b\[[0-9;?]*[ -/]*[@-~]|\u001b\][^\u0007]*\u0007/g;

export function stripAnsi(s: string): string {
  return s.replace(ANSI, '');
}

function parseInput(input: string | undefined): Record<string, unknown> | null {
  if (!input || !input.trimStart().startsWith('{')) return null;
  try {
    const v = JSON.parse(input);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function str(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}

/** The frame of a file change: its path, the line counts and the rows, long ones folded. */
function ChangeTable({ testId, path, rows, added, removed, limit }: { testId: string; path: string; rows: readonly DiffLine[]; added: number; removed?: number; limit?: number }) {
  const [all, setAll] = useState(false);
  const lang = languageOfPath(path);
  const shown = all || limit === undefined ? rows : rows.slice(0, limit);
  return (
    <div className="diff" data-testid={testId}>
      <div className="diff-head">
        <span className="diff-path">{path}</span>
        <span className="diff-stat">
          <span className="diff-add">+{added}</span>
          {removed !== undefined && <> <span className="diff-del">−{removed}</span></>}
        </span>
      </div>
      <table className="diff-table">
        <tbody>
          <UnifiedRows rows={shown} lang={lang} />
        </tbody>
      </table>
      {shown.length < rows.length && (
        <button type="button" className="link-button" onClick={() => setAll(true)}>
          显示全部（{rows.length} 行）
        </button>
      )}
    </div>
  );
}

export function DiffView({ path, oldText, newText }: { path: string; oldText: string; newText: string }) {
  const { rows, added, removed } = diffRows(oldText, newText);
  return <ChangeTable testId="diff-view" path={path} rows={rows} added={added} removed={removed} />;
}

/** The rows of a unified diff: old and new line numbers, the mark, the highlighted line. */
export function UnifiedRows({ rows, lang }: { rows: readonly DiffLine[]; lang: string }) {
  return (
    <>
      {rows.map((r, i) =>
        r.kind === 'gap' ? (
          <tr key={i} className="diff-gap">
            <td colSpan={4}>{r.text}</td>
          </tr>
        ) : (
          <tr key={i} className={`diff-${r.kind}`} data-kind={r.kind}>
            <td className="diff-no">{r.oldNo ?? ''}</td>
            <td className="diff-no">{r.newNo ?? ''}</td>
            <td className="diff-mark">{r.kind === 'add' ? '+' : r.kind === 'del' ? '−' : ' '}</td>
            <td className="diff-code">
              <code dangerouslySetInnerHTML={{ __html: highlight(r.text, lang) }} />
            </td>
          </tr>
        ),
      )}
    </>
  );
}

function Output({ text }: { text: string }) {
  const [all, setAll] = useState(false);
  // A result that is JSON (an MCP tool's, mostly) reads indented, and folds away.
  const payload = readablePayload(text);
  if (payload.json) {
    return (
      <details className="tool-output json-fold" data-testid="tool-output" data-json="true" open>
        <summary>结果数据（{payload.text.split('\n').length} 行）</summary>
        <pre className="code">{payload.text}</pre>
      </details>
    );
  }
  const clean = stripAnsi(text);
  const lines = clean.split('\n');
  const shown = all ? clean : lines.slice(0, OUTPUT_LINES).join('\n');
  return (
    <div className="tool-output" data-testid="tool-output">
      <pre className="code">{shown}</pre>
      {!all && lines.length > OUTPUT_LINES && (
        <button type="button" className="link-button" onClick={() => setAll(true)}>
          显示全部（{lines.length} 行）
        </button>
      )}
    </div>
  );
}

/** A written file: every line new. */
function WriteView({ path, content }: { path: string; content: string }) {
  const rows = content.split('\n').map((text, i): DiffLine => ({ kind: 'add', text, newNo: i + 1 }));
  return <ChangeTable testId="write-view" path={path} rows={rows} added={rows.length} limit={WRITE_LINES} />;
}

/** A tool's input as text: long JSON shows plain at once and is coloured in the worker. */
function JsonView({ text, lang }: { text: string; lang: string }) {
  const ref = useRef<HTMLElement>(null);
  const { html, pending } = highlightFence(text, lang);
  useEffect(() => {
    if (pending && ref.current) colourPending(ref.current.parentElement!);
  }, [html, pending]);
  return (
    <pre className="code" data-testid="json-view">
      <code ref={ref} className={pending ? `language-${lang} ${PENDING_CLASS}` : undefined} dangerouslySetInnerHTML={{ __html: html }} />
    </pre>
  );
}

export function ToolBody({ tool, running = false }: { tool: Tool; running?: boolean }) {
  const input = parseInput(tool.input);
  const exact = tool.exact ?? '';
  const path = str(input?.file_path) ?? str(input?.path) ?? '';
  let body;
  if (input && (exact === 'Edit' || exact === 'MultiEdit' || (str(input.old_string) !== undefined && str(input.new_string) !== undefined))) {
    const edits = Array.isArray(input.edits)
      ? (input.edits as Record<string, unknown>[])
      : [{ old_string: input.old_string, new_string: input.new_string }];
    body = edits.map((e, i) => <DiffView key={i} path={path} oldText={str(e.old_string) ?? ''} newText={str(e.new_string) ?? ''} />);
  } else if (input && (exact === 'Write' || (exact === '' && tool.name === 'write')) && str(input.content) !== undefined) {
    body = <WriteView path={path} content={str(input.content) ?? ''} />;
  } else if (input && (exact === 'Bash' || str(input.command) !== undefined)) {
    body = (
      <div className="tool-command" data-testid="bash-view">
        {str(input.description) && <p className="tool-note">{str(input.description)}</p>}
        <pre className="code code--shell">
          <code dangerouslySetInnerHTML={{ __html: highlight(str(input.command) ?? '', 'bash') }} />
        </pre>
        {running && (tool.output === undefined || tool.output === '') && (
          <p className="tool-note" data-testid="bash-running">
            命令运行中：智能体在命令结束时才发送它的输出
          </p>
        )}
      </div>
    );
  } else if (input && (exact === 'Read' || exact === 'Grep' || exact === 'Glob')) {
    const range =
      typeof input.offset === 'number' || typeof input.limit === 'number'
        ? ` 第 ${(input.offset as number | undefined) ?? 1} 行起${typeof input.limit === 'number' ? `，${input.limit} 行` : ''}`
        : '';
    body = (
      <p className="tool-note" data-testid="read-view">
        {exact === 'Read' ? <span className="path-chip">{path}</span> : <code>{str(input.pattern) ?? ''}</code>}
        {exact === 'Read' ? range : str(input.path) ? ` 于 ${str(input.path)}` : ''}
      </p>
    );
  } else if (tool.input !== undefined && tool.input !== '') {
    const pretty = input ? JSON.stringify(input, null, 2) : tool.input;
    body = <JsonView text={pretty} lang={input ? 'json' : ''} />;
  }
  return (
    <div className="tool-body">
      {body}
      {tool.output !== undefined && tool.output !== '' && <Output text={tool.output} />}
    </div>
  );
}

// The icons are drawn, not typed: an emoji needs a colour-emoji font that a fresh machine
// may not have, and then shows as an empty box. Each is a 16-unit stroke drawing.
type IconName = 'read' | 'edit' | 'write' | 'terminal' | 'search' | 'fetch' | 'think' | 'tool';

const ICON_PATHS: Record<IconName, string> = {
  read: 'M4 1.5h5.5L13 5v9.5H4z M9.5 1.5V5H13 M6 8h5 M6 10.5h5 M6 13h3',
  edit: 'M11 2.5l2.5 2.5-8 8H3v-2.5z M9.5 4l2.5 2.5',
  write: 'M3 1.5h6.5L13 5v9.5H3z M9.5 1.5V5H13 M8 7.5v5 M5.5 10h5',
  terminal: 'M1.5 3h13v10h-13z M4 6l2.5 2L4 10 M8 10.5h4',
  search: 'M7 2.5a4.5 4.5 0 1 0 0 9a4.5 4.5 0 1 0 0-9z M10.3 10.3L14 14',
  fetch: 'M8 1.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13z M1.5 8h13 M8 1.5c-2.4 2.4-2.4 10.6 0 13 M8 1.5c2.4 2.4 2.4 10.6 0 13',
  think: 'M3 3h10v7H7.5L4.5 13v-3H3z M5.5 6.5h5',
  tool: 'M10.5 1.8a3.5 3.5 0 0 0-3.3 4.6L2 11.6 4.4 14l5.2-5.2a3.5 3.5 0 0 0 4.6-3.3l-2 2-2.3-.4-.4-2.3z',
};

const ICON_OF_TOOL: Record<string, IconName> = {
  read: 'read', edit: 'edit', multiedit: 'edit', write: 'write', bash: 'terminal', grep: 'search', glob: 'search', search: 'search',
  websearch: 'search', fetch: 'fetch', webfetch: 'fetch', think: 'think',
};

export function toolIcon(tool: Pick<Tool, 'name' | 'exact'>): IconName {
  const key = (tool.exact ?? tool.name).toLowerCase();
  return ICON_OF_TOOL[key] ?? ICON_OF_TOOL[tool.name] ?? 'tool';
}

function ToolIcon({ name }: { name: IconName }) {
  return (
    <svg className="tool-icon" data-icon={name} viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      <path d={ICON_PATHS[name]} fill="none" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

// The cards the user opened, by tool call id: a turn's card is drawn anew when the turn is saved
// (or scrolled back into view), and must come back as the user left it.
const openCards = new Set<string>();

/**
 * The seconds a call of the live turn has been under way, counted each second until it ends.
 * The agent reports nothing of a running command (its status stays "pending" and its output
 * comes with its end), so the window's own clock is what shows that it runs.
 */
function useElapsed(tool: Tool, live: boolean): number | null {
  const running = live && tool.endedAt === undefined && (tool.status === 'pending' || tool.status === 'running') && tool.startedAt !== 0;
  const [, tick] = useState(0);
  useEffect(() => {
    if (!running) return undefined;
    const t = setInterval(() => tick((x) => x + 1), 1000);
    return () => clearInterval(t);
  }, [running]);
  return running ? Math.max(0, Math.floor((performance.now() - tool.startedAt) / 1000)) : null;
}

/**
 * The member a lead's delegation starts: the `subagent_type` of an Agent (or Task) call's input,
 * or null for any other call. The member's own work is traced under the call, not shown here.
 */
export function delegatedMember(tool: Pick<Tool, 'name' | 'exact' | 'input'>): string | null {
  const name = tool.exact ?? tool.name;
  if ((name !== 'Agent' && name !== 'Task') || !tool.input) return null;
  try {
    const input: unknown = JSON.parse(tool.input);
    const member = input && typeof input === 'object' ? (input as Record<string, unknown>).subagent_type : undefined;
    return typeof member === 'string' && member !== '' ? member : null;
  } catch {
    return null;
  }
}

export const ToolCard = memo(function ToolCard({ tool, projectPath, live = false }: { tool: Tool; projectPath?: string; live?: boolean }) {
  const [open, setOpenState] = useState(() => openCards.has(tool.id));
  const setOpen = (next: (v: boolean) => boolean) =>
    setOpenState((v) => {
      const value = next(v);
      if (value) openCards.add(tool.id);
      else openCards.delete(tool.id);
      return value;
    });
  const sessionId = useContext(ShownSession);
  // A call the user refused ends "failed" on the agent's side; the card says what happened.
  const refused = usePermissionsStore((s) => s.refusedTools[tool.id] === true) && tool.status === 'failed';
  const title = shownToolTitle(projectPath && tool.title.includes(projectPath + '/') ? tool.title.split(projectPath + '/').join('') : tool.title);
  const member = delegatedMember(tool);
  // A failed call offers its trace row at once (its error context is there), and so does a
  // delegation (the member's calls are indented under it there); others when opened.
  const jump =
    sessionId && (open || member !== null || (tool.status === 'failed' && !refused)) ? (
      <button type="button" className="link-button tool-trace-jump" data-testid="tool-trace-jump" onClick={() => showCallInTrace(sessionId, tool.id)}>
        在调用轨迹中查看
      </button>
    ) : null;
  const duration = tool.endedAt !== undefined && tool.startedAt !== 0 ? tool.endedAt - tool.startedAt : tool.startedAt === 0 ? tool.endedAt : undefined;
  const elapsed = useElapsed(tool, live);
  const asking = usePermissionsStore((p) => live && Object.values(p.requests).some((r) => r.toolCallId === tool.id));
  // A call of the live turn that waits for no answer of the user is under way, whatever the
  // agent's "pending" says.
  const status: Tool['status'] = elapsed !== null && !asking ? 'running' : tool.status;
  const statusText = elapsed !== null && asking ? '等待确认' : STATUS_TEXT[status];
  return (
    <div
      className={`tool-card tool-card--${refused ? 'refused' : status}`}
      data-testid="tool-card"
      data-status={tool.status}
      data-refused={refused || undefined}
      data-tool={tool.exact ?? tool.name}
      data-open={open}
    >
      <button type="button" className="tool-head" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <ToolIcon name={toolIcon(tool)} />
        <span className="tool-title" title={tool.title}>
          {title || tool.name}
        </span>
        {member !== null && (
          <span className="chip" data-testid="tool-delegate">
            {`委派给：${member}`}
          </span>
        )}
        <span className="tool-status" data-testid="tool-status">
          {status === 'running' && <span className="spinner" />}
          {refused ? '已拒绝' : statusText}
        </span>
        {duration !== undefined && <span className="tool-time">{formatDuration(duration)}</span>}
        {elapsed !== null && (
          <span className="tool-time" data-testid="tool-elapsed">
            已运行 {elapsed} 秒
          </span>
        )}
      </button>
      {open && <ToolBody tool={tool} running={elapsed !== null && !asking} />}
      {jump}
    </div>
  );
});
