// Chat dispatch: one prompt from its caller to the session's agent.
//
// dispatch_chat_request takes the session's preparation, checks the blocks, endpoint, key and
// model, stores the selection, gets or creates the session's agent connection (aligning the
// model of an existing one when the request named one), waits until it is ready, stores the
// agent session id, binds the run (when the prompt belongs to one) to the connection's
// instance and agent process group, emits "acp_ready" on chat://phase, hands the prompt to the
// session worker's command channel and emits "request_dispatched". It returns once the worker
// queued the prompt; the turn runs in the worker. A connection that proves stale is recreated
// at most once while its model is aligned, and at most once more when the worker no longer
// took the prompt.
//
// The small services of the same road: the session's endpoint binding, its expert binding,
// the check that the pooled connection is still the prepared instance, the check of the run
// lease just before the hand-off, and the binding of a run to an instance.
//
// Errors are texts passed on unchanged (Error::plain): the constants below, those of
// dispatch_support.h and input_blocks.h, and those of the pool, launcher, worker and run store.
// Thread safety: every function may run from any task; each reads and checks the pool only
// through a send ticket (acp/ledger/send_ticket.h), whose sections under the pool lock are short
// and never span a wait on a connection or the database.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/dispatch_services/dispatch_services.h"
#include "core/error.h"
#include "core/task.h"
#include "services/chat_dispatch/prompt_request.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/endpoints/session_selection.h"
#include "services/experts/session_binding.h"
#include "services/run_records/run_records.h"

namespace corvane::acp {
class AcpPool;
}  // namespace corvane::acp
namespace corvane::services::run_store {
class RunStore;
}  // namespace corvane::services::run_store

namespace corvane::chat::dispatch {

inline constexpr std::string_view kAutoModelUnresolved = "Auto 模型必须先解析为实际模型再派发";
inline constexpr std::string_view kAutoModelId = "__auto__";
inline constexpr std::string_view kNoEndpointConfigured = "未配置 API 端点，请先在设置中添加端点";
inline constexpr std::string_view kNoModelConfigured = "API 端点未配置可用模型，请先在设置中选择模型";
inline constexpr std::string_view kSessionEndpointChanged = "AUTO_ENDPOINT_MISMATCH: 会话端点已变更，请重新发送";
inline constexpr std::string_view kConnectionLostDuringCreation = "Connection lost during creation";
inline constexpr std::string_view kConnectionLostAfterReady = "Connection lost after ready";
inline constexpr std::string_view kConnectionLostDuringRecreation = "Connection lost during recreation";
inline constexpr std::string_view kConnectionLostAfterRecreate = "Connection lost after recreate";
inline constexpr std::string_view kModelSwitchFailedPrefix = "模型切换失败：";
inline constexpr std::string_view kInstanceReplaced = "RUN_INSTANCE_MISMATCH: 原发送实例已替换，请核对输入状态";
inline constexpr std::string_view kPreparedInstanceChanged = "RUN_INSTANCE_CHANGED: 准备实例已更换";
inline constexpr std::string_view kLeaseNotSent = "RUN_NOT_SENT: 原输入已停止或执行归属已变化，输入未派发";
inline constexpr std::string_view kRunInstanceChangedBare = "RUN_INSTANCE_CHANGED";
inline constexpr std::string_view kRunJobNotReady = "RUN_JOB_NOT_READY";
inline constexpr std::string_view kRunInstanceRequired = "RUN_INSTANCE_REQUIRED";
inline constexpr std::string_view kNotSentPrefix = "RUN_NOT_SENT: ";

// Success once the worker queued the prompt and "request_dispatched" went out. `run`: the run
// a managed prompt belongs to (its input is the run's; the prompt's input id is used without
// one). An Auto selection stays on its endpoint.
Task<Status> dispatch_chat_request(DispatchServices services, services::chat_dispatch::PromptRequest request,
                                   std::optional<services::run_store::RunCheckpoint> run = std::nullopt);

// The endpoint the session is bound to, recorded in the pool (the pool's resolution rules over
// the session row, the endpoints and the defaultModel setting).
Task<Result<std::string>> resolve_endpoint_binding(const DispatchServices& services, std::string session_id);

// The session's stored selection and, for an expert session, what its expert is now. An expert
// session's binding is read with its rules (services/experts/session_binding.h); `project_path`
// must be the binding's project folder once validated (validate_project_dir), else
// acp::kExpertProjectMismatch. The expert's snapshot is rebuilt (a skill or MCP server gone is
// refused with the snapshot's text) and, when the session has a ready agent, its view must be
// the one of that snapshot (chat::experts::kExpertViewChanged). Plain sessions are not checked
// against `project_path` and touch no file.
struct SessionExpertBinding {
  // The session row's binding as stored; absent when the session has no row.
  std::optional<services::endpoints::StoredSessionBinding> stored;
  // The selection to use: the expert's own for an expert session, else the row's.
  std::optional<std::string> endpoint_id;
  std::optional<std::string> model_id;
  bool expert = false;
  // An expert session's binding as checked, its snapshot's fingerprint and its skill names.
  std::optional<services::experts::SessionExpertBinding> checked;
  std::string fingerprint;
  std::vector<std::string> skill_names;
};
Task<Result<SessionExpertBinding>> resolve_session_expert(const DispatchServices& services, std::string session_id,
                                                          std::string project_path);

// A prompt of an expert session that starts with "/" must name one of the expert's skills
// ("当前专家未启用 /<name>，请在专家配置中选择对应 Skill"); anything goes in a plain session.
Status check_expert_prompt(const SessionExpertBinding& binding, std::string_view text);

// The pooled connection's diagnostic identity when it is still `instance_id`, else
// kPreparedInstanceChanged.
Task<Result<services::DiagnosticContext>> confirm_connection_instance(acp::AcpPool& pool, std::string session_id,
                                                            std::uint64_t instance_id);

// The run named by the lease is running, not awaiting recovery, without a terminal, and its
// last leg is the lease; else kLeaseNotSent (a load failure: its own text).
Task<Status> check_dispatch_lease(services::run_store::RunStore& runs, services::run_store::RunLease lease);

// A new leg of `run` on the session's connection `instance_id`, with the agent's process group
// recorded as its owner; the run's event context after the binding. Refusals: the bare
// kRunInstanceChangedBare (no connection or another instance), kRunJobNotReady (a live agent
// whose process group is not known yet), the run store's texts, kRunInstanceRequired.
Task<Result<services::run_store::RunEventContext>> bind_run_instance(const DispatchServices& services, std::string session_id,
                                                           std::uint64_t instance_id, services::run_store::RunCheckpoint run);

// True when `text` names a connection that went away under the caller ("channel closed",
// "Failed to send prompt", "Connection lost").
bool names_stale_connection(std::string_view text);

}  // namespace corvane::chat::dispatch
