// The session worker's one class, shared by the files that define its parts: worker.cpp (its
// life, the helpers the loops share and the entry points), worker_startup.cpp (initialize to
// ready), worker_idle.cpp (the idle loop, its commands and the close), worker_compaction.cpp (a native compaction turn), worker_prompt.cpp (a
// prompt turn: its opening, loop, commands and steering) and worker_turn_end.cpp (how a turn
// ends: answers, the steering boundary, drains and lost turns). Only those files include it;
// everyone else goes through worker.h.
#pragma once

#include <spdlog/logger.h>

#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "acp/compaction/notifications.h"
#include "acp/events/agent_cycle.h"
#include "acp/startup/connection_limits.h"
#include "acp/events/shared_state.h"
#include "acp/protocol/client.h"
#include "acp/worker/support.h"
#include "acp/worker/worker.h"
#include "acp/worker/worker_events.h"
#include "services/diagnostics/operation_records.h"
#include "services/run_store/managed_run.h"

namespace corvane::acp::worker {

using Route = events::AcpSharedState;

// The prompt response as the worker needs it: the stop reason as received (an unknown one
// is an outcome, not a broken answer), the token counts when the agent gave both of the
// counts, and the `_meta`.
struct PromptAnswer {
  std::string stop_reason;
  std::optional<events::TokenUsage> usage;
  std::optional<nlohmann::json> meta;
};

// One prompt request of the turn still to answer, with the input it carries ("" for a prompt
// without one).
struct InFlight {
  jsonrpc::PendingResponse response;
  std::string identity;
};

enum class DrainKind { Drained, Failed, Interrupted };
struct DrainOutcome {
  DrainKind kind = DrainKind::Interrupted;
  std::string detail;  // the error's text, or the interrupt reason
};

// Reports a turn whose worker went away in the middle of it.
class PromptTaskGuard {
 public:
  PromptTaskGuard(WorkerOutput* out, Route route, std::shared_ptr<ConnectionCells> cells)
      : out_(out), route_(std::move(route)), cells_(std::move(cells)) {}
  PromptTaskGuard(const PromptTaskGuard&) = delete;
  ~PromptTaskGuard() {
    if (!armed_) return;
    armed_ = false;
    cells_->turn_active.store(false);
    out_->error(route_, kTurnInterrupted);
    out_->status(route_, "disconnected");
    out_->worker_trace("prompt_task_interrupted");
  }
  void disarm() {
    if (armed_) cells_->turn_active.store(false);
    armed_ = false;
  }
  bool armed() const { return armed_; }

 private:
  WorkerOutput* out_;
  Route route_;
  std::shared_ptr<ConnectionCells> cells_;
  bool armed_ = true;
};

// One prompt turn while it runs.
struct Turn {
  Route route;
  events::TurnTraceState trace;
  std::deque<InFlight> in_flight;
  std::deque<std::string> pending_steering;
  // `_session/steering` requests still to answer (identity: the input id).
  std::deque<InFlight> session_steers;
  TimePoint idle_deadline;
  std::uint32_t update_errors = 0;
  bool stop_requested = false;
  bool disconnect_requested = false;
  std::optional<std::pair<std::string, PromptAnswer>> final_response;
};

// What ends a turn: back to the idle loop, or the end of the worker.
enum class TurnEnd { Idle, WorkerEnds };

// How the last answer of a turn's requests closes it.
struct Closing {
  bool ended = false;                    // the worker ends (recovery reported)
  std::optional<PromptAnswer> response;  // the response that completes the turn
};

class Worker {
 public:
  explicit Worker(WorkerParams p);
  Task<jsonrpc::RpcResult<void>> run();

 private:
  static const std::shared_ptr<spdlog::logger>& logger();
  static events::NotificationContext notification_context(WorkerParams& p);

  // ---- helpers the loops share (worker.cpp)
  protocol::AcpClient& client() { return *p_.client; }
  protocol::SessionInbox& inbox() { return p_.client->inbox(); }
  const Route& idle_route() const { return p_.shared; }
  bool commands_ended() const { return p_.commands.is_closed() && p_.commands.size() == 0; }
  services::StopCommandConnection stop_connection(const Route& route) const;
  services::DiagnosticContext diagnostic_context() const;
  std::optional<protocol::InboxItem> take_inbox();
  static std::string item_error_text(const protocol::InboxItem& item);
  Task<void> switch_model(SetModelCommand command, const std::string& acp_session_id, const Route& route,
                          const events::TurnTraceState* trace);
  // `changed`: the input the worker just wrote; only its trace rows are offered again.
  Task<void> publish_steering(std::string run_id, std::optional<std::string> changed = std::nullopt);
  Task<void> answer_permission(RespondPermissionCommand command);
  Task<void> cancel_permissions();
  bool permissions_pending() const;
  Task<void> mark_recovery(const std::shared_ptr<services::run_store::ManagedRun>& run);
  services::run_store::TerminalNeighbours terminal_neighbours();

  // ---- start-up (worker_startup.cpp)
  struct AgentSession {
    std::string id;
    std::optional<std::vector<protocol::SessionConfigOption>> config_options;
    std::optional<protocol::SessionModeState> modes;
  };
  Task<jsonrpc::RpcResult<void>> start_up();
  void stage(std::string_view name, std::string_view status);
  void close_open_stage();
  Status readiness(int node);
  Task<jsonrpc::RpcResult<void>> initialize_agent();
  Task<jsonrpc::RpcResult<void>> authenticate();
  Task<jsonrpc::RpcResult<AgentSession>> open_agent_session(const std::string& cwd);
  Task<jsonrpc::RpcResult<AgentSession>> load_agent_session(const std::string& cwd);
  Task<void> record_forgotten_history();
  Task<jsonrpc::RpcResult<void>> leave_agent_decides_mode(const AgentSession& session);
  void announce_model_list(const AgentSession& session);
  Task<std::size_t> drain_replay();
  Task<jsonrpc::RpcResult<void>> apply_model_override(const std::string& acp_session_id);
  Task<void> read_turn_base();

  // ---- the idle loop and the close (worker_idle.cpp)
  Task<void> idle_loop();
  Task<bool> idle_item(protocol::InboxItem item);
  Task<bool> idle_command(AcpCommand command);
  void stop_in_idle();
  Task<void> inspect_context(InspectContextCommand command);
  Task<Result<services::endpoints::NativeContextFacts>> usage_facts();
  Task<void> check_context_capacity(CheckContextCapacityCommand command);
  Task<void> set_model_idle(SetModelCommand command);
  // The agent's permission mode, idle or in a turn alike: the agent orders it with its work.
  Task<void> switch_mode(SetModeCommand command);
  Task<void> close_session();

  // ---- the agent's own model cycle between prompts (worker_cycle.cpp)
  // One update that arrived while no turn runs: opens, feeds or ends the cycle.
  Task<void> idle_update(const protocol::SessionNotification& notification);
  // Stop while the cycle runs: the agent is told, the cycle kept as unfinished.
  Task<void> stop_cycle();
  // Stores the cycle (unless the agent reported it itself), ends it in the window and gives the
  // turn back.
  Task<void> end_cycle(bool interrupted);

  // ---- a native compaction turn (worker_compaction.cpp)
  Task<bool> run_compaction_turn(NativeCompactionCommand command);
  Task<bool> compaction_item(protocol::InboxItem item);
  compaction::CompactionReporting compaction_reporting() const;

  // ---- a prompt turn (worker_prompt.cpp)
  Task<bool> run_prompt_turn(PromptCommand command);
  std::uint64_t open_turn_trace(Turn& turn, const PromptCommand& command,
                                const std::optional<services::run_store::RunEventContext>& context);
  Task<std::string> not_sent_message(const std::shared_ptr<services::run_store::ManagedRun>& run,
                                     const services::run_store::RunEventContext& context);
  Task<TurnEnd> prompt_loop(Turn& turn, PromptTaskGuard& guard);
  Task<std::optional<TurnEnd>> turn_item(Turn& turn, PromptTaskGuard& guard, protocol::InboxItem item);
  Task<void> turn_command(Turn& turn, AcpCommand command);
  Task<void> stop_turn(Turn& turn, std::string_view stage_name);
  Task<void> set_model_in_turn(Turn& turn, SetModelCommand command);
  Task<void> dispatch_steering(Turn& turn);
  // `_session/steering`: the answers there now, or (`wait`) every answer still to come, each
  // within its request's limit.
  Task<void> settle_session_steers(Turn& turn, bool wait);
  Task<void> settle_session_steer(Turn& turn, const std::string& input_id, jsonrpc::RpcResult<nlohmann::json> answer);

  // ---- the end of a turn (worker_turn_end.cpp)
  Task<void> lost_turn(Turn& turn, PromptTaskGuard& guard, std::string message, bool idle_timeout);
  Task<void> finish_failed_turn(Turn& turn, std::string text,
                                services::run_store::RunTerminalReason reason = services::run_store::RunTerminalReason::error);
  Task<DrainOutcome> drain_prompt(Turn& turn);
  Task<bool> drain_command(Turn& turn, AcpCommand command, bool& stopped);
  Task<std::optional<TurnEnd>> prompt_answered(Turn& turn, PromptTaskGuard& guard, std::string identity,
                                               jsonrpc::RpcResult<nlohmann::json> answer);
  // A turn the agent answered with a failure of its own (an error answer, or a failure report on
  // its answer): it had the prompt, and the connection stands.
  Task<TurnEnd> agent_failed_turn(Turn& turn, PromptTaskGuard& guard, std::string text);
  // A turn whose agent session went with its native program: the worker ends. `had_input`: the
  // agent had the prompt (a session it did not know never had it).
  Task<TurnEnd> session_lost_turn(Turn& turn, PromptTaskGuard& guard, bool had_input);
  Task<void> emit_queued_updates(Turn& turn);
  Task<Closing> close_response(Turn& turn, PromptTaskGuard& guard, std::string identity, PromptAnswer response);
  Task<Closing> close_final_response(Turn& turn, PromptTaskGuard& guard);
  Task<void> complete_turn(Turn& turn, PromptTaskGuard& guard, const PromptAnswer& response);
  Task<void> settle_answered_input(const Turn& turn);
  TurnEnd end_of_turn(const Turn& turn) const {
    return turn.disconnect_requested ? TurnEnd::WorkerEnds : TurnEnd::Idle;
  }

  // ---- state
  WorkerParams p_;
  WorkerOutput out_;
  ConnectionLimits limits_;  // read at the start and again before each idle command
  std::mt19937 rng_;
  std::optional<std::string> open_stage_;
  std::optional<std::string> history_id_;
  bool history_forgotten_ = false;  // a fresh agent session of a chat with earlier messages
  protocol::InitializeResponse initialize_;
  std::optional<std::string> current_model_;
  std::uint64_t turn_base_ = 0;
  std::uint32_t idle_update_errors_ = 0;
  bool prompt_received_ = false;
  bool session_closed_ = false;  // close_session ran (it cancels what waits for the user)
  std::optional<events::AgentCycle> cycle_;  // the agent's own cycle while it runs
  Route cycle_route_;                        // its events: the connection's background work
  std::optional<std::string> cycle_model_;   // the model its result's usage named
  bool cycle_answered_ = false;              // the agent sent its result in Corvane's own form
  bool cycle_stopped_ = false;               // a stopped cycle's result has not come yet
};

}  // namespace corvane::acp::worker
