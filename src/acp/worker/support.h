// Small rules of the session worker without waits: the fixed failure texts of its start-up
// steps, the history gate, the model-switch test, the prompt's content and `_meta`, the
// summary of the window's content blocks, the native steering boundary of a prompt response
// and what each stop reason of a turn means for the run, the trace and the window.
//
// Names used elsewhere for the same things: model_switch_needed (= needs_model_switch),
// summarize_prompt_blocks (= summarize_content_blocks), run_id_matches (= is_turn_of_run).
//
// Plain data and pure functions (project_directory_unavailable reads the file system).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "acp/jsonrpc/rpc_error.h"
#include "acp/protocol/messages.h"
#include "core/error.h"
#include "services/run_records/run_records.h"

namespace corvane::services::run_store {
class ManagedRun;
}

namespace corvane::acp::worker {

// ---- fixed texts of start-up ----------------------------------------------------------------

inline constexpr const char* kProjectDirectoryUnavailable =
    "ACP_PROJECT_DIRECTORY_UNAVAILABLE: "
    "原项目目录不可用，请恢复目录或选择正确项目后重试；未更换历史目录。";
inline constexpr const char* kInputPreparing =
    "ACP_INPUT_PREPARING: 输入仍在准备中，消息与原会话已保留，请稍后重试。";
inline constexpr ErrorReason kInputPreparingReason{"input_preparing"};
inline constexpr const char* kHistoryUnavailable =
    "ACP_HISTORY_UNAVAILABLE: 无法安全恢复此会话的历史。原会话与恢复关联已保留，请确认原项目目录及 "
    "Claude 历史文件可用后重试；如需继续工作，请使用新建会话另开独立会话。";
inline constexpr ErrorReason kHistoryUnavailableReason{"history_unavailable"};
inline constexpr const char* kHistoryOriginalError = " 原始错误: ";
// What the chat says when its agent starts a new conversation although the chat holds earlier
// messages (an imported chat, or the agent's own record of the conversation is gone).
inline constexpr const char* kHistoryForgottenNotice =
    "智能体已开始新的对话：它找不到此会话原来的对话记录（例如导入的会话，或智能体的会话目录已丢失），"
    "因此不记得上面的消息。上面的消息仍保留在这里，但不会自动重新发送给智能体；如需沿用其中的内容，"
    "请在新消息里说明。";
// The window's event of a notice saved into a chat: the stored message.
inline constexpr std::string_view kChatNoticeEvent = "chat://notice-saved";
inline constexpr const char* kInitializeTimedOut = "Initialize timed out";
inline constexpr const char* kInitializeReadinessFailed =
    "ACP lifecycle initialize readiness failed";
inline constexpr const char* kSessionReadinessFailed = "ACP lifecycle session readiness failed";
inline constexpr const char* kActivationFailed = "ACP lifecycle activation failed";
inline constexpr const char* kResourceCountCancelled = "Runtime resource count cancelled";
inline constexpr const char* kRestoreUnsupported =
    "ACP_HISTORY_RESTORE_UNSUPPORTED: agent does not support session/load";
inline constexpr std::int32_t kExtensionsErrorCode = -32000;
inline constexpr const char* kExtensionsErrorMessage = "Failed to prepare ACP runtime extensions";
// The credentials the user chose must reach the agent: an agent that offers no way to take
// them would otherwise talk to whatever account it finds on its own.
inline constexpr const char* kGatewayAuthUnavailable =
    "ACP_STARTUP_FAILED: agent does not accept the configured endpoint credentials";

// The worker's own failure: -32603 "Internal error" with `text` as data.
jsonrpc::RpcError worker_error(std::string text);

// Nothing when `path` is absolute and names an existing directory, else the fixed text.
std::optional<std::string> project_directory_unavailable(std::string_view path);

// The history gate: a success passes; a failure for kInputPreparingReason keeps
// it, every other failure becomes kHistoryUnavailable (always as the worker's own error).
jsonrpc::RpcResult<std::optional<std::string>> history_gate(
    const Result<std::optional<std::string>>& history);

// The text of a history failure of session/load: billing failures pass unchanged, all others
// become kHistoryUnavailable + kHistoryOriginalError + the agent's text.
std::string load_failure_text(std::string_view agent_text);

// ASCII case-insensitive: "insufficient balance", "insufficient quota", "api error: 402",
// "api error:402".
bool is_billing_error(std::string_view text);

// The agent no longer holds the session it answered for: its native program died (the
// adapter evicts the session and asks for a new one) or the session is unknown to it. The
// connection cannot go on; a fresh agent restores the session.
bool agent_session_gone(const jsonrpc::RpcError& error);
inline constexpr const char* kAgentSessionLost =
    "ACP_AGENT_SESSION_LOST: 智能体进程意外退出，本回合已中断；再次发送将重新启动智能体并恢复会话";
// A standard-error line of the agent that says its native program died. The installed adapter
// evicts the session then, whether or not a turn runs, and says so nowhere else while idle.
bool native_program_died(std::string_view stderr_line);

// Absent, the text itself, or blank (empty after trimming Unicode white space).
enum class NonblankKind { Absent, Text, Blank };
NonblankKind check_nonblank_text(const std::optional<std::string>& text);

// ---- models -----------------------------------------------------------------------------------

// True when the agent must be told `model_id`: blank or padded ids, the agent's aliases
// (checked on the part before any "["), and any id other than `current` byte for byte.
bool needs_model_switch(std::string_view model_id, const std::optional<std::string>& current);

// ---- prompts ----------------------------------------------------------------------------------

// The ACP content of a prompt: `text` first when not empty, then the window's blocks (text
// blocks with non-empty text; images only on the "anthropic" protocol, mime type
// "image/png" when none is given; others skipped with a warning), one empty text block when
// nothing is left.
nlohmann::ordered_json build_prompt_content(std::string_view text,
                                            const std::optional<nlohmann::json>& blocks,
                                            std::string_view endpoint_protocol);

// One summary per window block: {"type", "mimeType", "textBytes", "dataBytes"}, sizes only.
nlohmann::ordered_json summarize_content_blocks(const nlohmann::json& blocks);

struct TurnIdentity {
  std::string turn_id;
  std::uint64_t turn_no = 0;
  std::uint64_t step_no = 0;
};
// {"corvaneTrace": {"v": 1, "turnId", "turnNo", "stepNo"}}.
nlohmann::ordered_json prompt_trace_meta(const TurnIdentity& turn);
// Adds "corvaneInput": {"v": 1, "id", "retry"} to `meta`.
void add_input_meta(nlohmann::ordered_json& meta, std::string_view input_id, bool retry);

// The turn belongs to run `run_id` (byte for byte) when `run` is present.
bool is_turn_of_run(const services::run_store::ManagedRun* run, std::string_view run_id);

// ---- native steering boundary of a prompt response -----------------------------------------

struct SteeringHandoff {
  std::string next_input_id;
};
struct SteeringFinal {};
struct SteeringCancelledPending {};
using SteeringBoundary = std::variant<SteeringHandoff, SteeringFinal, SteeringCancelledPending>;

inline constexpr const char* kSteerResponseMissing =
    "STEER_RESPONSE_MISSING: 运行时未返回可核验的结束身份";
inline constexpr const char* kSteerResponseIdentity =
    "STEER_RESPONSE_IDENTITY: 原生结束回执身份不匹配";
inline constexpr const char* kSteerHandoffIdentity = "STEER_HANDOFF_IDENTITY: 缺少后继引导身份";
inline constexpr const char* kSteerResponseUnknown = "STEER_RESPONSE_UNKNOWN: 未识别的原生结束语义";

Result<SteeringBoundary> parse_steering_boundary_meta(const nlohmann::json* value,
                                                      std::string_view expected_input_id);

// ---- stop reasons ----------------------------------------------------------------------------

// What a prompt response's stopReason (as received) means. An unknown reason is an error the
// run keeps its output for.
struct StopMeaning {
  services::run_store::RunTerminalReason terminal = services::run_store::RunTerminalReason::error;
  bool keep_output = true;
  const char* turn_status = "outcome_unknown";  // "completed", "refused", "interrupted", ...
  const char* summary_name = "unknown";         // "endturn", "maxtokens", ...
  std::optional<protocol::StopReason> known;
};
StopMeaning stop_meaning(std::string_view stop_reason);

}  // namespace corvane::acp::worker
