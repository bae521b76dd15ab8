// The command that keeps the partial answer of an interrupted run: chat_run_preserve_output.
//
// Arguments: `session_id` (text, the session shown in the window), `lease` (RunLease: the run
// and leg the output belongs to), `message` (the assistant message as the window holds it).
// Answer: JSON null once the partial answer is stored (or was stored before); otherwise one
// error text.
//
// The command
//   1. refuses a message of another session than `session_id` with the bare
//      "RUN_OWNER_MISMATCH", before touching the pool;
//   2. takes the session's recovery claim for the run in the execution pool (so no send, queue
//      write or other recovery of the session runs meanwhile); the pool's refusal is the answer
//      ("RUN_STARTUP_RECOVERY_PENDING", "RUN_RECOVERY_OWNER_UNKNOWN:
//      会话已有其他发送，不能结束旧回合", "QUEUE_WRITE_PENDING: 本会话正在保存或恢复，请稍后重试");
//   3. stores the partial answer (save_run_partial_output, partial_output.h);
//   4. gives the claim back in every case, also when the command is cancelled while storing;
//   5. on success asks the trace recorder for the closing trace rows of the run (dropped when
//      the recorder is not running; the stored message stays).
// The pool lock is held only around the claim and its release, never across the database work.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/error.h"
#include "core/task.h"

namespace corvane::services {
class Database;
class TraceStore;
}  // namespace corvane::services
namespace corvane::services::run_store {
class ExecutionPool;
}

namespace corvane::commands {

// The command with its collaborators given: the database, the pool that holds recovery claims
// (shared: a claim given back after a cancellation outlives the command) and the trace
// recorder (null: no projection is asked for).
Task<Result<nlohmann::json>> preserve_run_output(
    std::shared_ptr<services::Database> db,
    std::shared_ptr<services::run_store::ExecutionPool> pool,
    std::shared_ptr<services::TraceStore> trace, const nlohmann::json& args);

// The table entry: the collaborators taken from the application state (AppState::db,
// execution_pool, trace_store); without a database or a pool it refuses and stores nothing.
CommandTask chat_run_preserve_output(AppState& state, const CommandContext& ctx,
                                          const nlohmann::json& args);

}  // namespace corvane::commands
