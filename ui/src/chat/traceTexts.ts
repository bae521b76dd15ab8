// The words of a trace row in the page's language: its event type, its status and the reason
// the native side wrote for it. A value not named here is shown as it came, marked as code.

const EVENT_TYPES: Record<string, string> = {
  'turn/start': '回合开始',
  'turn/end': '回合结束',
  'step/start': '步骤开始',
  'step/end': '步骤结束',
  'user/message': '用户消息',
  'assistant/message': '助手消息',
  'context/message': '上下文消息',
  'session/config': '会话配置',
  'session/update': '会话更新',
  'session/new': '新建智能体会话',
  'session/load': '恢复智能体会话',
  'session/prompt': '发送提示',
  'session/cancel': '取消回合',
  'session/close': '关闭智能体会话',
  'session/set_mode': '切换模式',
  'session/set_config_option': '修改配置项',
  'session/request_permission': '请求权限',
  permission: '权限',
  'tool/call': '工具调用',
  'tool/progress': '工具进度',
  'tool/result': '工具结果',
  'plan/update': '计划更新',
  'queue/update': '队列更新',
  'input/update': '输入更新',
  'compaction/update': '上下文压缩',
  'compaction/anomaly': '压缩异常',
};

const STATUSES: Record<string, string> = {
  pending: '等待中',
  running: '运行中',
  in_progress: '运行中',
  completed: '已完成',
  succeeded: '成功',
  failed: '失败',
  error: '出错',
  interrupted: '已中断',
  cancelled: '已取消',
  refused: '已拒绝',
  outcome_unknown: '结果未知',
  unknown: '未知',
  delivered: '已送达',
  resolved: '已处理',
  queued: '排队中',
  allowed: '已允许',
  denied: '已拒绝',
};

const REASONS: Record<string, string> = {
  corvane_restart: '应用重启，回合未正常结束',
  durable_run_recovery: '由已保存的执行记录恢复收尾',
  legacy: '旧版记录',
  session_missing: '会话已不存在',
  uncorrelated_result: '结果未对应到已知调用',
  pending_cancelled: '等待的请求已取消',
  end_turn: '回合完成',
  // The stop reasons as the turn boundary records them.
  endturn: '回合完成',
  maxtokens: '已达到输出长度上限',
  maxturnrequests: '已达到单回合请求上限',
  max_tokens: '已达到输出长度上限',
  cancelled: '已取消',
  refusal: '模型拒绝回答',
  max_turn_requests: '已达到单回合请求上限',
};

// Titles the installed agent gives a tool call before its input has arrived.
const AGENT_TITLES: Record<string, string> = {
  'Preparing file…': '正在准备文件…',
  Terminal: '终端',
  // Corvane's own tools, offered to the agent as its MCP server: the agent titles a call by the
  // tool's full name.
  mcp__corvane__register_artifact: '登记成果',
  mcp__corvane__open_file: '打开文件',
  mcp__corvane__open_turn_review: '打开回合审阅',
};

export interface Word {
  text: string;
  /** The value as it came, when the page has no word for it (shown as code). */
  raw?: string;
}

function word(map: Record<string, string>, v: string): Word {
  const known = map[v];
  return known === undefined ? { text: v, raw: v } : { text: known };
}

export const traceEventType = (v: string): Word => word(EVENT_TYPES, v);
export const traceStatus = (v: string): Word => word(STATUSES, v);
export const traceReason = (v: string): Word => word(REASONS, v);

/** The calls whose permission the user turned down: the agent then reports them failed. */
export function refusedCalls(rows: readonly { eventType: string; callId: string | null; summary: Record<string, unknown> }[]): Set<string> {
  const out = new Set<string>();
  for (const r of rows) if (r.eventType === 'permission' && r.summary.decision === 'rejected' && r.callId) out.add(r.callId);
  return out;
}

/**
 * A row's status as shown: a failure of a call the user refused, and the refusing answer itself,
 * read as the refusal they are.
 */
export function rowStatus(row: { eventType: string; callId: string | null; status: string | null; summary: Record<string, unknown> }, refused: ReadonlySet<string>): string | null {
  if (row.eventType === 'permission' && row.summary.decision === 'rejected') return 'refused';
  if (row.status === 'failed' && row.callId !== null && refused.has(row.callId)) return 'refused';
  return row.status;
}

/** A row's error as one line: its text, the message of an error record, else its fields. */
export function readableError(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && !Array.isArray(err)) {
    const r = err as Record<string, unknown>;
    if (typeof r.message === 'string' && r.message !== '') return typeof r.code === 'string' || typeof r.code === 'number' ? `${r.message}（${r.code}）` : r.message;
    return Object.entries(r)
      .map(([k, v]) => `${k}：${typeof v === 'string' ? v : JSON.stringify(v)}`)
      .join('；');
  }
  return JSON.stringify(err);
}

/** A tool call's title as shown: the agent's placeholder titles in the page's language. */
export function shownToolTitle(title: string): string {
  return AGENT_TITLES[title] ?? title;
}

/**
 * A payload for reading: JSON (or a string that holds JSON) indented; other text as it came.
 * `json` says whether it was JSON, so the view can offer it folded.
 */
export function readablePayload(value: unknown): { text: string; json: boolean } {
  if (typeof value === 'string') {
    const t = value.trim();
    if ((t.startsWith('{') && t.endsWith('}')) || (t.startsWith('[') && t.endsWith(']'))) {
      try {
        return readablePayload(JSON.parse(t) as unknown);
      } catch {
        return { text: value, json: false };
      }
    }
    return { text: value, json: false };
  }
  // An MCP tool's result comes as its content blocks: their texts are what it answered, and a
  // text that is itself JSON reads indented too.
  if (Array.isArray(value) && value.length > 0 && value.every(isTextBlock)) {
    const parts = value.map((b) => readablePayload(b.text));
    return { text: parts.map((p) => p.text).join('\n'), json: parts.some((p) => p.json) };
  }
  return { text: JSON.stringify(value, null, 2) ?? String(value), json: true };
}

function isTextBlock(v: unknown): v is { type: 'text'; text: string } {
  return typeof v === 'object' && v !== null && (v as { type?: unknown }).type === 'text' && typeof (v as { text?: unknown }).text === 'string';
}
