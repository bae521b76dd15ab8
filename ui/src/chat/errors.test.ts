import { describe, expect, it } from 'vitest';
import { errorCode, errorDetail, errorParts, shownError } from './errors';

describe('error texts', () => {
  it.each([
    // text, message shown, outermost code, details line
    ['RUN_STALE: 执行记录已更新', '执行记录已更新', 'RUN_STALE', 'RUN_STALE'],
    [
      'RUN_NOT_SENT: QUEUE_INPUT_ACK_UNSUPPORTED: 智能体不支持确认排队输入',
      '智能体不支持确认排队输入',
      'RUN_NOT_SENT',
      'RUN_NOT_SENT · QUEUE_INPUT_ACK_UNSUPPORTED',
    ],
    ['ACP_STARTUP_FAILED: MODEL_CONFIRMATION_FAILED: model confirmation did not complete', '未能确认模型，请检查端点和模型设置后重试', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED · MODEL_CONFIRMATION_FAILED'],
    ['SESSION_NOT_FOUND', 'SESSION_NOT_FOUND', 'SESSION_NOT_FOUND', null],
    // A chain ending in a bare code has no sentence: the inner code is what is left to show.
    ['RUN_NOT_SENT: QUEUE_PAUSED', 'QUEUE_PAUSED', 'RUN_NOT_SENT', 'RUN_NOT_SENT'],
    ['Connection closed unexpectedly', '与智能体的连接意外断开', null, null],
    // The worker's connection-lost texts, in idle and during a prompt, with the last stream error.
    ['Connection lost in idle: 5 consecutive errors: Internal error: session channel closed unexpectedly', '与智能体的连接已断开（连续 5 次读取出错），请重新发送以重新连接', null, null],
    ['Connection lost after 5 consecutive errors: parse error', '与智能体的连接已断开（连续 5 次读取出错），请重新发送以重新连接', null, null],
    // A bare code the person cannot read gets a sentence; the code goes to the details line.
    ['STEER_RUNTIME_UNAVAILABLE', '当前会话没有可用的运行时，无法引导', 'STEER_RUNTIME_UNAVAILABLE', 'STEER_RUNTIME_UNAVAILABLE'],
    ['RUN_NOT_SENT: LEGACY_NOT_PENDING', '该问题已不再等待回答', 'RUN_NOT_SENT', 'RUN_NOT_SENT · LEGACY_NOT_PENDING'],
    // The agent's start-up failures as the native side sends them, with the codes of the layers
    // they passed and the tail of the agent's standard error.
    ['ACP_STARTUP_FAILED: agent exited before ready; inspect diagnostics', '智能体在就绪前退出，请查看诊断信息', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED'],
    ['ACP_STARTUP_FAILED: agent exited before ready; inspect diagnostics\n\n--- Agent stderr (last 1 lines) ---\nboom', '智能体在就绪前退出，请查看诊断信息\n\n--- Agent stderr (last 1 lines) ---\nboom', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED'],
    ['RUN_NOT_SENT: ACP_STARTUP_FAILED: connection preparation failed; inspect diagnostics', '智能体连接准备失败，请查看诊断信息', 'RUN_NOT_SENT', 'RUN_NOT_SENT · ACP_STARTUP_FAILED'],
    // With the log it names by its path, the stderr tail below as it came.
    ['ACP_STARTUP_FAILED: connection preparation failed; inspect diagnostics in /run/user/1000/corvane/corvane-acp-stderr.log', '智能体连接准备失败，请查看诊断日志：/run/user/1000/corvane/corvane-acp-stderr.log', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED'],
    ['ACP_STARTUP_FAILED: agent exited before ready; inspect diagnostics in /home/u/.local/share/corvane/tmp/corvane-acp-stderr.log\n\n--- Agent stderr (last 1 lines) ---\nboom', '智能体在就绪前退出，请查看诊断日志：/home/u/.local/share/corvane/tmp/corvane-acp-stderr.log\n\n--- Agent stderr (last 1 lines) ---\nboom', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED'],
    ['ACP connection failed before activation', '智能体连接在启用前失败，请重试', null, null],
    // The file commands' OS failures, read by their number; an unknown number stays as it came.
    ['No such file or directory (os error 2)', '文件或文件夹不存在', null, null],
    ['Permission denied (os error 13)', '没有访问权限', null, null],
    ['准备项目 Skill staging 失败：Permission denied (os error 13)', '准备项目 Skill staging 失败：没有访问权限', null, null],
    ['database is locked: Directory not empty (os error 39)', '数据库正忙，请稍后重试：文件夹不为空', null, null],
    ['Some rare failure (os error 4242)', 'Some rare failure (os error 4242)', null, null],
    ['ACP_STARTUP_FAILED: agent does not accept the configured endpoint credentials', '智能体不接受所配置端点的凭据', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED'],
    ['ACP_STARTUP_FAILED: CONTEXT_WINDOW_TOO_LARGE: restore the original capacity and compact before retrying', '上下文窗口过大：请恢复原来的容量并压缩会话后重试', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED · CONTEXT_WINDOW_TOO_LARGE'],
    ['ACP_STARTUP_FAILED: CONTEXT_WINDOW_UNCONFIRMED: restore the original model to verify persisted history', '无法确认上下文窗口：请切回原来的模型以核对已保存的历史', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED · CONTEXT_WINDOW_UNCONFIRMED'],
    ['ACP_STARTUP_FAILED: CONTEXT_WINDOW_UNSUPPORTED: provider context budget requires at least 64000 tokens and native auto-compaction', '服务商的上下文窗口至少需要 64000 个词元并支持自动压缩', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED · CONTEXT_WINDOW_UNSUPPORTED'],
    ['ACP_HISTORY_RESTORE_UNSUPPORTED: agent does not support session/load', '智能体不支持恢复会话历史', 'ACP_HISTORY_RESTORE_UNSUPPORTED', 'ACP_HISTORY_RESTORE_UNSUPPORTED'],
    ['ACP_RELOAD_HISTORY_ID_MISSING: cannot safely restore session history', '无法安全恢复会话历史', 'ACP_RELOAD_HISTORY_ID_MISSING', 'ACP_RELOAD_HISTORY_ID_MISSING'],
    ['ACP_PREPARATION_INVALIDATED: runtime view owner is no longer current', '运行配置已被更新的准备取代，请重试', 'ACP_PREPARATION_INVALIDATED', 'ACP_PREPARATION_INVALIDATED'],
    ['RESOURCE_PREPARATION_STALLED: no filesystem progress observed', '运行资源准备停滞：文件系统长时间没有进展', 'RESOURCE_PREPARATION_STALLED', 'RESOURCE_PREPARATION_STALLED'],
    ['RUNTIME_RESOURCE_WORK_CANCELLING: previous filesystem work has not returned', '上一次运行资源准备尚未结束，请稍后重试', 'RUNTIME_RESOURCE_WORK_CANCELLING', 'RUNTIME_RESOURCE_WORK_CANCELLING'],
    ['RUNTIME_RESOURCE_CAPACITY: all project preparations are still in use', '项目准备都在进行中，请稍后重试', 'RUNTIME_RESOURCE_CAPACITY', 'RUNTIME_RESOURCE_CAPACITY'],
    // An English text that is not one of the native ones stays as it came.
    ['agent exited', 'agent exited', null, null],
    // Not a code: lower case, a trailing underscore, no blank after the colon.
    ['Error: boom', 'Error: boom', null, null],
    ['RUN_: 说明', 'RUN_: 说明', null, null],
    ['RUN_STALE:说明', 'RUN_STALE:说明', null, null],
    // The database's busy text, bare or under the codes of the layers it passed, is a sentence.
    ['database is locked', '数据库正忙，请稍后重试', null, null],
    ['RUN_NOT_SENT: database is locked', '数据库正忙，请稍后重试', 'RUN_NOT_SENT', 'RUN_NOT_SENT'],
    // An MCP server's test and the clipboard: the native prefix in the page's language, the
    // variable tail as it came.
    ['stdio MCP exited before initialize: status=exit code: 3', 'MCP 服务器在初始化前已退出（退出码 3）', null, null],
    ['stdio MCP exited before initialize: status=signal: 9', 'MCP 服务器在初始化前已退出（signal: 9）', null, null],
    ['command not found: npx-nope', '找不到命令：npx-nope', null, null],
    ['MCP initialize returned error: {"code":-1}', 'MCP 服务器的初始化返回了错误：{"code":-1}', null, null],
    ['MCP initialize timed out after 10 seconds', 'MCP 服务器在 10 秒内没有完成初始化', null, null],
    // A step that failed with how the server ended (a server slower to fail than the early check).
    ['failed to write MCP initialize request; process_status=exit code: 3', 'MCP 服务器未能接收初始化请求（退出码 3）', null, null],
    ['stdout closed before initialize response; process_status=signal: 15', 'MCP 服务器未返回初始化响应就关闭了输出（signal: 15）', null, null],
    ['unknown step; process_status=exit code: 1', 'unknown step; process_status=exit code: 1', null, null],
    [
      'spawn clipboard program failed: no display session (WAYLAND_DISPLAY and DISPLAY are unset)',
      '无法复制：当前没有桌面会话，剪贴板不可用',
      null,
      null,
    ],
    // The agent's answer once the model API kept failing through its own retries: the status in
    // the sentence, the agent's text (less the protocol's prefix) on the details line.
    [
      'Internal error: API Error: 529 Overloaded. This is a server-side issue, usually temporary: {"errorKind":"server_error"}',
      '模型 API 返回错误 529（服务过载），智能体重试后仍未成功，请稍后重试',
      null,
      'API Error: 529 Overloaded. This is a server-side issue, usually temporary: {"errorKind":"server_error"}',
    ],
    // A refused key, as the installed agent answers the prompt, or in the model API's words: where to mend it.
    ['Authentication required', '模型 API 拒绝了端点的密钥（401）：请在设置中检查该端点的 API 密钥后重试', null, null],
    [
      'API Error: 401 {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}',
      '模型 API 拒绝了端点的密钥（401）：请在设置中检查该端点的 API 密钥后重试',
      null,
      'API Error: 401 {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}',
    ],
    ['RUN_AUTO_RETRY_AVAILABLE: Internal error: API Error: 418 teapot', '模型 API 返回错误 418，智能体重试后仍未成功，请稍后重试', 'RUN_AUTO_RETRY_AVAILABLE', 'RUN_AUTO_RETRY_AVAILABLE · API Error: 418 teapot'],
    // A turn the installed agent reports failed (recorded texts): the kind's sentence, or the status
    // its text names; the agent's text on the details line.
    [
      'MODEL_SERVICE_FAILED: API Error: Repeated 529 Overloaded errors. The API is at capacity — this is usually temporary. Try again in a moment.',
      '模型 API 返回错误 529（服务过载），智能体重试后仍未成功，请稍后重试',
      'MODEL_SERVICE_FAILED',
      'MODEL_SERVICE_FAILED · API Error: Repeated 529 Overloaded errors. The API is at capacity — this is usually temporary. Try again in a moment.',
    ],
    [
      'MODEL_RATE_LIMITED: API Error: Request rejected (429) · Rate limited',
      '模型 API 返回错误 429（请求过于频繁），智能体重试后仍未成功，请稍后重试',
      'MODEL_RATE_LIMITED',
      'MODEL_RATE_LIMITED · API Error: Request rejected (429) · Rate limited',
    ],
    [
      'MODEL_SERVICE_FAILED: API Error: 500 {"type":"error"}',
      '模型 API 返回错误 500（服务内部错误），智能体重试后仍未成功，请稍后重试',
      'MODEL_SERVICE_FAILED',
      'MODEL_SERVICE_FAILED · API Error: 500 {"type":"error"}',
    ],
    // A text that names no status: the kind's sentence.
    ['MODEL_RATE_LIMITED: Claude is temporarily rate limited.', '模型 API 限流，智能体重试后仍未成功，请稍后重试', 'MODEL_RATE_LIMITED', 'MODEL_RATE_LIMITED · Claude is temporarily rate limited.'],
    ['MODEL_SERVICE_FAILED: Claude is temporarily overloaded.', '模型服务暂时不可用（过载或出错），智能体重试后仍未成功，请稍后重试', 'MODEL_SERVICE_FAILED', 'MODEL_SERVICE_FAILED · Claude is temporarily overloaded.'],
    ['MODEL_QUOTA_EXHAUSTED: The Claude account has no available quota.', '模型账户的额度已用完，请检查该端点的账户额度', 'MODEL_QUOTA_EXHAUSTED', 'MODEL_QUOTA_EXHAUSTED · The Claude account has no available quota.'],
    ['MODEL_LIMIT_REACHED: This Claude turn reached its configured limit.', '本会话已达到配置的上限，请新建会话后继续', 'MODEL_LIMIT_REACHED', 'MODEL_LIMIT_REACHED · This Claude turn reached its configured limit.'],
    ['AGENT_TURN_FAILED: Claude reported a notice.', '智能体未能完成此回合，请重试', 'AGENT_TURN_FAILED', 'AGENT_TURN_FAILED · Claude reported a notice.'],
    // The codes a failed start is reported under in its progress: a sentence, the code on the details line.
    ['ACP_STARTUP_FAILED', '智能体启动失败，请重试', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED'],
    ['ACP_MODEL_CONFIRMATION_FAILED', '智能体启动失败：未能确认模型，请检查端点和模型设置后重试', 'ACP_MODEL_CONFIRMATION_FAILED', 'ACP_MODEL_CONFIRMATION_FAILED'],
    ['CONTEXT_WINDOW_TOO_LARGE', '上下文窗口过大：请恢复原来的容量并压缩会话后重试', 'CONTEXT_WINDOW_TOO_LARGE', 'CONTEXT_WINDOW_TOO_LARGE'],
    // The sentence keeps its own colons and lines.
    ['ACP_STARTUP_FAILED: 启动失败：原因\n\n--- Agent stderr\nx', '启动失败：原因\n\n--- Agent stderr\nx', 'ACP_STARTUP_FAILED', 'ACP_STARTUP_FAILED'],
  ])('%j', (text, message, code, detail) => {
    expect(shownError(text)).toBe(message);
    expect(errorCode(text)).toBe(code);
    expect(errorDetail(text)).toBe(detail);
  });

  it('reads Error objects and other values', () => {
    expect(shownError(new Error('RUN_STALE: 执行记录已更新'))).toBe('执行记录已更新');
    expect(shownError(42)).toBe('42');
    expect(errorParts('A_B: C_D: 说明').codes).toEqual(['A_B', 'C_D']);
  });
});

describe('the refusals of a move to a smaller window', () => {
  // The bare codes a model switch or a send may end with: each reads as a sentence, the code
  // goes to the details line.
  it.each([
    'CONTEXT_TRANSITION_INVALID',
    'CONTEXT_TRANSITION_ENDPOINT_UNAVAILABLE',
    'CONTEXT_TRANSITION_CONFIG_CHANGED',
    'CONTEXT_TRANSITION_SOURCE_CHANGED',
    'CONTEXT_TRANSITION_HISTORY_CHANGED',
    'CONTEXT_TRANSITION_STOPPED',
    'CONTEXT_TRANSITION_STALE',
    'CONTEXT_TRANSITION_INVALID_PHASE',
    'CONTEXT_TRANSITION_NATIVE_UNCONFIRMED',
    'CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED',
    'CONTEXT_TRANSITION_REQUIRED',
    'CONTEXT_TRANSITION_PROJECT_REQUIRED',
    'CONTEXT_TRANSITION_RECOVERY_UNCONFIRMED',
    'MODEL_SELECTION_CHANGED',
    'COMPACTION_RUNTIME_UNAVAILABLE',
    'RUN_INSTANCE_CHANGED',
  ])('%s', (code) => {
    const shown = shownError(code);
    expect(shown).not.toContain(code);
    expect(shown).toMatch(/[\u4e00-\u9fff]/);
    expect(errorDetail(code)).toBe(code);
  });

  it('keeps the sentence of a coded refusal and the cause of a lost acknowledgement', () => {
    expect(shownError('CONTEXT_TRANSITION_SOURCE_CHANGED: 原运行时选择无法核实')).toBe('原运行时选择无法核实');
    expect(shownError('CONTEXT_TRANSITION_OWNER_CHANGED: 维护占用已变化')).toBe('维护占用已变化');
    expect(shownError('Model switch acknowledgement lost: agent closed the connection')).toBe('智能体未确认模型切换：agent closed the connection');
  });
});

describe('the texts of the newer areas', () => {
  // The sentence in the page's language; the text as it came on the details line.
  it.each<[string, string, string | null]>([
    ['TFS server URL is not configured', '尚未配置 TFS 服务器地址，请先在设置中填写', 'TFS server URL is not configured'],
    ['TFS request failed: 401 Unauthorized https://tfs.example/_apis/wit', 'TFS 请求失败（401）：身份验证失败，请检查访问令牌', 'TFS request failed: 401 Unauthorized https://tfs.example/_apis/wit'],
    ['TFS request failed: 418 teapot https://tfs.example', 'TFS 请求失败（418）', 'TFS request failed: 418 teapot https://tfs.example'],
    ['EOF while parsing a value at line 1 column 30', '收到的数据不完整，无法读取', 'EOF while parsing a value at line 1 column 30'],
    ['missing field `id`', '收到的数据缺少必需的字段（id）', 'missing field `id`'],
    ['error decoding response body: missing field `value` at line 1 column 2', '收到的数据缺少必需的字段（value）', 'error decoding response body: missing field `value` at line 1 column 2'],
    ['Operation timed out after 30001 milliseconds with 0 bytes received', '请求超时，请检查网络和服务器地址后重试', 'Operation timed out after 30001 milliseconds with 0 bytes received'],
    ['Unsafe archive path: ../evil', '压缩包中有指向包外的路径，已拒绝安装', 'Unsafe archive path: ../evil'],
    ['Failed to read zip archive /tmp/x.zip', '无法读取压缩包：文件已损坏或不是 zip 格式', 'Failed to read zip archive /tmp/x.zip'],
    ['Metadata lookup is not configured for this provider', '此文档服务不支持读取文档信息', 'Metadata lookup is not configured for this provider'],
    ['Pellora collection URL is not configured', '尚未配置 Pellora 集合地址，请先在设置中填写', 'Pellora collection URL is not configured'],
    ['Project path resolves outside project root', '路径超出了项目文件夹', 'Project path resolves outside project root'],
    // A coded one keeps its sentence; the code goes to the details line.
    ['AUTH_NOT_CONFIGURED: 企业登录未配置', '企业登录未配置', 'AUTH_NOT_CONFIGURED'],
    ['ACP_AGENT_SESSION_LOST: 智能体进程意外退出，本回合已中断', '智能体进程意外退出，本回合已中断', 'ACP_AGENT_SESSION_LOST'],
    ['SOME_AREA_FAILED: TFS server URL is not configured', '尚未配置 TFS 服务器地址，请先在设置中填写', 'SOME_AREA_FAILED · TFS server URL is not configured'],
  ])('%j', (text, message, detail) => {
    expect(shownError(text)).toBe(message);
    expect(errorDetail(text)).toBe(detail);
  });
});
