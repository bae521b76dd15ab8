// The table session_compaction_operations: the one writer of its rows.
//
// Connection functions run on the database thread inside the caller's transaction (none opens,
// commits or rolls back one) and write at most once, as their last step, so a failure leaves the
// table as it was. The Task functions are one database job each, in one transaction of their
// own: the operation row, the run checkpoint and the maintenance record change together or not
// at all.
//
// The same operation has other names elsewhere: record_compaction_operation is also called
// record_compaction_observation, record_fenced_compaction_event record_fenced_compaction, and
// flag_run_compaction_unconfirmed mark_run_compaction_unconfirmed.
//
// Errors (exact texts):
//   load   "COMPACTION_CHECKPOINT_INVALID: 压缩状态不可读取" (JSON not a record; the reader's
//          error is logged as the cause), "COMPACTION_CHECKPOINT_INVALID: 压缩身份或版本不一致"
//          (JSON and columns disagree), the database's own text
//   merge  "COMPACTION_UNCORRELATED: 压缩结果缺少可信操作关联", "COMPACTION_INVALID: 压缩事件身份不完整",
//          "COMPACTION_STALE: 压缩操作或实例身份不匹配", "COMPACTION_STALE: 压缩回合归属不匹配",
//          "COMPACTION_STALE: 压缩记录已更新", "COMPACTION_REVISION_OVERFLOW", the database's
//          constraint errors (primary key, one operation per session, instance and generation)
//   fence  bare "COMPACTION_STALE" when the row moved on
//   run    "COMPACTION_RUN_UNAVAILABLE", bare "COMPACTION_STALE", "RUN_CLOSED" and the run
//          store's own ("RUN_NOT_FOUND: ...", "RUN_STALE_INSTANCE: ...", "RUN_HANDOFF: ...",
//          "RUN_STALE: 执行记录已更新", ...)
//   maintenance  "COMPACTION_NOT_FOUND", "COMPACTION_INSTANCE_CHANGED", "COMPACTION_OWNER_MISMATCH"
//          and the maintenance store's (maintenance_store.h)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/run_records/compaction_records.h"
#include "services/run_records/run_records.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::compaction {

inline constexpr const char* kRunUnavailable = "COMPACTION_RUN_UNAVAILABLE";
inline constexpr const char* kNotFound = "COMPACTION_NOT_FOUND";
inline constexpr const char* kInstanceChanged = "COMPACTION_INSTANCE_CHANGED";
inline constexpr const char* kOwnerMismatch = "COMPACTION_OWNER_MISMATCH";
inline constexpr const char* kRunClosed = "RUN_CLOSED";
// The reason a run whose compaction could not be recorded waits for recovery with.
inline constexpr const char* kRunCompactionUnconfirmed = "压缩状态尚未持久确认，需要核对原执行";

struct RecordedOperation {
  CompactionOperation operation;
  bool changed = false;  // this call wrote the row
};

// ---- on the caller's connection ------------------------------------------------------------

// The record with this id, none when no row has it.
Result<std::optional<CompactionOperation>> load_compaction_operation(db::Connection& conn,
                                                                     std::string_view operation_id);

// Folds the observation into its operation's record, creating it on the first one (a record
// bound to a run is created only when that run exists in the session).
Result<RecordedOperation> record_compaction_operation(db::Connection& conn,
                                                      const CompactionObservation& observation);

// Closes the operation as interrupted when it is still open; an unknown or fenced one is left.
Status update_compaction_operation(db::Connection& conn, std::string_view operation_id);

// Every operation of the session, in insertion order (an unknown session: none).
Result<std::vector<CompactionOperation>> list_compaction_operations(db::Connection& conn,
                                                                    std::string_view session_id);

// Whether the run still has an operation on this instance that is not fenced.
Result<bool> run_has_open_compaction(db::Connection& conn, std::string_view session_id,
                                     std::string_view instance_id, std::string_view run_id);

// ---- one transaction each --------------------------------------------------------------------

// An automatic compaction inside a run: the lease must own the running, local run; the
// observation must name that run, session and instance and be automatic. When the record
// changed, the run's compaction blocker is set while one of its operations on that instance is
// open or `continues` holds (else cleared), and the run is marked as having tool effects and no
// retry offer.
Result<CompactionOperation> record_run_compaction(db::Connection& conn,
                                                  const CompactionObservation& observation,
                                                  const run_store::RunLease& lease, bool continues);
Task<Result<CompactionOperation>> record_run_compaction(std::shared_ptr<Database> db,
                                                        CompactionObservation observation,
                                                        run_store::RunLease lease, bool continues);

// A compaction answering "/compact": the maintenance record of the same id must be dispatched
// to the observation's instance and session, the observation manual and of no run. When the
// record changed and the maintenance is open, the maintenance is settled and saved.
Result<CompactionMaintenanceState> record_maintenance_compaction(
    db::Connection& conn, const CompactionObservation& observation);
Task<Result<CompactionMaintenanceState>> record_maintenance_compaction(
    std::shared_ptr<Database> db, CompactionObservation observation);

// An automatic compaction the agent ran between turns, tied to no run: the observation must be
// automatic and of no run ("COMPACTION_INVALID: 压缩事件身份不完整" otherwise); it is folded
// into its operation's record as any other.
Result<CompactionOperation> record_session_compaction(db::Connection& conn,
                                                      const CompactionObservation& observation);
Task<Result<CompactionOperation>> record_session_compaction(std::shared_ptr<Database> db,
                                                            CompactionObservation observation);

// A notice for an operation that is already fenced: merged (only the anomaly flag, the sequence,
// the time and the revision can change); none, and nothing written, for an unknown or open one.
Result<std::optional<CompactionOperation>> record_fenced_compaction_event(
    db::Connection& conn, const CompactionObservation& observation);
Task<Result<std::optional<CompactionOperation>>> record_fenced_compaction_event(
    std::shared_ptr<Database> db, CompactionObservation observation);

// What an automatic notice inside a turn recorded: its merge into an operation that is
// already fenced or, when that recorded nothing and the caller holds the turn's run lease,
// the run-bound recording's result.
struct TurnCompactionOutcome {
  std::optional<CompactionOperation> fenced;
  std::optional<Result<CompactionOperation>> run;  // tried only without a fenced record
};

// Both steps of a turn's notice in one database job, each in its own transaction, in the order
// record_fenced_compaction_event, record_run_compaction: the notice goes to the database
// thread once. A failed fenced step counts as no fenced record.
Result<TurnCompactionOutcome> record_turn_compaction(db::Connection& conn,
                                                     const CompactionObservation& observation,
                                                     const std::optional<run_store::RunLease>& lease,
                                                     bool continues);
Task<Result<TurnCompactionOutcome>> record_turn_compaction(std::shared_ptr<Database> db,
                                                           CompactionObservation observation,
                                                           std::optional<run_store::RunLease> lease,
                                                           bool continues);

// A run whose compaction could not be recorded: it keeps the compaction blocker, loses its
// retry offer and waits for recovery ("压缩状态尚未持久确认，需要核对原执行"). The run must be
// running or finalizing ("RUN_CLOSED").
Result<run_store::RunCheckpoint> flag_run_compaction_unconfirmed(db::Connection& conn,
                                                                 const run_store::RunLease& lease);
Task<Result<run_store::RunCheckpoint>> flag_run_compaction_unconfirmed(std::shared_ptr<Database> db,
                                                                       run_store::RunLease lease);

Task<Result<std::vector<CompactionOperation>>> list_compaction_operations(
    std::shared_ptr<Database> db, std::string session_id);

}  // namespace corvane::services::compaction
