// The run checks the window makes about its own turns (origin local_ui), and the one that ends a
// turn. The window never keeps the state of a run on its own: after a start, a reconnect or any
// doubt it asks, and every answer is the execution view of a run (execution_view.h).
//
// Each step first needs the database, the run store and the pool of `services`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/run_store/execution_view.h"
#include "services/run_store/turn_event_log.h"

namespace corvane::services::run_store {

inline constexpr const char* kFinalizeOwnerMismatch =
    "RUN_OWNER_MISMATCH: 收尾请求不属于当前桌面会话";
inline constexpr const char* kQueueStartupRecoveryFailed = "QUEUE_STARTUP_RECOVERY_FAILED";
inline constexpr const char* kInputLookupFailed =
    "RUN_INPUT_LOOKUP_FAILED: 无法核对输入记录，请重试";
inline constexpr const char* kInputStateUnknown =
    "RUN_INPUT_STATE_UNKNOWN: 缺少本次输入的派发证明，不能确认未发送";
inline constexpr const char* kInputRecordFailed =
    "RUN_INPUT_RECORD_FAILED: 无法保存本次输入状态，请重试";

// The open window runs, oldest first. While the start-up reconciliation is pending it is
// repeated (pausing the queues of interrupted runs), and its runs are the list.
Task<Result<std::vector<ExecutionView>>> list_window_executions(const ExecutionServices& services);

// The view of the session's window run `run_id` (kRunOwnerMismatch for anyone else's).
Task<Result<ExecutionView>> window_execution(const ExecutionServices& services,
                                             const std::string& session_id, std::string run_id);

// A run's turn events: the running turn's own (`live`), else the copy stored with the run
// before this process started (or before its turn went away), after which no more will come;
// none when neither exists.
struct RunTurnEvents {
  TurnEvents events;
  bool live = false;
};
Task<Result<std::optional<RunTurnEvents>>> run_turn_events(const ExecutionServices& services,
                                                          std::string run_id);

// The view of the run of the session's input `input_id`. A run the pool admitted but the store
// never saw is recorded now and closed as never sent; the session's gate is held meanwhile.
Task<Result<ExecutionView>> input_execution(const ExecutionServices& services,
                                            const std::string& session_id,
                                            const std::string& input_id);

// Closes the session's window run of `lease` at its terminal event; reports its steering
// inputs, releases the session in the pool, publishes the session's queue, and frees the run's
// turn events and their stored copy. Answers the closed run.
Task<Result<RunCheckpoint>> finalize_window_run(const ExecutionServices& services,
                                                const std::string& session_id,
                                                const RunLease& lease,
                                                std::string terminal_event_id);

}  // namespace corvane::services::run_store
