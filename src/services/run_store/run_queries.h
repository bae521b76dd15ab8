// Reads across runs and their neighbours, and the recovery mark of an interrupted run.
//
// - list_open_runs: what start-up reconciliation and the execution list need: every run that is
//   not closed, oldest first (the open maintenance records are the compaction store's listing).
// - load_run_steering_views: runs paired with their steering inputs, for chat://steering.
// - mark_run_interrupted: the change that recovery makes to a run whose execution ended
//   without an outcome (fences the run's compaction operations in the database, changes the
//   record in memory; the caller saves it inside its transition).
//
// Errors: the run load errors of run_store.h, the compaction operation store's
// (services/compaction/operation_store.h), or SQLite's own text. Every walk stops at its first failure, which is the whole answer.
//
// Thread safety: the Connection functions run on the database thread (inside the caller's
// transaction where it has one; none opens one). The Task overloads may be awaited from any
// task; they run the same function as one database job.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/run_store/run_inputs.h"
#include "services/run_records/run_records.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::run_store {

inline constexpr const char* kIncompleteResultsNotSaved = "结果保存不完整";
inline constexpr const char* kIncompleteInstanceExited = "运行实例已退出，执行结果需要核对";
inline constexpr const char* kIncompleteNotDispatched = "发送准备中断，输入尚未派发";

// Every run whose phase is not "closed", in admission order.
Result<std::vector<RunCheckpoint>> list_open_runs(db::Connection& conn);
Task<Result<std::vector<RunCheckpoint>>> list_open_runs(std::shared_ptr<Database> db);

// Each run (in the order given) with its steering inputs.
Result<std::vector<SteeringView>> load_run_steering_views(db::Connection& conn,
                                                          const std::vector<std::string>& run_ids);
Task<Result<std::vector<SteeringView>>> load_run_steering_views(std::shared_ptr<Database> db,
                                                                std::vector<std::string> run_ids);

// Whether the session has a run created after `run_id`: a later created_at (compared as
// julianday, so differently written times agree), the later row on a tie. False when `run_id`
// has no row.
Result<bool> has_newer_run(db::Connection& conn, std::string_view session_id,
                           std::string_view run_id);

// Closes every compaction operation of the run that is not fenced yet as interrupted, through
// the operation store's one writer (update_compaction_operation and its errors).
Status fence_run_compactions(db::Connection& conn, std::string_view run_id);

// Marks `record` (as loaded, changed in place) for recovery: fences its compactions, drops the
// "compaction" blocker, sets recoveryPending and the reason it is incomplete; a finalizing run
// whose results are all stored is closed instead. The caller saves it (inside a transition,
// which also runs the neighbour hooks).
Status mark_run_interrupted(db::Connection& conn, RunCheckpoint& record);

}  // namespace corvane::services::run_store
