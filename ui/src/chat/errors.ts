// How the window shows a native error text. Domain errors come as "CODE: 说明", and a failure
// that passed through several layers as a chain of codes ("RUN_NOT_SENT:
// QUEUE_INPUT_ACK_UNSUPPORTED: 说明"): the person reads the sentence, the codes go to a details
// line (errorDetail). A bare code or an English text is shown as it came, but for the codes
// and native texts below.
const CODE = /^([A-Z][A-Z0-9_]*[A-Z0-9]): /;
const BARE_CODE = /^[A-Z][A-Z0-9_]*[A-Z0-9]$/;
// A refused key is not worth waiting for: it says where to mend it.
const KEY_REFUSED = '模型 API 拒绝了端点的密钥（401）：请在设置中检查该端点的 API 密钥后重试';

// English texts that reach the window unchanged, as the sentence the person reads. Keyed by the
// first line after the codes: an agent's start-up failure may carry the tail of its standard
// error below that line, which stays as it came.
const NATIVE_TEXTS: Record<string, string> = {
  // The installed agent's answer to a prompt once the model API refused the key (401).
  'Authentication required': KEY_REFUSED,
  // A write that waited out another process's lock of the file gives up with SQLite's own text.
  'database is locked': '数据库正忙，请稍后重试',
  // The agent's start: the connection, its preparation and its first answers.
  'agent exited before ready; inspect diagnostics': '智能体在就绪前退出，请查看诊断信息',
  'connection preparation failed; inspect diagnostics': '智能体连接准备失败，请查看诊断信息',
  'ACP connection failed before activation': '智能体连接在启用前失败，请重试',
  'Connection closed unexpectedly': '与智能体的连接意外断开',
  'model confirmation did not complete': '未能确认模型，请检查端点和模型设置后重试',
  'agent does not accept the configured endpoint credentials': '智能体不接受所配置端点的凭据',
  'agent does not support session/load': '智能体不支持恢复会话历史',
  'cannot safely restore session history': '无法安全恢复会话历史',
  'runtime view owner is no longer current': '运行配置已被更新的准备取代，请重试',
  'no filesystem progress observed': '运行资源准备停滞：文件系统长时间没有进展',
  'previous filesystem work has not returned': '上一次运行资源准备尚未结束，请稍后重试',
  'all project preparations are still in use': '项目准备都在进行中，请稍后重试',
  'restore the original capacity and compact before retrying': '上下文窗口过大：请恢复原来的容量并压缩会话后重试',
  'restore the original model to verify persisted history': '无法确认上下文窗口：请切回原来的模型以核对已保存的历史',
  // A second request while the agent's turn (or compaction) is under way.
  'Already streaming': '会话正在运行中，请等待当前任务结束',
  // An MCP server's test.
  'stdout closed before initialize response': 'MCP 服务器未返回初始化响应就关闭了输出',
  'failed to write MCP initialize request': 'MCP 服务器未能接收初始化请求',
  'failed to flush MCP initialize request': 'MCP 服务器未能接收初始化请求',
  'failed to write MCP initialized notification': 'MCP 服务器未能接收初始化完成通知',
  'failed to flush MCP initialized notification': 'MCP 服务器未能接收初始化完成通知',
  'MCP initialize timed out after 10 seconds': 'MCP 服务器在 10 秒内没有完成初始化',
  'MCP initialize response is missing result': 'MCP 服务器的初始化响应缺少结果',
  'provider context budget requires at least 64000 tokens and native auto-compaction':
    '服务商的上下文窗口至少需要 64000 个词元并支持自动压缩',
};

// Codes that the native side sends bare, without a sentence, where the person needs one: the
// code itself goes to the details line.
const BARE_TEXTS: Record<string, string> = {
  STEER_RUNTIME_UNAVAILABLE: '当前会话没有可用的运行时，无法引导',
  STEER_OWNER_MISMATCH: '该回合不属于当前会话，无法引导',
  STEER_INPUT_NOT_FOUND: '引导输入不存在，请重新查看',
  STEER_INPUT_STALE: '引导状态已变化，请重新核对',
  STEER_REVIEW_NOT_REQUIRED: '该引导无需核对',
  STEER_CONFIG_READ_FAILED: '无法读取端点配置，请重试',
  STEER_ENDPOINT_UNAVAILABLE: '当前端点已不可用',
  STEER_BLOCK_INVALID: '引导内容格式无效',
  LEGACY_NOT_PENDING: '该问题已不再等待回答',
  LEGACY_ALREADY_CLAIMED: '该问题已在回答中',
  LEGACY_ANSWER_CONFLICT: '该回答已用于其他问题或输入',
  LEGACY_PARENT_RUNNING: '提问的回合尚未结束',
  LEGACY_ANSWER_INPUT_INVALID: '回答输入无效',
  RUN_SESSION_UNAVAILABLE: '会话不存在或已归档',
  // Compaction: requests, records and their settling.
  COMPACTION_QUERY_FAILED: '无法读取压缩状态，请重试',
  COMPACTION_OWNER_MISMATCH: '该压缩记录不属于当前会话',
  COMPACTION_REQUEST_CONFLICT: '该压缩请求已用于其他内容，请重新发起',
  COMPACTION_ID_REQUIRED: '压缩请求缺少编号',
  COMPACTION_SESSION_LOOKUP_FAILED: '无法读取会话，压缩未开始',
  COMPACTION_RUNTIME_UNAVAILABLE: '当前会话没有可用的运行时，压缩未开始',
  COMPACTION_INSTANCE_CHANGED: '运行时实例已变化，请重新核对压缩',
  COMPACTION_MAINTENANCE_STALE: '压缩维护状态已更新，请重新核对',
  COMPACTION_NOT_FOUND: '压缩记录不存在',
  COMPACTION_RECOVERY_REQUIRED: '压缩需要先核对原执行',
  COMPACTION_RECOVERY_SAVE_FAILED: '压缩核对结果尚未保存，请重试',
  COMPACTION_INVALID_OBSERVATION: '智能体的压缩报告无效',
  COMPACTION_RUN_UNAVAILABLE: '该回合不能记录压缩',
  COMPACTION_REVISION_OVERFLOW: '压缩记录版本已用尽',
  RUN_JOB_NOT_READY: '执行组尚未就绪，请稍后重试',
  RUN_OWNER_IDENTITY_INVALID: '执行归属身份无效',
  RUN_RECOVERY_OWNER_UNKNOWN: '无法核实原执行的归属',
  RUN_INSTANCE_CHANGED: '运行时实例已变化',
  CONTEXT_TRANSITION_RECOVERY_UNCONFIRMED: '上下文迁移的恢复尚未确认',
  // A move to a model with a smaller window: the record, the selections it was built from and
  // the session's history are checked at every step; any change ends it with the old model kept.
  CONTEXT_TRANSITION_INVALID: '模型切换记录无效，保留原模型',
  CONTEXT_TRANSITION_ENDPOINT_UNAVAILABLE: '原端点或目标端点已不可用，保留原模型',
  CONTEXT_TRANSITION_CONFIG_CHANGED: '端点配置已变化，保留原模型，请重新选择',
  CONTEXT_TRANSITION_SOURCE_CHANGED: '会话的模型选择已变化，保留原模型，请重新选择',
  CONTEXT_TRANSITION_HISTORY_CHANGED: '会话历史已变化，保留原模型',
  CONTEXT_TRANSITION_STOPPED: '模型切换已停止，保留原模型',
  CONTEXT_TRANSITION_STALE: '模型切换状态已更新，请重新核对',
  CONTEXT_TRANSITION_INVALID_PHASE: '模型切换已不在可继续的阶段，保留原模型',
  CONTEXT_TRANSITION_NATIVE_UNCONFIRMED: '原生整理结果未确认，保留原模型',
  CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED: '早先的模型切换需要先核对',
  CONTEXT_TRANSITION_REQUIRED: '缺少模型切换记录',
  CONTEXT_TRANSITION_PROJECT_REQUIRED: '会话没有关联项目，无法切换模型',
  MODEL_SELECTION_CHANGED: '会话的模型选择已变化，请重新选择',
  // The code a failed agent start is reported under in its start-up progress.
  ACP_STARTUP_FAILED: '智能体启动失败，请重试',
  ACP_MODEL_CONFIRMATION_FAILED: '智能体启动失败：未能确认模型，请检查端点和模型设置后重试',
  MODEL_CONFIRMATION_FAILED: '未能确认模型，请检查端点和模型设置后重试',
  ACP_HISTORY_RESTORE_UNSUPPORTED: '智能体启动失败：无法恢复会话历史',
  CONTEXT_WINDOW_TOO_LARGE: '上下文窗口过大：请恢复原来的容量并压缩会话后重试',
  CONTEXT_WINDOW_UNCONFIRMED: '无法确认上下文窗口：请切回原来的模型以核对已保存的历史',
  CONTEXT_WINDOW_UNSUPPORTED: '服务商的上下文窗口至少需要 64000 个词元并支持自动压缩',
};

// A turn the agent reports failed, under the code of its kind of failure, with the agent's own
// English text after it: the sentence says what happened and what to do, the agent's text goes to
// the details line. A model API status the text names still gets its own sentence (apiError).
const AGENT_FAILURES: Record<string, string> = {
  MODEL_SERVICE_FAILED: '模型服务暂时不可用（过载或出错），智能体重试后仍未成功，请稍后重试',
  MODEL_RATE_LIMITED: '模型 API 限流，智能体重试后仍未成功，请稍后重试',
  MODEL_LIMIT_REACHED: '本会话已达到配置的上限，请新建会话后继续',
  MODEL_QUOTA_EXHAUSTED: '模型账户的额度已用完，请检查该端点的账户额度',
  MODEL_CONNECTION_LOST: '与模型服务的连接已断开，请稍后重试',
  MODEL_ACCESS_REQUIRED: '模型 API 拒绝访问：请在设置中检查该端点的 API 密钥后重试',
  MODEL_REQUEST_REFUSED: '模型 API 无法处理此请求',
  AGENT_TURN_FAILED: '智能体未能完成此回合，请重试',
};

/** The sentence for a native English text, its lines after the first kept as they came. */
// The worker's connection-lost texts carry a count and the last stream error (in the log too).
// A failed start names the log to look in: "<sentence>; inspect diagnostics in <path>".
const DIAGNOSTICS_IN = /^(.+; inspect diagnostics) in (\/.+)$/;
const CONNECTION_LOST = /^Connection lost (?:in idle: |after )(\d+) consecutive errors: /;
// The agent did not confirm a model switch; the cause after the colon stays as it came.
const SWITCH_ACK_LOST = 'Model switch acknowledgement lost: ';

// The agent's answer when the model API kept failing after its own retries ("Internal error: API
// Error: 529 ...", "API Error: Repeated 529 Overloaded errors. ...", "API Error: Request rejected
// (429) · ..."): the sentence names the status, the agent's English text goes to the details.
const API_ERROR = /^(?:Internal error: )?API Error: (?:Repeated |Request rejected \()?(\d{3})\b/;
const API_STATUS_TEXT: Record<string, string> = {
  '429': '请求过于频繁',
  '500': '服务内部错误',
  '502': '网关错误',
  '503': '服务不可用',
  '504': '网关超时',
  '529': '服务过载',
};

function apiError(message: string): string | null {
  const m = API_ERROR.exec(message);
  if (!m) return null;
  if (m[1] === '401') return KEY_REFUSED;
  const what = API_STATUS_TEXT[m[1]];
  return `模型 API 返回错误 ${m[1]}${what ? `（${what}）` : ''}，智能体重试后仍未成功，请稍后重试`;
}

// Native texts with a variable tail (a program, a status, a server's own error): the prefix is
// put in the page's language and the tail stays as it came.
const NATIVE_PREFIXES: ReadonlyArray<readonly [string, (tail: string) => string]> = [
  // An MCP server's test.
  ['stdio MCP exited before initialize: status=', (s) => `MCP 服务器在初始化前已退出（${exitStatus(s)}）`],
  ['MCP initialize returned error: ', (s) => `MCP 服务器的初始化返回了错误：${s}`],
  ['command not found: ', (s) => `找不到命令：${s}`],
  ['spawn failed for ', (s) => `无法启动程序：${s}`],
  // The clipboard, where the machine has no display session or no copy program.
  ['spawn clipboard program failed: no display session', () => '无法复制：当前没有桌面会话，剪贴板不可用'],
  ['spawn clipboard program failed: none of wl-copy, xclip, xsel found', () => '无法复制：系统中没有可用的剪贴板程序（wl-copy、xclip 或 xsel）'],
];

// The texts of the newer areas (TFS, archives, documents, servers' replies): the sentence is the
// page's, and the text as it came stays on the details line, where it may name what failed.
const DETAILED_TEXTS: Record<string, string> = {
  // TFS, the marketplace's collection and the online documents' providers, not yet set up.
  'TFS server URL is not configured': '尚未配置 TFS 服务器地址，请先在设置中填写',
  'Pellora collection URL is not configured': '尚未配置 Pellora 集合地址，请先在设置中填写',
  'Metadata lookup is not configured for this provider': '此文档服务不支持读取文档信息',
  // A project file's path that leaves the project folder.
  'Project path resolves outside project root': '路径超出了项目文件夹',
  // The import of an older version's data.
  'No legacy Corvane data source found': '没有找到旧版 Corvane 的数据',
};

const DETAILED_PREFIXES: ReadonlyArray<readonly [string, (tail: string) => string]> = [
  // A server's answer: its status, and the network library's own failures.
  ['TFS request failed: ', (s) => httpFailure('TFS', s)],
  ['Operation timed out', () => '请求超时，请检查网络和服务器地址后重试'],
  ["Couldn't connect to server", () => '无法连接到服务器，请检查网络和服务器地址'],
  ["Could not resolve host", () => '无法解析服务器地址，请检查网络和服务器地址'],
  // An archive picked for installing.
  ['Unsafe archive path: ', () => '压缩包中有指向包外的路径，已拒绝安装'],
  ['Failed to read zip archive ', () => '无法读取压缩包：文件已损坏或不是 zip 格式'],
  // A line of the older version's import report: a message whose session was not there.
  ['Skipped message ', (s) => (s.endsWith(' because session is missing') ? `已跳过一条消息：它所属的会话不存在（${s.slice(0, -' because session is missing'.length)}）` : '已跳过一条消息')],
  // A reply that is not the data it should be (a server's JSON, a stored record).
  ['error decoding response body: ', (s) => dataFailure(s)],
  ['EOF while parsing', () => '收到的数据不完整，无法读取'],
  ['missing field `', (s) => `收到的数据缺少必需的字段（${s.replace(/`.*$/, '')}）`],
  ['invalid type: ', () => '收到的数据格式不正确，无法读取'],
  ['unknown variant `', () => '收到的数据格式不正确，无法读取'],
  ['expected value at line ', () => '收到的数据格式不正确，无法读取'],
];

function detailed(first: string): string | null {
  const known = DETAILED_TEXTS[first];
  if (known !== undefined) return known;
  for (const [prefix, shown] of DETAILED_PREFIXES) if (first.startsWith(prefix)) return shown(first.slice(prefix.length));
  return null;
}

function dataFailure(tail: string): string {
  return detailed(tail) ?? '收到的数据格式不正确，无法读取';
}

// A server's refusal says what to check; its other failures read as the model API's do.
const HTTP_STATUS_TEXT: Record<string, string> = {
  '401': '身份验证失败，请检查访问令牌',
  '403': '没有访问权限，请检查访问令牌的权限',
  '404': '找不到请求的地址，请检查服务器地址',
};

function httpFailure(service: string, tail: string): string {
  const status = /^(\d{3})\b/.exec(tail)?.[1];
  if (status === undefined) return `${service} 请求失败`;
  const what = HTTP_STATUS_TEXT[status] ?? API_STATUS_TEXT[status];
  return `${service} 请求失败（${status}）${what ? `：${what}` : ''}`;
}

// The file commands' OS failures come as "<strerror> (os error N)", after a prefix naming the
// step or not. The number says what happened whatever the C library's language; an unknown one
// stays as it came.
const OS_ERROR = /^(.*?)([^:：]*) \(os error (\d+)\)$/;
const OS_ERROR_TEXTS: Record<string, string> = {
  '1': '不允许此操作',
  '2': '文件或文件夹不存在',
  '5': '读写出错',
  '13': '没有访问权限',
  '16': '文件正被占用',
  '17': '文件或文件夹已存在',
  '18': '不能跨磁盘移动',
  '20': '路径中有一项不是文件夹',
  '21': '这是一个文件夹',
  '22': '参数无效',
  '24': '打开的文件过多',
  '26': '文件正被执行，无法写入',
  '27': '文件过大',
  '28': '磁盘空间不足',
  '30': '文件系统是只读的',
  '31': '链接过多',
  '36': '名称过长',
  '39': '文件夹不为空',
  '40': '符号链接层数过多',
  '122': '超出磁盘配额',
};

function osError(first: string): string | null {
  const m = OS_ERROR.exec(first);
  const shown = m ? OS_ERROR_TEXTS[m[3]] : undefined;
  if (!m || shown === undefined) return null;
  const prefix = m[1].replace(/[:：]\s*$/, '');
  return prefix === '' ? shown : `${NATIVE_TEXTS[prefix] ?? prefix}：${shown}`;
}

const PROCESS_STATUS = '; process_status=';

function exitStatus(status: string): string {
  const code = /^exit code: (\S+)$/.exec(status);
  return code ? `退出码 ${code[1]}` : status;
}

function sentence(message: string): string {
  const api = apiError(message);
  if (api !== null) return api;
  const cut = message.indexOf('\n');
  const first = cut < 0 ? message : message.slice(0, cut);
  const lost = CONNECTION_LOST.exec(first);
  if (lost) return `与智能体的连接已断开（连续 ${lost[1]} 次读取出错），请重新发送以重新连接`;
  if (message.startsWith(SWITCH_ACK_LOST)) return `智能体未确认模型切换：${message.slice(SWITCH_ACK_LOST.length)}`;
  const logged = DIAGNOSTICS_IN.exec(first);
  const named = logged ? NATIVE_TEXTS[logged[1]] : undefined;
  if (logged && named !== undefined) return `${named.replace(/诊断信息$/, '诊断日志')}：${logged[2]}${cut < 0 ? '' : message.slice(cut)}`;
  for (const [prefix, shown] of NATIVE_PREFIXES) {
    if (first.startsWith(prefix)) return shown(first.slice(prefix.length)) + (cut < 0 ? '' : message.slice(cut));
  }
  // A server test's step that failed, with how the server ended: "<step>; process_status=<status>".
  const ended = first.indexOf(PROCESS_STATUS);
  const step = ended < 0 ? undefined : NATIVE_TEXTS[first.slice(0, ended)];
  if (step !== undefined) return `${step}（${exitStatus(first.slice(ended + PROCESS_STATUS.length))}）${cut < 0 ? '' : message.slice(cut)}`;
  const known = NATIVE_TEXTS[first] ?? detailed(first);
  if (known !== null && known !== undefined) return known + (cut < 0 ? '' : message.slice(cut));
  const os = osError(first);
  return os === null ? message : os + (cut < 0 ? '' : message.slice(cut));
}

export interface ErrorParts {
  /** The codes in front of the sentence, outermost first; empty for an uncoded text. */
  codes: string[];
  /** What the window shows. */
  message: string;
}

export function errorParts(text: string): ErrorParts {
  const codes: string[] = [];
  let rest = text;
  for (let m = CODE.exec(rest); m; m = CODE.exec(rest)) {
    codes.push(m[1]);
    rest = rest.slice(m[0].length);
  }
  const bare = BARE_TEXTS[rest];
  if (bare !== undefined) return { codes: [...codes, rest], message: bare };
  // A chain that ends in a bare code ("A: B") has no sentence: its last code is the message.
  if (codes.length > 0 && BARE_CODE.test(rest)) return { codes: [...codes, rest], message: rest };
  const message = rest === '' ? text : rest;
  const failure = agentFailure(codes, rest);
  if (failure !== null) return { codes, message: failure };
  return { codes, message: sentence(message) };
}

// The sentence of an agent's failure report: the status its text names, else its kind's.
function agentFailure(codes: string[], rest: string): string | null {
  const kind = codes.length > 0 ? AGENT_FAILURES[codes[codes.length - 1]] : undefined;
  if (kind === undefined || rest === '') return null;
  return apiError(rest) ?? kind;
}

/** The outermost code, which the window's logic tests; null for an uncoded text. */
export function errorCode(text: string): string | null {
  const m = CODE.exec(text);
  if (m) return m[1];
  return BARE_CODE.test(text) ? text : null;
}

export function errorText(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

export function shownError(error: unknown): string {
  return errorParts(errorText(error)).message;
}

/**
 * The details line of an error: its codes ("RUN_NOT_SENT · QUEUE_INPUT_ACK_UNSUPPORTED"), and for
 * a model API error the agent's own text after them; null when it has nothing beyond its message.
 */
export function errorDetail(error: unknown): string | null {
  const text = errorText(error);
  const { codes, message } = errorParts(text);
  const shown = codes.filter((c) => c !== message);
  let rest = text;
  for (let m = CODE.exec(rest); m; m = CODE.exec(rest)) rest = rest.slice(m[0].length);
  if (apiError(rest) !== null || agentFailure(codes, rest) !== null) shown.push(rest.replace(/^Internal error: /, ''));
  else if (detailed(rest.split('\n', 1)[0]) !== null) shown.push(rest.split('\n', 1)[0]);
  return shown.length > 0 ? shown.join(' · ') : null;
}
