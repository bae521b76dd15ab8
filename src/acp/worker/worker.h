// The session worker of one agent connection: the task that owns the ACP conversation with a
// started agent from `initialize` to its end.
//
// What it is given (WorkerParams): the started client (acp/protocol/client.h) and the wake-up
// the client notifies, the connection's shared state and cells, the receiving side of the
// command channel (commands.h), the start-up inputs as plain values (history already
// resolved, working directory and MCP servers of the runtime view, session `_meta`, runtime
// meta, readiness and progress callbacks) and the neighbours it reports to (WorkerServices).
// How the agent was launched is none of its business.
//
// Life: start-up (initialize, authenticate, session/new or session/load with the replay
// drained, model list and override, readiness, ready) → idle loop ↔ prompt turns and native
// compaction turns (worker_compaction.cpp) → end.
// A failed start-up returns the error (ready never becomes true). Every other end returns
// success: a Disconnect or a closed command channel while idle closes the agent session first
// (session/close when the agent offers it, bounded); a lost connection, an idle time-out, a
// failed request or a turn whose outcome cannot be proved ends it at once, after the user was
// told (a RUN_RECOVERY_REQUIRED text where the run's outcome is unknown). A worker never
// restarts. When it has ended, the command channel is closed and what was still queued is
// dropped with its reply channels.
//
// Waits: the worker polls its sources (the inbox, the in-flight prompt answers, the command
// channel) and sleeps on the one wake-up, so no source can be lost or starve another. Every
// wait on the agent inside the idle and prompt loops is bounded ("acp.set_model" for model
// switches, "acp.prompt_idle" for a turn without data, "acp.prompt_drain" for drains,
// "acp.compaction_idle" for a compaction turn without data), so a Stop and the no-data timer
// always get served. Start-up's agent waits are bounded too, since
// a preheated session has no readiness wait to end them: initialize by "acp.initialize",
// authenticate, session/new, session/load and the model override by "acp.session_setup" (both
// CORVANE_ACP_READY_TIMEOUT_SECS when set). The limits are read together
// (acp/startup/connection_limits.h) when the worker starts and before each idle command.
//
// Thread safety: run_conversation is one task; the shared cells and the AcpSharedState are
// the only state other tasks see.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "acp/startup/timeout_table.h"
#include "acp/events/notification_handler.h"
#include "acp/events/shared_state.h"
#include "acp/jsonrpc/rpc_error.h"
#include "acp/protocol/client.h"
#include "acp/protocol/messages.h"
#include "acp/worker/commands.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/db/registry_records.h"
#include "services/endpoints/session_options.h"
#include "services/trace_store/chat_phase.h"

namespace corvane {
struct EventSink;
}
namespace corvane::services {
class Database;
class TraceStore;
namespace run_store {
class RunStore;
}
}  // namespace corvane::services
namespace corvane::acp::protocol {
class AcpClient;
}

namespace corvane::acp::worker {

// The waits of the table (timeout_table.h), under the names this folder has always used.
using acp::kPromptIdleName;
using acp::kPromptIdle;
using acp::kPromptDrainName;
using acp::kPromptDrain;
using acp::kCompactionIdleName;
using acp::kCompactionIdle;
using acp::kReplayQuietName;
using acp::kReplayQuiet;

// The worker bounds its own model switches with the pool's live-switch limit
// ("acp.set_model", 30 s, services/endpoints/session_selection.h).
inline constexpr std::uint32_t kStreamErrorLimit = 5;

inline constexpr const char* kIdleTimeoutText = "Connection idle timeout: no data for 15 minutes";
inline constexpr const char* kNoSessionForModelSwitch = "No ACP session ID for model switch";
inline constexpr const char* kInspectDuringTurn = "MODEL_SELECTION_FAILED: 当前输入尚未结束";
inline constexpr const char* kCapacityDuringTurn =
    "MODEL_SELECTION_FAILED: 当前输入尚未结束，请结束后再切换容量";
inline constexpr const char* kRunNotSent = "RUN_NOT_SENT: 原输入已停止，未向模型派发";
inline constexpr const char* kDispatchSaveFailed =
    "RUN_CHECKPOINT_SAVE_FAILED: 输入派发状态保存失败，输入未外发";
inline constexpr const char* kTurnTerminalSaveFailed =
    "RUN_CHECKPOINT_SAVE_FAILED: 回合终态尚未持久保存，请重试恢复";
inline constexpr const char* kSteeringClaimFailed =
    "RUN_RECOVERY_REQUIRED: 引导派发状态保存失败，请保留输入";
inline constexpr const char* kSteeringRequestFailed =
    "RUN_RECOVERY_REQUIRED: 引导请求异常，原执行的最终状态需要核对";
inline constexpr const char* kSteeringUnconfirmed =
    "RUN_RECOVERY_REQUIRED: 原生引导交接或终态身份需要核对";
inline constexpr const char* kSteeringFinalMissing =
    "RUN_RECOVERY_REQUIRED: 原生引导缺少最终结束回执";
inline constexpr const char* kSteeringFinalUnverified =
    "RUN_RECOVERY_REQUIRED: 原生最终输入尚未完成交付核对";
inline constexpr const char* kDrainUnconfirmed =
    "RUN_RECOVERY_REQUIRED: 运行时未确认停止，执行结果需要核对";
inline constexpr const char* kTurnInterrupted =
    "RUN_RECOVERY_REQUIRED: 运行实例被中断，原回合结果需要核对，请明确恢复";
inline constexpr const char* kModelSwitchTimedOut = "model switch timed out";
// A mode switch the agent refused carries its own text after the prefix.
inline constexpr const char* kModeSwitchFailedPrefix = "MODE_SWITCH_FAILED: ";
inline constexpr const char* kModeSwitchTimedOut = "MODE_SWITCH_FAILED: 智能体未及时答复";
inline constexpr const char* kNoSessionForModeSwitch = "MODE_SWITCH_FAILED: 智能体会话尚未建立";
inline constexpr const char* kDrainModeSwitchRefused = "RUN_RECOVERY_REQUIRED: 连接异常，核对结束后再切换模式";
// Commands refused while a prompt whose connection is in doubt is drained.
inline constexpr const char* kDrainModelSwitchRefused =
    "RUN_RECOVERY_REQUIRED: 连接异常，核对结束后再切换模型";
inline constexpr const char* kDrainCapacityRefused = "RUN_RECOVERY_REQUIRED: 原连接异常，无法核实预算";
inline constexpr const char* kDrainWorkRefused =
    "RUN_RECOVERY_REQUIRED: 连接异常，新增请求尚未派发，请核对原回合";

// What the agent's requests of one connection (permissions, questions, host actions) are
// bound to: known once the connection's cells exist, before its client starts.
struct ConnectionRequestSetup {
  std::string session_id;
  std::string project_dir;
  events::AcpSharedState shared;
  std::shared_ptr<ConnectionCells> cells;
};

// The handlers of one connection's requests and the worker's side of them.
// The host's own tools, offered to the agent as an MCP server of this start: the entry added
// to the session's MCP servers, the agent's permission rule that lets it call them without
// asking, and what keeps the entry's credential valid while the connection lives.
struct HostToolsEntry {
  nlohmann::ordered_json server;
  std::string allow_rule;
  std::shared_ptr<void> hold;
};

struct ConnectionRequests {
  protocol::ClientHandlers handlers;
  std::optional<HostToolsEntry> host_tools;
  std::function<bool()> has_pending_permissions;
  std::function<Task<void>()> cancel_all_permissions;
  std::function<Task<Status>(std::string request_id, std::string option_id,
                             std::optional<nlohmann::json> answers)>
      respond_permission;
  std::function<void()> cancel_host_actions;
  std::function<void(std::uint64_t turn)> end_host_action_turn;
};

// The neighbours of the worker that other subsystems build. Each member may be left empty: the
// worker then behaves as its subsystem says it does when that neighbour is absent.
struct WorkerNeighbours {
  // Pending permission requests and questions of the connection.
  std::function<bool()> has_pending_permissions;  // absent: none pending
  std::function<Task<void>()> cancel_all_permissions;
  // Answers one request: success or the registry's text ("NOT_PENDING: ..." when absent).
  // Called by the worker for a RespondPermissionCommand, in its place among the commands, so
  // that an answer given after a Stop never reaches the agent before the stop does
  // (commands.h).
  std::function<Task<Status>(std::string request_id, std::string option_id,
                             std::optional<nlohmann::json> answers)>
      respond_permission;
  // Host actions of the session: a stop cancels every pending one and lowers the gate; the end
  // of turn N lowers the gate only while it still shows turn N and cancels that turn's actions
  // (absent: the worker lowers its own turn's gate and calls cancel_host_actions).
  std::function<void()> cancel_host_actions;
  std::function<void(std::uint64_t turn)> end_host_action_turn;
  // This connection's host tools (set by bind_connection_requests; absent: none offered).
  std::optional<HostToolsEntry> host_tools;

  // Builds each connection's request handling; absent: the agent's requests are refused
  // (-32601) and the members above serve every connection alike.
  std::function<ConnectionRequests(const ConnectionRequestSetup&)> connection_requests;

  // Steering inputs of a run: the claim of the stored input for dispatch under the run's current
  // lease (its stored draft, nothing while it is not ready yet, or the store's error), and the
  // prompt made of it.
  std::function<Task<Result<std::optional<nlohmann::json>>>(services::run_store::RunLease lease,
                                                            std::string input_id)>
      claim_steering;
  std::function<Result<nlohmann::ordered_json>(const nlohmann::json& draft, bool images_allowed)>
      build_steering_prompt;

  // An agent that takes steering through `_session/steering` answered that its turn had already
  // ended: the claimed input goes back to the head of the session's queue (published there).
  // Absent: the input stays dispatching and is settled when the run ends.
  std::function<Task<Status>(std::string session_id, services::run_store::RunLease lease, std::string input_id)>
      return_steering;

  // The pool: ends the bookkeeping of a manual compaction whose record closed (absent: nothing
  // to end).
  std::function<Task<void>(std::string session_id, std::string operation_id)> finish_compaction_run;

  // The pool: releases a run stopped before it was sent (true when released), and wakes the
  // session's queue after a turn ended.
  std::function<Task<bool>(std::string run_id)> finish_unsent_run;
  std::function<void()> wake_queue;
  // The pool: the agent's own model cycle between prompts gave the turn back. No run ends with
  // it, so the queue (and the admissions waiting on the gate) are told here.
  std::function<void()> agent_cycle_ended;

  // The session queue: settles the agent's acknowledgement of a queued input (from an agent that
  // confirms none: its answer to the prompt) and publishes the queue; true when the queue held
  // the input. Absent: acknowledgements of queued inputs are dropped.
  std::function<Task<Result<bool>>(std::string session_id, services::run_store::RunEventContext context,
                                   std::string input_id)>
      acknowledge_queue_input;
};

struct WorkerServices {
  EventSink* events = nullptr;                  // the window's events
  std::shared_ptr<services::TraceStore> trace;  // absent: no trace records
  std::shared_ptr<services::Database> db;       // absent: no run bookkeeping, turn base 0
  std::shared_ptr<services::run_store::RunStore> runs;
  std::shared_ptr<const Timeouts> timeouts;  // the defaults above when absent
  WorkerNeighbours neighbours;
  // Background results, input acknowledgements and compaction notices of the agent's updates.
  events::NotificationSeams notification_seams;
  // Finds the error evidence of tool calls and results; absent: the default, which keeps none.
  const events::ResultScanner* scanner = nullptr;
};

// The launch's share of start-up, as plain values.
struct WorkerStartup {
  std::string project_dir;
  // The agent session to restore: a value, none (a new session) or the history gate's error.
  Result<std::optional<std::string>> history = std::optional<std::string>();
  // A fresh start of a chat whose earlier messages no agent session holds: the chat is told.
  bool history_forgotten = false;
  std::optional<protocol::GatewayCredentials> gateway_credentials;
  std::optional<nlohmann::ordered_json> session_meta;
  // The working directory and MCP servers as the runtime view gives them (cwd defaults to
  // project_dir).
  std::optional<std::string> cwd;
  nlohmann::ordered_json mcp_servers = nlohmann::ordered_json::array();
  // The folders of the session's runtime views, through which the agent finds its skills and
  // plugins.
  std::vector<std::string> additional_directories;
  // The host's own tools of this connection (see session_servers).
  std::optional<HostToolsEntry> host_tools;
  // Held while the worker runs: the folders above stay in place under the agent.
  std::vector<std::shared_ptr<services::endpoints::RuntimeView>> views;
  nlohmann::ordered_json runtime_meta = nlohmann::ordered_json::object();
  // The figures of the runtime's preparation that every prompt's "request_sent" phase carries.
  services::PhaseMeasurements resource_measurements;
  std::optional<std::string> model_override;
  std::uint64_t generation = 0;
  std::string endpoint_protocol;
  std::vector<services::ApiModel> endpoint_models;
  // Readiness nodes 0..3; an error fails start-up with its fixed text. Absent: always ready.
  std::function<Status(int node)> signal_readiness;
  // Runtime progress: a phase ("restoring", "ready") or a failure code.
  std::function<void(std::string_view phase)> progress;
  std::function<void(std::string_view code)> progress_failed;
  // Start-up stage records: ("initialize", "started" | "completed" | "unfinished").
  std::function<void(std::string_view stage, std::string_view status)> stage;
};

struct WorkerParams {
  std::shared_ptr<protocol::AcpClient> client;
  std::string session_id;
  events::AcpSharedState shared;
  std::shared_ptr<ConnectionCells> cells;
  Receiver<AcpCommand> commands;
  std::shared_ptr<Notify> wake;  // the wake-up the client and the command senders notify
  WorkerStartup startup;
  WorkerServices services;
};

// The client handlers of one connection; `neighbours` then serves that connection's requests.
// Called by the launch for each connection it starts.
protocol::ClientHandlers bind_connection_requests(WorkerNeighbours& neighbours,
                                                  const ConnectionRequestSetup& setup);

// The MCP servers and `_meta` that session/new and session/load carry: the start-up's, and, when
// there are host tools and the agent takes HTTP MCP servers (mcpCapabilities.http), their server
// among the others (in place of any other of that name, which the agent could not tell apart)
// and their rule among the agent's allowed tools (`_meta.claudeCode.options.allowedTools`).
struct SessionServers {
  nlohmann::ordered_json mcp_servers;
  std::optional<nlohmann::ordered_json> session_meta;
};
SessionServers session_servers(const WorkerStartup& startup, bool agent_takes_http);

// Runs the worker to its end; afterwards the command channel is closed and drained.
Task<jsonrpc::RpcResult<void>> run_conversation(WorkerParams params);

}  // namespace corvane::acp::worker
