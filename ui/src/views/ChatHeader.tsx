// Above the chat: title, model, the bound expert, connection state, start-up progress, context
// usage, MCP state and the per-session runtime-reload notice.
import type { ReactNode } from 'react';
import type { Session } from '../chat/types';
import { shownStatus, type SessionMeta } from '../chat/status';
import { errorDetail, shownError } from '../chat/errors';
import { retryText } from '../chat/retry';
import { choiceKey, type ModelChoice, type ModelOption } from '../store/modelSwitch';

const STATUS: Record<string, { text: string; tone: string }> = {
  connecting: { text: '正在连接…', tone: 'warn' },
  connected: { text: '已连接', tone: 'ok' },
  prompting: { text: '运行中…', tone: 'busy' },
  disconnected: { text: '连接已断开', tone: 'error' },
};

// The code a failed start is reported under: the person reads its sentence, the code goes to a details line.
function failureCode(meta: SessionMeta | undefined): string {
  const s = meta?.startup?.status;
  return (s?.phase === 'failed' && s.failure_code) || 'ACP_STARTUP_FAILED';
}

export function startupText(meta: SessionMeta | undefined): string | null {
  const s = meta?.startup?.status;
  if (!s) return null;
  switch (s.phase) {
    case 'connecting':
      return '正在启动智能体…';
    case 'resources':
      return typeof s.nodes === 'number' ? `正在准备运行资源…（已扫描 ${s.nodes} 项）` : '正在准备运行资源…';
    case 'restoring':
      return '正在恢复会话历史…';
    case 'failed':
      return shownError(failureCode(meta));
    default:
      return null;
  }
}

export function reloadText(status: string): string | null {
  switch (status) {
    case 'ready':
      return null;
    case 'waitingForTurn':
      return '当前任务结束后将更新本会话配置，其他会话可继续使用。';
    case 'failed':
      return '本会话配置更新失败，其他会话可继续使用。';
    default:
      return '正在更新本会话配置，完成后请明确发送；未发送的输入不会自动重发。';
  }
}

function compact(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${Math.round(n / 1000)}k`;
  return String(n);
}

/** The session's model list: what it offers, the entry of the session's selection, a switch under way. */
export interface ModelPicker {
  options: ModelOption[];
  selected?: ModelOption;
  switching?: ModelChoice;
  /** A transition of the session runs (perhaps asked for by another page): no other switch meanwhile. */
  transitionOpen?: boolean;
  onChoose: (option: ModelOption) => void;
}

/** The picker's entries, grouped by endpoint when they come from several. */
function PickerOptions({ options }: { options: ModelOption[] }) {
  const groups: { name: string; options: ModelOption[] }[] = [];
  for (const o of options) {
    const last = groups[groups.length - 1];
    if (last && last.name === o.endpointName) last.options.push(o);
    else groups.push({ name: o.endpointName, options: [o] });
  }
  const entry = (o: ModelOption) => (
    <option key={o.key} value={o.key}>
      {o.label}
    </option>
  );
  if (groups.length <= 1) return <>{options.map(entry)}</>;
  return (
    <>
      {groups.map((g, i) => (
        <optgroup key={`${i}-${g.name}`} label={g.name}>
          {g.options.map(entry)}
        </optgroup>
      ))}
    </>
  );
}

export interface ChatHeaderProps {
  title: string;
  session?: Session;
  meta?: SessionMeta;
  picker?: ModelPicker;
  modelError?: { text: string; detail: string | null };
  onReloadRetry?: () => void;
  /** The session's expert (its name and menu), and the line of its last refusal. */
  expert?: ReactNode;
  expertNotice?: ReactNode;
}

export function ChatHeader({ title, session, meta, picker, modelError, onReloadRetry, expert, expertNotice }: ChatHeaderProps) {
  const state = shownStatus(meta);
  const status = state ? STATUS[state] : undefined;
  const model = picker?.selected?.modelId ?? meta?.currentModel ?? session?.model ?? null;
  const switching = picker?.switching ? picker.options.find((o) => o.key === choiceKey(picker.switching!)) : undefined;
  const startup = startupText(meta);
  const reload = meta?.reload ? reloadText(meta.reload.status) : null;
  // The window is the selected model's as its endpoint declares it: the agent reports the window
  // of its own program's model, which a switch on the same agent leaves unchanged.
  const declared = picker?.selected?.contextWindow;
  const usage = meta?.usage && declared && declared > 0 ? { ...meta.usage, size: declared } : meta?.usage;
  const mcp = meta?.mcp;
  return (
    <header className="chat-header" data-testid="chat-header">
      <div className="chat-header-row">
        <h2 className="chat-title" data-testid="chat-title" title={title}>
          {title}
        </h2>
        {picker && picker.options.length > 0 ? (
          <select
            className="model-picker"
            data-testid="model-picker"
            data-model={picker.selected?.modelId ?? ''}
            data-endpoint={picker.selected?.endpointId ?? ''}
            // The old selection stays shown until the switch answered success.
            value={picker.selected?.key ?? ''}
            disabled={picker.switching !== undefined || picker.transitionOpen === true}
            onChange={(e) => {
              const chosen = picker.options.find((o) => o.key === e.target.value);
              if (chosen) picker.onChoose(chosen);
            }}
            aria-label="模型"
          >
            {!picker.selected && <option value="">{model ? (model === '__auto__' ? 'Auto' : model) : '选择模型'}</option>}
            <PickerOptions options={picker.options} />
          </select>
        ) : (
          model && (
            <span className="model-name" data-testid="model-name">
              {meta?.currentModelName ?? (model === '__auto__' ? 'Auto' : model)}
            </span>
          )
        )}
        {expert}
        <span className={`conn conn--${status?.tone ?? 'idle'}`} data-testid="connection" data-state={state ?? 'none'}>
          {status?.text ?? '未连接'}
        </span>
        {mcp && (
          <span className="chip" data-testid="mcp" title={mcp.servers.map((s) => `${s.name}: ${s.status}`).join('\n')}>
            MCP {mcp.servers.filter((s) => s.status === 'connected').length}/{mcp.servers.length}
          </span>
        )}
        {usage && usage.size > 0 && (
          <span className="chip usage" data-testid="usage" title={`${usage.used} / ${usage.size}`}>
            上下文 {compact(usage.used)}/{compact(usage.size)}
          </span>
        )}
      </div>
      {startup && (
        <p className="startup" data-testid="startup" data-phase={meta?.startup?.status.phase}>
          {startup}
          {meta?.startup?.status.phase === 'failed' && <span className="notice-detail"> {errorDetail(failureCode(meta))}</span>}
        </p>
      )}
      {picker?.switching && (
        <p className="notice" data-testid="model-switching">
          正在切换到 {switching?.label ?? picker.switching.modelId}…
        </p>
      )}
      {expertNotice}
      {modelError && (
        <p className="app-error" role="alert" data-testid="model-error">
          <span>{modelError.text}</span>
          {modelError.detail && <span className="notice-detail"> {modelError.detail}</span>}
        </p>
      )}
      {meta?.apiRetry && meta.status === 'prompting' && (
        <p className="notice" data-testid="api-retry" data-attempt={meta.apiRetry.attempt}>
          {retryText(meta.apiRetry)}
        </p>
      )}
      {reload && (
        <div className="notice reload-notice" data-testid="reload-notice" data-status={meta?.reload?.status}>
          <span>{reload}</span>
          {meta?.reload?.error && <span className="notice-detail">{shownError(meta.reload.error)}</span>}
          {meta?.reload?.status === 'failed' && onReloadRetry && (
            <button type="button" data-testid="reload-retry" onClick={onReloadRetry}>
              重试此会话
            </button>
          )}
        </div>
      )}
    </header>
  );
}
