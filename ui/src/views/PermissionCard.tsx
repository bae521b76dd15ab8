// One request of the agent that waits for the user: a permission card (the tool call, its diff,
// the agent's options in the agent's order, keys 1…n) or the question form. Inline cards sit
// under their tool card in the live turn; the rest wait in the dock above the composer.
import { useEffect, useMemo } from 'react';
import { shownError } from '../chat/errors';
import type { TurnItem } from '../chat/turn';
import { canAnswer, usePermissionsStore, type PermissionOption, type PermissionRequest } from '../store/permissions';
import { useRoute } from '../router';
import { DiffView, ToolBody } from './ToolCard';
import { QuestionForm } from './QuestionForm';
import './permissions.css';

type Tool = Extract<TurnItem, { k: 'tool' }>;

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/** The diffs the agent attached to the tool call (ACP content items of type "diff"). */
export function toolCallDiffs(toolCall: Record<string, unknown> | null): { path: string; oldText: string; newText: string }[] {
  const content = toolCall?.content;
  if (!Array.isArray(content)) return [];
  const out = [];
  for (const c of content) {
    if (!isRecord(c) || c.type !== 'diff' || typeof c.newText !== 'string') continue;
    out.push({ path: typeof c.path === 'string' ? c.path : '', oldText: typeof c.oldText === 'string' ? c.oldText : '', newText: c.newText });
  }
  return out;
}

function locations(toolCall: Record<string, unknown> | null): string[] {
  const l = toolCall?.locations;
  if (!Array.isArray(l)) return [];
  return l.filter((x): x is { path: string } => isRecord(x) && typeof x.path === 'string').map((x) => x.path);
}

/**
 * The tool the call names, as the native rules read it: `_meta.claudeCode.toolName`, else the
 * agent's own `name` of the tool call. Never the title: the agent writes a shell command or a
 * task's description there.
 */
export function toolIdentity(toolCall: Record<string, unknown> | null): string | undefined {
  if (!toolCall) return undefined;
  const meta = isRecord(toolCall._meta) && isRecord(toolCall._meta.claudeCode) ? toolCall._meta.claudeCode : null;
  for (const v of [meta?.toolName, toolCall.name]) if (typeof v === 'string' && v !== '') return v;
  return undefined;
}

/** The tool call as a tool item, so its input shows in the tool views of the turn. */
function asTool(req: PermissionRequest): Tool | null {
  const tc = req.toolCall;
  if (!tc || tc.rawInput === undefined) return null;
  const exact = toolIdentity(tc);
  return {
    k: 'tool',
    seq: 0,
    id: req.toolCallId ?? req.requestId,
    name: exact?.toLowerCase() ?? 'tool',
    exact,
    title: req.title,
    input: typeof tc.rawInput === 'string' ? tc.rawInput : JSON.stringify(tc.rawInput),
    status: 'pending',
    startedAt: 0,
  };
}

const KIND_CLASS: Record<string, string> = {
  allow_once: 'button-primary',
  allow_always: 'permission-always',
  reject_once: 'permission-reject',
  reject_always: 'permission-reject',
};

// The agent names its options in its own language ("Yes", "Yes, allow all edits during this
// session", "No"); the card says what each kind does in the page's language.
const KIND_LABEL: Record<string, string> = {
  allow_once: '允许',
  allow_always: '允许，同类不再询问',
  reject_once: '拒绝',
  reject_always: '拒绝，同类不再询问',
};

/**
 * The label of an option: its kind's, with the agent's own words after it where another option
 * of the card has the same kind (they differ only there); the agent's words for a kind this
 * page does not know.
 */
export function optionLabel(option: PermissionOption, options: readonly PermissionOption[]): string {
  const label = KIND_LABEL[option.kind];
  if (!label) return option.name;
  const twins = options.filter((o) => o.kind === option.kind).length;
  return twins > 1 ? `${label}（${option.name}）` : label;
}

function stateText(req: PermissionRequest, chosen: PermissionOption | undefined): string | null {
  if (req.state === 'sending') return '正在提交…';
  if (req.state === 'sent') return `已提交「${chosen ? optionLabel(chosen, req.options) : req.chosen ?? ''}」，等待智能体…`;
  return null;
}

export function PermissionCard({ req, compact = false }: { req: PermissionRequest; compact?: boolean }) {
  const respond = usePermissionsStore((s) => s.respond);
  const dismiss = usePermissionsStore((s) => s.dismiss);
  const diffs = useMemo(() => toolCallDiffs(req.toolCall), [req.toolCall]);
  const tool = useMemo(() => (diffs.length === 0 ? asTool(req) : null), [diffs, req]);
  if (req.question) return <QuestionForm req={req} />;
  const open = canAnswer(req);
  const chosen = req.options.find((o) => o.optionId === req.chosen);
  const note = stateText(req, chosen);
  const paths = locations(req.toolCall);
  return (
    <div className="permission-card" data-testid="permission-card" data-request={req.requestId} data-state={req.state} role="group" aria-label="权限请求">
      <div className="permission-head">
        <span className="permission-badge">{req.background ? '后台任务请求权限' : '智能体请求权限'}</span>
        <span className="permission-title" title={req.title}>
          {req.title || '未命名的工具调用'}
        </span>
      </div>
      {!compact && (
        <div className="permission-body">
          {diffs.map((d, i) => (
            <DiffView key={i} path={d.path} oldText={d.oldText} newText={d.newText} />
          ))}
          {tool && <ToolBody tool={tool} />}
          {paths.length > 0 && (
            <div className="file-chips">
              {paths.map((p) => (
                <span key={p} className="path-chip">
                  {p}
                </span>
              ))}
            </div>
          )}
        </div>
      )}
      <div className="permission-actions">
        {req.options.map((o, i) => (
          <button
            key={o.optionId}
            type="button"
            className={KIND_CLASS[o.kind] ?? ''}
            data-testid="permission-option"
            data-option={o.optionId}
            data-kind={o.kind}
            title={`${o.kind === 'allow_always' ? '以后同类请求将自动允许。' : ''}智能体原文：${o.name}`}
            disabled={!open}
            onClick={() => void respond(req.requestId, o.optionId)}
          >
            {i < 9 && <kbd>{i + 1}</kbd>} {optionLabel(o, req.options)}
          </button>
        ))}
        {req.options.length === 0 && <span className="permission-hint">智能体没有给出可选的答复</span>}
        {note && (
          <span className="permission-hint" data-testid="permission-state">
            {note}
          </span>
        )}
      </div>
      {req.error && (
        <p className="permission-error" role="alert" data-testid="permission-error">
          {shownError(req.error)}
          {req.resolved && (
            <button type="button" className="link-button" onClick={() => dismiss(req.requestId)}>
              关闭
            </button>
          )}
        </p>
      )}
    </div>
  );
}

/** The tool ids of a live turn under which its requests are shown inline. */
export function anchorIds(items: readonly TurnItem[] | undefined, live: boolean): Set<string> {
  const out = new Set<string>();
  if (!live || !items) return out;
  for (const it of items) if (it.k === 'tool') out.add(it.id);
  return out;
}

/** The requests of the open session, oldest first; those of background work are in the notice stack. */
function useSessionRequests(sessionId: string | null): PermissionRequest[] {
  const requests = usePermissionsStore((s) => s.requests);
  return useMemo(
    () =>
      Object.values(requests)
        .filter((r) => r.sessionId === sessionId && !r.background)
        .sort((a, b) => a.arrivedAt - b.arrivedAt),
    [requests, sessionId],
  );
}

/** The requests of one tool card of the live turn, right under it. */
export function ToolPermissions({ toolCallId }: { toolCallId: string }) {
  const route = useRoute();
  const list = useSessionRequests(route.name === 'session' ? route.id : null).filter((r) => r.toolCallId === toolCallId);
  if (list.length === 0) return null;
  return (
    <>
      {list.map((r) => (
        <PermissionCard key={r.requestId} req={r} />
      ))}
    </>
  );
}

/**
 * A field that keeps its own keys while a card waits. The composer is not one: with a card
 * waiting a digit there answers the card (it is what the user looks at), never lands in the text.
 */
export function keepsKeys(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.closest('.composer')) return false;
  return target.isContentEditable || target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT';
}

/** The option a key chooses: "1" the first … "9" the ninth; null for any other key. */
export function optionForKey(req: PermissionRequest | undefined, key: string): PermissionOption | null {
  if (!req || req.question || !canAnswer(req) || !/^[1-9]$/.test(key)) return null;
  return req.options[Number(key) - 1] ?? null;
}

/**
 * Keys 1…n answer the session's oldest open permission card, in the composer too, unless the
 * user is typing in another field (a question form's answer, a search box).
 */
export function usePermissionKeys(sessionId: string | null): void {
  const list = useSessionRequests(sessionId);
  // A card whose answer is on its way still takes its keys: a second press lands nowhere.
  const first = list.find((r) => !r.question && canAnswer(r)) ?? list.find((r) => !r.question);
  const respond = usePermissionsStore((s) => s.respond);
  useEffect(() => {
    if (!first) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.altKey || e.ctrlKey || e.metaKey || e.isComposing || keepsKeys(e.target)) return;
      if (!/^[1-9]$/.test(e.key)) return;
      // A digit beyond the card's options answers nothing, and is not typed either.
      e.preventDefault();
      if (!first.options[Number(e.key) - 1]) return;
      const o = optionForKey(first, e.key);
      if (o) void respond(first.requestId, o.optionId);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [first, respond]);
}

export { useSessionRequests };
