// The session's messages in one scrolling column: a virtual list (only the rows on screen are
// in the DOM), the live turn as its last row. It follows the bottom while the user is there,
// and offers a jump back when they scrolled up.
import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { shownError } from '../chat/errors';
import { retryText } from '../chat/retry';
import type { Message } from '../chat/types';
import { blocksToItems, steeredInputs, turnItems, turnKey, type LiveTurn } from '../chat/turn';
import { formatDuration } from '../chat/format';
import { copyText } from '../store/desktop';
import { useChatStore } from '../store/chat';
import { useAccountStore } from '../features/account/account';
import type { PendingSend } from '../chat/status';
import { TurnView } from './Turn';
import { newlyArrived, useFollowBottom, type FollowBottom } from './followBottom';
import { sessionRequests, usePermissionsStore } from '../store/permissions';
import { anchorIds } from './PermissionCard';
import { ShownSession } from './shownSession';
import { compactionMarkers, localTime, operationText, tokensText, useCompactionStore, type CompactionOperation } from '../store/compaction';

function CopyButton({ text }: { text: string }) {
  const [note, setNote] = useState<string | null>(null);
  return (
    <button
      type="button"
      className="link-button"
      data-testid="message-copy"
      onClick={() => {
        if (text === '') {
          setNote('没有可复制的内容');
          return;
        }
        copyText(text).then(
          () => setNote('已复制'),
          (e) => setNote(shownError(e)),
        );
      }}
    >
      {note ?? '复制'}
    </button>
  );
}

const FILE_LINE = /^\[(项目文件|外部文件)\] (.+)$/;

const UserMessage = memo(function UserMessage({ message, pending, onResend, actions }: { message: Message; pending?: PendingSend; onResend?: () => void; actions?: MessageActions }) {
  const lines = message.content.split('\n');
  const files: string[] = [];
  let i = 0;
  while (i < lines.length && FILE_LINE.test(lines[i])) files.push(lines[i++]);
  const text = lines.slice(i).join('\n');
  const state = pending?.message.id === message.id ? pending.state : undefined;
  return (
    <div className="message message--user" data-testid="message" data-role="user" data-id={message.id} data-send={state ?? ''}>
      {files.length > 0 && (
        <div className="file-chips">
          {files.map((f) => (
            <span key={f} className="path-chip">
              {FILE_LINE.exec(f)?.[2]}
            </span>
          ))}
        </div>
      )}
      <div className="user-text">{text}</div>
      {actions && <div className="message-foot message-foot--user">{actions(message)}</div>}
      {(state === 'saving' || state === 'sending') && <div className="send-state">待发送</div>}
      {state === 'failed' && (
        <div className="send-state send-state--failed" data-testid="send-failed" role="alert">
          {/* Why it was refused is the composer's error, right under it. */}
          未发送
          {needsSignIn(pending?.error) && (
            <button type="button" className="link-button" data-testid="go-sign-in" onClick={pointAtAccount}>
              前往登录
            </button>
          )}
          <button type="button" className="link-button" data-testid="resend" onClick={onResend}>
            重新发送
          </button>
        </div>
      )}
    </div>
  );
});

// A send refused for want of a credential points the person at the account area's sign-in.
const NO_CREDENTIAL = 'API 端点未携带有效凭证';
export function needsSignIn(error: string | undefined): boolean {
  return error !== undefined && error.includes(NO_CREDENTIAL);
}
function pointAtAccount(): void {
  useAccountStore.getState().highlight();
  (globalThis.document?.querySelector('[data-testid="account-sign-in"]') as HTMLElement | null)?.focus();
}

/** Corvane's own notice in the chat (a "system" message): what the user must know about it. */
const NoticeRow = memo(function NoticeRow({ message }: { message: Message }) {
  return (
    <div className="chat-notice" role="note" data-testid="chat-notice" data-role="system" data-id={message.id}>
      {message.content}
    </div>
  );
});

/** An assistant turn, live or saved: one component, so a saved turn keeps the live one's DOM. */
const AssistantRow = memo(function AssistantRow({
  message,
  turn,
  projectPath,
  onRetry,
  actions,
}: {
  message?: Message;
  turn?: LiveTurn;
  projectPath?: string;
  onRetry?: () => void;
  actions?: MessageActions;
}) {
  const stored = useMemo(() => (message ? blocksToItems(message.blocks, message.content) : null), [message]);
  const live = turn !== undefined && !turn.done;
  const remote = turn?.remote === true || message?.remote === true;
  const items = useMemo(() => (turn ? turnItems(turn) : (stored?.items ?? [])), [turn, stored]);
  // A remote turn's prompt is on the device, not in this column: "again" would send another one.
  const retry = onRetry && !live && !remote && items.some((i) => i.k === 'error') ? onRetry : undefined;
  const stopReason = turn ? (turn.done ? turn.stopReason : undefined) : stored?.stopReason;
  const facts = message
    ? [
        message.model,
        message.durationMs !== null ? formatDuration(message.durationMs) : null,
        message.usage ? `${(message.usage.inputTokens + message.usage.outputTokens).toLocaleString('zh-CN')} 词元` : null,
      ].filter(Boolean)
    : [];
  return (
    <div
      className={`message message--assistant${live ? ' message--live' : ''}`}
      data-testid={message ? 'message' : 'live-turn'}
      data-role="assistant"
      data-id={message?.id}
      data-done={turn ? turn.done : undefined}
      data-remote={remote || undefined}
    >
      {remote && (
        <div className="turn-origin" data-testid="turn-remote" title="此回合由已配对的远程设备发起，不保存在本机的历史中">
          远程
        </div>
      )}
      <TurnView items={items} live={live} stopReason={stopReason} projectPath={projectPath} onRetry={retry} />
      {stored?.images.map((src, i) => (
        <img key={i} className="message-image" src={src} alt="" />
      ))}
      {message && (
        <div className="message-foot">
          <span className="message-facts">{facts.join(' · ')}</span>
          <CopyButton text={message.content} />
          {/* What the actions take on (a hand-off of the message) needs it stored. */}
          {!remote && actions?.(message)}
        </div>
      )}
    </div>
  );
});

/**
 * The wait for the model's first answer, counted each second, with the agent's retry of a failed
 * model call when it reports one (its attempt and what it waits for). Between its reports the
 * clock is what the window can honestly show of that wait.
 */
function Waiting({ since, sessionId }: { since: number; sessionId: string }) {
  const [, tick] = useState(0);
  const retry = useChatStore((s) => s.meta[sessionId]?.apiRetry);
  useEffect(() => {
    const t = setInterval(() => tick((x) => x + 1), 1000);
    return () => clearInterval(t);
  }, []);
  const seconds = Math.max(0, Math.floor((performance.now() - since) / 1000));
  return (
    <div className="turn-wait-box">
      <p className="turn-wait" data-testid="turn-waiting" data-seconds={seconds}>
        正在等待模型回复… 已等待 {seconds} 秒{!retry && seconds >= 10 ? '（模型 API 未答复时智能体会自动重试）' : ''}
      </p>
      {retry && (
        <p className="turn-wait notice-detail" data-testid="turn-retry-status" data-attempt={retry.attempt} data-max={retry.maxRetries}>
          {retryText(retry)}
        </p>
      )}
    </div>
  );
}

type Row = { key: string; message: Message };

/** What a stored message offers besides copying (the hand-off actions); keep it stable across renders. */
export type MessageActions = (message: Message) => React.ReactNode;

const NO_COMPACTIONS: CompactionOperation[] = [];

/** Where the agent compacted the conversation: what came before reached it only as a summary. */
function CompactionMarker({ ops }: { ops: CompactionOperation[] }) {
  const switches = useCompactionStore((c) => c.switchCompactions);
  return (
    <>
      {ops.map((op) => (
        <div key={op.operationId} className="compaction-marker" role="separator" data-testid="compaction-marker" data-operation={op.operationId}>
          <span>
            {op.mode === 'auto' ? '自动压缩' : switches[op.operationId] ? '切换模型前压缩' : '手动压缩'} · {operationText(op)}
          </span>
          <span className="notice-detail">{localTime(op.observedAt)}</span>
          {tokensText(op) && <span className="notice-detail">{tokensText(op)}</span>}
        </div>
      ))}
    </>
  );
}

/**
 * Brings the column to what the user has to act on, wherever they had scrolled: their own new
 * message when it is sent, and a permission request or question once it sits in the column
 * under its tool card (it may come before its card and wait in the dock until then). Requests
 * shown outside the column (the dock) are in view already.
 */
function useFollowAttention(sessionId: string, live: LiveTurn | undefined, scroller: React.RefObject<HTMLElement>, { jump }: FollowBottom) {
  const sent = useChatStore((st) => st.pending[sessionId]?.message.id);
  const requests = usePermissionsStore((s) => s.requests);
  const tools = live && !live.done ? [...anchorIds(live.items, true)].join('\n') : '';
  const asks = useMemo(() => {
    const inColumn = new Set(tools === '' ? [] : tools.split('\n'));
    return sessionRequests(requests, sessionId)
      .filter((r) => !r.background && r.toolCallId !== undefined && inColumn.has(r.toolCallId))
      .map((r) => r.requestId);
  }, [requests, sessionId, tools]);
  const shownSent = useRef<{ session: string; id: string | undefined } | null>(null);
  useEffect(() => {
    const before = shownSent.current;
    shownSent.current = { session: sessionId, id: sent };
    // A session opened with a send already on its way starts at its end anyway.
    if (sent !== undefined && before?.session === sessionId && before.id !== sent) jump();
  }, [sessionId, sent, jump]);
  // An input sent into the running turn is the user's own new message too: the answer to it follows.
  const steered = live && !live.done ? (live.steers?.length ?? 0) : 0;
  const shownSteers = useRef<{ session: string; count: number }>({ session: sessionId, count: steered });
  useEffect(() => {
    const before = shownSteers.current;
    shownSteers.current = { session: sessionId, count: steered };
    if (before.session === sessionId && steered > before.count) jump();
  }, [sessionId, steered, jump]);
  const seenAsks = useRef<{ session: string; ids: string[] }>({ session: sessionId, ids: [] });
  useEffect(() => {
    const before = seenAsks.current.session === sessionId ? seenAsks.current.ids : [];
    seenAsks.current = { session: sessionId, ids: asks };
    const fresh = newlyArrived(before, asks);
    if (fresh.length === 0) return undefined;
    // Drawn under its tool card by this update or a later one: brought into view once it is laid
    // out. Where it never shows in the column, the jump chip still names it.
    let frame = 0;
    let tries = 0;
    const bring = () => {
      if (showCard(scroller.current, fresh[0], jump) || ++tries >= CARD_FRAMES) return;
      frame = requestAnimationFrame(bring);
    };
    frame = requestAnimationFrame(bring);
    return () => cancelAnimationFrame(frame);
  }, [sessionId, asks, scroller, jump]);
  return asks;
}

/** How many frames a new card is looked for in the column before the chip alone announces it. */
const CARD_FRAMES = 30;

/** Brings the card of request `id` into view (following the end again); false when not drawn. */
function showCard(el: HTMLElement | null, id: string | undefined, jump: () => void): boolean {
  const card = el && id !== undefined ? [...el.querySelectorAll<HTMLElement>('[data-request]')].find((c) => c.dataset.request === id) : undefined;
  if (!el || !card) return false;
  jump();
  card.scrollIntoView({ block: 'nearest' });
  return true;
}

export interface MessageListProps {
  sessionId: string;
  messages: readonly Message[];
  live?: LiveTurn;
  pending?: PendingSend;
  projectPath?: string;
  onResend?: () => void;
  /** Sends the text again: offered on the error of the last turn, once the session is idle. */
  onRetry?: (text: string) => void;
  /** Shown under the live turn (finalising problems and the like). */
  footer?: React.ReactNode;
  actions?: MessageActions;
}

export function MessageList({ sessionId, messages: all, live, pending, projectPath, onResend, onRetry, footer, actions }: MessageListProps) {
  const liveSteers = live?.steers;
  // The inputs sent into a turn stand inside it, not as rows of their own.
  const steers = useMemo(() => steeredInputs(all, liveSteers), [all, liveSteers]);
  const messages = useMemo(() => (steers.size === 0 ? all : all.filter((m) => !(m.role === 'user' && steers.has(m.id)))), [all, steers]);
  const scrollRef = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const follow = useFollowBottom(scrollRef, contentRef, endRef, sessionId);
  const { away, jump } = follow;
  const asks = useFollowAttention(sessionId, live, scrollRef, follow);
  // A turn that streamed here and was saved stays in the live turn's place while it is the last
  // message, under the live turn's key: its nodes are kept instead of being built again (a long
  // answer would otherwise be rendered and laid out anew the moment it ends).
  const settled = useChatStore((st) => {
    const f = st.finalise[sessionId];
    return f?.state === 'done' ? f.message.id : undefined;
  });
  const liveKey = useRef<{ session: string; key: string } | null>(null);
  if (live) liveKey.current = { session: sessionId, key: turnKey(live) };
  const last = messages[messages.length - 1];
  const tail = !live && last && last.id === settled && last.role !== 'user' && liveKey.current?.session === sessionId ? last : undefined;
  const rows = useMemo<Row[]>(
    () => (tail ? messages.slice(0, -1) : messages).map((m) => ({ key: m.id, message: m })),
    [messages, tail],
  );

  // The prompt of the last turn goes again as a new send, under what the session would send now.
  const lastPrompt = useMemo(() => [...messages].reverse().find((m) => m.role === 'user')?.content, [messages]);
  const idle = !(live && !live.done) && (pending === undefined || pending.state === 'failed');
  const retry = onRetry && idle && lastPrompt ? () => onRetry(lastPrompt) : undefined;
  const lastRow = live || tail ? -1 : rows.length - 1;
  const compactions = useCompactionStore((c) => c.history[sessionId] ?? NO_COMPACTIONS);
  const markers = useMemo(() => compactionMarkers(messages, compactions), [messages, compactions]);
  // Past the virtual rows: before the saved turn kept in the live turn's place, or after everything.
  const beforeTail = [...markers].filter(([i]) => i >= rows.length && i < messages.length).flatMap(([, ops]) => ops);
  const atEnd = [...markers].filter(([i]) => i >= messages.length && i >= rows.length).flatMap(([, ops]) => ops);

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => 120,
    overscan: 6,
    getItemKey: (i) => rows[i].key,
    // A scroll re-renders the list with the next update, not at once inside the scroll event:
    // while an answer streams the list scrolls every frame, and the rows on screen barely move.
    useFlushSync: false,
  });

  // A newly opened session starts at its end.
  useEffect(() => {
    if (rows.length > 0) virtualizer.scrollToIndex(rows.length - 1, { align: 'end' });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  const items = virtualizer.getVirtualItems();
  return (
    <ShownSession.Provider value={sessionId}>
      <div className="message-scroll" ref={scrollRef} data-testid="message-list" data-count={all.length}>
        <div className="message-content" ref={contentRef}>
          <div className="message-space" style={{ height: virtualizer.getTotalSize() }}>
            <div className="message-window" style={{ transform: `translateY(${items[0]?.start ?? 0}px)` }}>
              {items.map((vi) => {
                const row = rows[vi.index];
                return (
                  <div key={vi.key} data-index={vi.index} ref={virtualizer.measureElement} className="message-row">
                    {markers.has(vi.index) && <CompactionMarker ops={markers.get(vi.index)!} />}
                    {row.message.role === 'user' ? (
                      <UserMessage message={row.message} pending={pending} onResend={onResend} actions={actions} />
                    ) : row.message.role === 'system' ? (
                      <NoticeRow message={row.message} />
                    ) : (
                      <AssistantRow message={row.message} projectPath={projectPath} onRetry={vi.index === lastRow ? retry : undefined} actions={actions} />
                    )}
                  </div>
                );
              })}
            </div>
          </div>
          {beforeTail.length > 0 && <CompactionMarker ops={beforeTail} />}
          {/* The live turn flows after the virtual rows: its growth never re-measures the history. */}
          {(live || tail) && (
            <div className="message-row message-row--live">
              <AssistantRow key={live ? turnKey(live) : liveKey.current!.key} turn={live} message={tail} projectPath={projectPath} onRetry={retry} actions={actions} />
            </div>
          )}
          {!live && !tail && pending?.state === 'sent' && (
            <div className="message-row message-row--live">
              <Waiting since={pending.startedAt} sessionId={sessionId} />
            </div>
          )}
          {atEnd.length > 0 && <CompactionMarker ops={atEnd} />}
          {footer}
        </div>
        <div className="message-end" ref={endRef} aria-hidden="true" />
        {away && asks.length > 0 && (
          // A card waits below: the chip says so and goes to the card itself.
          <button type="button" className="jump-latest jump-latest--ask" data-testid="jump-latest" data-ask={asks[0]} onClick={() => showCard(scrollRef.current, asks[0], jump) || jump()}>
            ↓ 智能体在等待你的许可
          </button>
        )}
        {away && asks.length === 0 && (
          <button type="button" className="jump-latest" data-testid="jump-latest" onClick={jump}>
            ↓ 跳到最新
          </button>
        )}
      </div>
    </ShownSession.Provider>
  );
}
