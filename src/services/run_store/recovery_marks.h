// Answer blockers, recovery marks and the pause of session queues after a restart.
//
// A run whose agent waits for the user (an open question or permission request) must not be
// closed or retried; a run whose fate became uncertain (the application stopped, an answer may
// or may not have reached the agent) must not go on until the user has looked at it.
//
// - set_run_pending_responses keeps the "question" and "permission" blockers in line with the
//   requests that are open (called by the permission and question handling with the run's
//   lease whenever a request is registered, settled or expires, and when a connection starts).
// - mark_run_answer_uncertain puts the run under recovery because the result of an answer
//   cannot be confirmed: recoveryPending, the "permission" blocker and the incomplete reason
//   "问题或权限答复结果需要核对". The run then cannot be finalised or retried and its blockers
//   stay as they are until the execution-recovery command handles it. (The pending-response
//   path of the managed run names this operation mark_run_response_pending; it is this one.)
// - mark_run_for_recovery (execution recovery, with the revision the user saw) marks an
//   interrupted run (mark_run_interrupted, run_queries.h): its compactions are fenced, the
//   "compaction" blocker dropped, recoveryPending set, and the run either closed at once
//   (finalizing with a terminal event and every result stored) or given an incomplete reason.
//   A closed run is left unchanged.
// - set_run_recovery_reason (execution recovery, finishing as incomplete) closes a run under
//   recovery with the terminal reason "interrupted_incomplete", every leg ended. recoveryPending
//   and incompleteReason stay, so the closed run still shows why it is incomplete and its
//   partial output can be kept.
// - pause_queues_after_restart (the set-up hook while loading open runs, and the execution
//   list while admissions stay blocked) reads the queue snapshot of every session that has
//   inputs and pauses, with the reason "restart", each queue that is not paused yet and holds
//   an unsettled input (queue_store.h: pending, dispatching, delivered on a run not closed,
//   delivery_unknown not reviewed), since its delivery may have been cut off by the restart and
//   sending it again could send it twice. A paused queue keeps its reason and revision;
//   "configuration_changed" is never replaced. One transaction: a failure pauses no queue at
//   all, and an input row that cannot be read is such a failure.
//
// Refusals:
//   pending responses:  "RUN_STALE_INSTANCE: ..." / "RUN_HANDOFF: ..." (lease), "RUN_CLOSED",
//                       "RUN_RECOVERY_REQUIRED: 答复状态尚待恢复核对"
//   answer uncertain:   lease texts, "RUN_CLOSED"
//   recovery mark:      "RUN_RECOVERY_STALE", then the fencing's and the results check's errors
//   recovery reason:    "RUN_RECOVERY_STALE", "RUN_RECOVERY_REASON_REQUIRED"
//   restart pause:      the errors of read_queue_snapshot ("QUEUE_SESSION_UNAVAILABLE" when a
//                       session row is gone, "QUEUE_INPUT_INVALID", ...),
//                       "RUN_SESSION_UNAVAILABLE" (the pause changed no row), database texts
// Every failure rolls its transaction back.
//
// Thread safety: the apply_* functions are pure; the others run their work on the database
// thread and may be called from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/run_records/run_records.h"
#include "services/run_store/run_store.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::run_store {

inline constexpr const char* kAnswerUncertainReason = "问题或权限答复结果需要核对";
inline constexpr const char* kRestartPauseReason = "restart";

// ---- the checks and changes of each operation, on a copy of the record -------------------

Status apply_set_run_pending_responses(RunCheckpoint& run, bool question_open,
                                       bool permission_open);
Status apply_mark_run_answer_uncertain(RunCheckpoint& run);
// `event_id` becomes the id of the new terminal event.
Status apply_set_run_recovery_reason(RunCheckpoint& run, std::uint64_t expected_revision,
                                     std::string event_id);

// ---- store operations ------------------------------------------------------------------

Task<Result<RunCheckpoint>> set_run_pending_responses(RunStore& store, RunLease lease,
                                                      bool question_open, bool permission_open);
Task<Result<RunCheckpoint>> mark_run_answer_uncertain(RunStore& store, RunLease lease);
Task<Result<RunCheckpoint>> mark_run_for_recovery(RunStore& store, std::string run_id,
                                                  std::uint64_t expected_revision);
Task<Result<RunCheckpoint>> set_run_recovery_reason(RunStore& store, std::string run_id,
                                                    std::uint64_t expected_revision);

// Blocking form for the set-up hook's own database job; runs its own transaction (a savepoint
// inside a caller's).
Status pause_queues_after_restart(db::Connection& conn);
Task<Status> pause_queues_after_restart(std::shared_ptr<Database> db);

}  // namespace corvane::services::run_store
