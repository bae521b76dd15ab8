// The run commands the window asks about the state of its turns, and the one that ends a turn.
//
// The window never keeps the state of a run on its own: after a start, a reconnect or any doubt
// it asks here, and every answer is the execution view of a run:
//   chat_execution_list         {}                        -> [ExecutionView]  open window runs,
//                                                            oldest first; while the start-up
//                                                            reconciliation is pending it pauses
//                                                            interrupted queues and repeats it
//   chat_execution_state        {session_id, run_id, with_events?}
//                                                         -> ExecutionView; with with_events
//                                                            true it also carries turnEvents:
//                                                            {events, complete, startedAtMs,
//                                                            live}: the run's events while it
//                                                            runs (live), else the copy stored
//                                                            with it, else null
//                                                            (turn_event_log.h)
//   chat_execution_input_state  {session_id, input_id}    -> ExecutionView of the input's run;
//                                                            records a run the pool admitted but
//                                                            the store never saw (closed unsent)
//   chat_run_finalize           {session_id, lease, terminal_event_id}
//                                                         -> the closed RunCheckpoint; reports the
//                                                            run's steering inputs, releases the
//                                                            session in the pool, publishes the
//                                                            session's queue; frees the run's
//                                                            turn events and their stored copy
//
// Answers are one JSON value or one error text ("CODE: 说明" or a bare code). The dispatcher
// carries answers as nlohmann::json, which sorts object keys, so the member order of the view
// (run, execution, runtimeActive) and of the run record is not kept on the wire; the window
// reads them by name.
//
// Pool discipline: the pool lock is taken around each group of pool calls and never held across
// a database operation; after every database operation the pool is asked again.
//
// The *_with functions hold the behaviour and take their services explicitly (tests drive them
// with a fake pool); the command handlers take the services from AppState.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/context/dispatcher.h"
#include "core/error.h"
#include "core/task.h"
#include "services/run_store/run_records.h"

namespace corvane {
struct EventSink;
}
namespace corvane::services {
class Database;
class TraceStore;
}  // namespace corvane::services
namespace corvane::services::run_store {
class ExecutionPool;
class RunStore;
}  // namespace corvane::services::run_store

namespace corvane::commands {

inline constexpr const char* kRunOwnerMismatch = "RUN_OWNER_MISMATCH";
inline constexpr const char* kFinalizeOwnerMismatch =
    "RUN_OWNER_MISMATCH: 收尾请求不属于当前桌面会话";
inline constexpr const char* kQueueStartupRecoveryFailed = "QUEUE_STARTUP_RECOVERY_FAILED";
inline constexpr const char* kInputLookupFailed =
    "RUN_INPUT_LOOKUP_FAILED: 无法核对输入记录，请重试";
inline constexpr const char* kInputStateUnknown =
    "RUN_INPUT_STATE_UNKNOWN: 缺少本次输入的派发证明，不能确认未发送";
inline constexpr const char* kInputRecordFailed =
    "RUN_INPUT_RECORD_FAILED: 无法保存本次输入状态，请重试";

// The answer form of the run commands (also of send, retry and legacy answers).
struct ExecutionView {
  services::run_store::RunCheckpoint run;
  // The run's event context; none for a gateway run or a run without a leg.
  std::optional<services::run_store::RunEventContext> execution;
  // The session's connection is streaming a prompt.
  bool runtime_active = false;
};

// {run, execution (or null), runtimeActive}, in this order.
nlohmann::ordered_json serialize_execution_view_json(const ExecutionView& view);

// What the run commands work with. All shared; `trace` and `events` may be null (nothing is
// then recorded or emitted). `store` is the run store over `db`.
struct ExecutionServices {
  std::shared_ptr<services::Database> db;
  std::shared_ptr<services::run_store::RunStore> store;
  std::shared_ptr<services::run_store::ExecutionPool> pool;
  std::shared_ptr<services::TraceStore> trace;
  EventSink* events = nullptr;
  // The session queue switch (FeatureFlags::get().queue in the application); the input-state
  // command records a missing run under it.
  bool queue_feature_on = true;
};

// The services of the application state; the run store is AppState::run_store, or one made
// over AppState::db when the state has none; the queue switch is the process's feature flag.
ExecutionServices execution_services(AppState& state);

// The run as stored (the checked load of the run store).
Task<Result<services::run_store::RunCheckpoint>> load_run(const ExecutionServices& services,
                                                          std::string run_id);

// The view of `run` as stored. Never fails; waits for the pool lock. A closed run still marked
// for recovery gets its closing trace rows requested (without waiting), and a reservation the
// pool still holds for a closed run is released, so reading a closed run also repairs the pool.
Task<ExecutionView> build_execution_view(const ExecutionServices& services,
                                         services::run_store::RunCheckpoint run);

// Publishes the session's queue on chat://queue (chat://queue-error when it cannot be read),
// and reports the run's steering inputs on chat://steering when they can be listed (a failed
// listing is dropped). Shared by finalisation and recovery; the caller has checked that `run`
// belongs to the session it acts for.
Task<void> publish_queue(const ExecutionServices& services, const std::string& session_id);
Task<void> report_run_steering(const ExecutionServices& services,
                               services::run_store::RunCheckpoint run);

Task<Result<nlohmann::json>> chat_execution_list_with(const ExecutionServices& services);
Task<Result<nlohmann::json>> chat_execution_state_with(const ExecutionServices& services,
                                                       const nlohmann::json& args);
Task<Result<nlohmann::json>> chat_execution_input_state_with(const ExecutionServices& services,
                                                             const nlohmann::json& args);
Task<Result<nlohmann::json>> chat_run_finalize_with(const ExecutionServices& services,
                                                    const nlohmann::json& args);

CommandTask chat_execution_list(AppState& state, const CommandContext& ctx,
                                     const nlohmann::json& args);
CommandTask chat_execution_state(AppState& state, const CommandContext& ctx,
                                      const nlohmann::json& args);
CommandTask chat_execution_input_state(AppState& state, const CommandContext& ctx,
                                            const nlohmann::json& args);
CommandTask chat_run_finalize(AppState& state, const CommandContext& ctx,
                                   const nlohmann::json& args);

}  // namespace corvane::commands
