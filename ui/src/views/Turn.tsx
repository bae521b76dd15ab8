// The items of one assistant turn, live or stored: answer text, thinking, tool cards, the plan
// and error notes, followed by the turn's end when it did not end normally.
import { Fragment, memo, useContext, useEffect, useState } from 'react';
import type { TurnItem } from '../chat/turn';
import { errorDetail, shownError } from '../chat/errors';
import { useChatStore } from '../store/chat';
import { Markdown } from './Markdown';
import { ToolCard } from './ToolCard';
import { ToolPermissions } from './PermissionCard';
import { ShownSession } from './shownSession';

export const STOP_TEXT: Record<string, string> = {
  cancelled: '已停止',
  max_tokens: '已达到输出长度上限',
  max_turn_requests: '已达到最大轮次',
  refusal: '模型拒绝了此请求',
  unknown: '回合已结束',
  disconnected: '连接已断开',
};

/** An input the user sent into the running turn, where the agent took it: its stored message. */
function SteerNote({ inputId }: { inputId: string }) {
  const sid = useContext(ShownSession);
  const content = useChatStore((c) => (sid ? c.history[sid]?.find((m) => m.id === inputId)?.content : undefined));
  if (content === undefined) return null;
  return (
    <div className="message message--user message--steer" data-testid="steer-message" data-role="user" data-id={inputId}>
      <div className="steer-label">引导</div>
      <div className="user-text">{content}</div>
    </div>
  );
}

function Thinking({ item, live }: { item: Extract<TurnItem, { k: 'thinking' }>; live: boolean }) {
  const [open, setOpen] = useState(false);
  const [, tick] = useState(0);
  const running = live && item.endedAt === undefined;
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => tick((x) => x + 1), 1000);
    return () => clearInterval(t);
  }, [running]);
  const ms = item.endedAt !== undefined ? item.endedAt - item.startedAt : performance.now() - item.startedAt;
  const label = running ? `思考中… ${Math.floor(ms / 1000)} 秒` : `已思考 ${Math.max(1, Math.round(ms / 1000))} 秒`;
  return (
    <div className="thinking" data-testid="thinking" data-open={open} data-running={running}>
      <button type="button" className="thinking-head" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        {label} {open ? '▾' : '▸'}
      </button>
      {open && <div className="thinking-body">{item.text}</div>}
    </div>
  );
}

const PLAN_MARK: Record<string, string> = { completed: '✓', in_progress: '◐', pending: '○' };

function Plan({ item }: { item: Extract<TurnItem, { k: 'plan' }> }) {
  const done = item.entries.filter((e) => e.status === 'completed').length;
  return (
    <div className="plan" data-testid="plan">
      <div className="plan-head">
        计划 · {done}/{item.entries.length}
      </div>
      <ol className="plan-list">
        {item.entries.map((e, i) => (
          <li key={i} className={`plan-entry plan-entry--${e.status}`} data-status={e.status} data-priority={e.priority}>
            <span className="plan-mark" aria-hidden="true">
              {PLAN_MARK[e.status] ?? '○'}
            </span>
            {e.content}
          </li>
        ))}
      </ol>
    </div>
  );
}

function ErrorNote({ text, onRetry }: { text: string; onRetry?: () => void }) {
  const shown = shownError(text);
  const detail = errorDetail(text);
  const stderr = shown.indexOf('\n\n--- Agent stderr');
  return (
    <div className="turn-error" role="alert" data-testid="turn-error">
      {stderr >= 0 ? (
        <>
          <p>{shown.slice(0, stderr)}</p>
          <pre className="code">{shown.slice(stderr + 2)}</pre>
        </>
      ) : (
        <p>{shown}</p>
      )}
      {detail && (
        <p className="notice-detail" data-testid="turn-error-detail">
          {detail}
        </p>
      )}
      {onRetry && (
        <button type="button" data-testid="turn-retry" onClick={onRetry}>
          重试
        </button>
      )}
    </div>
  );
}

export const TurnView = memo(function TurnView({
  items,
  live = false,
  stopReason,
  projectPath,
  onRetry,
}: {
  items: readonly TurnItem[];
  live?: boolean;
  stopReason?: string;
  projectPath?: string;
  /** Offered on the turn's last error. */
  onRetry?: () => void;
}) {
  let lastError = -1;
  items.forEach((it, i) => {
    if (it.k === 'error') lastError = i;
  });
  const lastText = live && items.length > 0 && items[items.length - 1].k === 'text' ? items.length - 1 : -1;
  const counts: Record<string, number> = {};
  return (
    <div className="turn">
      {items.map((it, i) => {
        // Keys by kind and order, not by event seq: a saved turn then keeps the live turn's nodes.
        const nth = (counts[it.k] = (counts[it.k] ?? 0) + 1);
        switch (it.k) {
          case 'text':
            return <Markdown key={`t${nth}`} text={it.text} streaming={i === lastText} />;
          case 'thinking':
            return <Thinking key={`k${nth}`} item={it} live={live} />;
          case 'tool':
            // The agent's requests about a tool of the live turn sit right under its card.
            return (
              <Fragment key={`c${it.id}`}>
                <ToolCard tool={it} projectPath={projectPath} live={live} />
                {live && <ToolPermissions toolCallId={it.id} />}
              </Fragment>
            );
          case 'plan':
            return <Plan key="plan" item={it} />;
          case 'error':
            return <ErrorNote key={`e${nth}`} text={it.text} onRetry={i === lastError ? onRetry : undefined} />;
          case 'steer':
            return <SteerNote key={`s${it.inputId}`} inputId={it.inputId} />;
          default:
            return null;
        }
      })}
      {live && items.length === 0 && <p className="turn-wait">正在等待回复…</p>}
      {stopReason !== undefined && STOP_TEXT[stopReason] && (
        <p className="turn-end" data-testid="turn-end" data-reason={stopReason}>
          {STOP_TEXT[stopReason]}
        </p>
      )}
    </div>
  );
});
