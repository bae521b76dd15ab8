/*
 * The plain functions here check a run record and refuse before they change it; the coroutines
 * hand such a change to RunStore::transition as its mutation. Operations called by the run's owner
 * pass the lease, while the two recovery operations pass no guard and compare the revision the
 * caller saw instead. The restart pause does not go through RunStore: in one transaction of its
 * own it lists the sessions that have inputs, then reads and pauses their queues one by one.
 */
#include "services/run_store/recovery_marks.h"

#include <utility>

#include "services/db/database.h"
#include "services/db/sqlite.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_queries.h"

namespace corvane::services::run_store {
namespace {

// DISTINCT gives one row per session however many inputs it has, so a queue is looked at once.
constexpr std::string_view kSessionsWithInputsSql =
    "SELECT DISTINCT session_id FROM session_inputs";

Error recovery_stale() { return Error::bare("RUN_RECOVERY_STALE"); }

// Both callers answer RUN_CLOSED for any other phase, so a run in awaiting_retry gets that code
// just as a closed one does.
bool answerable(const RunCheckpoint& run) {
  return run.phase == RunPhase::running || run.phase == RunPhase::finalizing;
}

void set_blocker(RunCheckpoint& run, RunBlockerKind kind, bool present) {
  if (present) {
    run.blockers.insert(kind);
  } else {
    run.blockers.erase(kind);
  }
}

void end_every_leg(RunCheckpoint& run) {
  for (RunLeg& leg : run.legs) leg.ended = true;
}

}  // namespace

Status apply_set_run_pending_responses(RunCheckpoint& run, bool question_open,
                                       bool permission_open) {
  if (!answerable(run)) return Error::bare("RUN_CLOSED");
  // Without this check, a later call with permission_open false would erase the permission blocker
  // that apply_mark_run_answer_uncertain set.
  if (run.recovery_pending) return Error("RUN_RECOVERY_REQUIRED", "答复状态尚待恢复核对");
  // The flags give the whole state, not a change: (true, false) leaves question set and permission
  // cleared, whatever was there before. Other kinds of blocker are not touched.
  set_blocker(run, RunBlockerKind::question, question_open);
  set_blocker(run, RunBlockerKind::permission, permission_open);
  return {};
}

Status apply_mark_run_answer_uncertain(RunCheckpoint& run) {
  if (!answerable(run)) return Error::bare("RUN_CLOSED");
  run.recovery_pending = true;
  run.blockers.insert(RunBlockerKind::permission);
  run.incomplete_reason = kAnswerUncertainReason;
  return {};
}

Status apply_set_run_recovery_reason(RunCheckpoint& run, std::uint64_t expected_revision,
                                     std::string event_id) {
  // The closed check keeps the terminal event of a finished run from being overwritten. Staleness
  // is tested before the reason, so an outdated caller gets RUN_RECOVERY_STALE even when the
  // reason is missing too.
  if (run.revision != expected_revision || !run.recovery_pending ||
      run.phase == RunPhase::closed) {
    return recovery_stale();
  }
  if (!run.incomplete_reason) return Error::bare("RUN_RECOVERY_REASON_REQUIRED");
  // A finalizing run may already hold a terminal event; this one replaces it.
  run.terminal = RunTerminal{std::move(event_id), RunTerminalReason::interrupted_incomplete};
  run.phase = RunPhase::closed;
  run.retry_offer = false;
  end_every_leg(run);
  return {};
}

Task<Result<RunCheckpoint>> set_run_pending_responses(RunStore& store, RunLease lease,
                                                      bool question_open, bool permission_open) {
  auto mutate = [question_open, permission_open](RunCheckpoint& run) -> Status {
    return apply_set_run_pending_responses(run, question_open, permission_open);
  };
  co_return co_await store.transition(std::move(lease), std::move(mutate));
}

Task<Result<RunCheckpoint>> mark_run_answer_uncertain(RunStore& store, RunLease lease) {
  co_return co_await store.transition(std::move(lease), &apply_mark_run_answer_uncertain);
}

Task<Result<RunCheckpoint>> mark_run_for_recovery(RunStore& store, std::string run_id,
                                                  std::uint64_t expected_revision) {
  // The mark fences the run's compactions inside the transition, on its connection.
  RunConnectionMutation mutate = [expected_revision](db::Connection& conn,
                                                     RunCheckpoint& run) -> Status {
    // Compared inside the transition, so a change made after the caller read the run is still
    // noticed. It comes before the closed check: an old revision is refused even on a closed run.
    if (run.revision != expected_revision) return recovery_stale();
    if (run.phase == RunPhase::closed) return {};
    return mark_run_interrupted(conn, run);
  };
  co_return co_await store.transition(std::move(run_id), RunGuard::none(), std::move(mutate));
}

Task<Result<RunCheckpoint>> set_run_recovery_reason(RunStore& store, std::string run_id,
                                                    std::uint64_t expected_revision) {
  // The id is made once, outside the mutation, and copied on use because the lambda's captures are
  // const.
  auto mutate = [expected_revision, event_id = new_record_id()](RunCheckpoint& run) -> Status {
    return apply_set_run_recovery_reason(run, expected_revision, event_id);
  };
  co_return co_await store.transition(std::move(run_id), RunGuard::none(), std::move(mutate));
}

Status pause_queues_after_restart(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();

  // Collected first, so the listing query has ended before the loop below reads and writes on the
  // same connection.
  std::vector<std::string> sessions;
  Status read = conn.for_each(kSessionsWithInputsSql, {}, [&](const db::Row& row) {
    auto id = row.text(0);
    if (!id) return Status(std::move(id).error());
    sessions.push_back(std::move(*id));
    return Status();
  });
  if (!read) return read;

  for (const std::string& session_id : sessions) {
    // The snapshot's strict read: a row that cannot be read fails the whole pause (and with it
    // the start-up reconciliation, so admissions stay blocked) rather than being passed over as
    // if its input had settled.
    auto snapshot = read_queue_snapshot(conn, session_id);
    if (!snapshot) return std::move(snapshot).error();
    // Settled inputs alone do not pause a queue.
    if (snapshot->paused || !snapshot->has_unsettled()) continue;
    if (Status s = pause_session_queue(conn, session_id, kRestartPauseReason); !s) return s;
  }
  return tx->commit();
}

Task<Status> pause_queues_after_restart(std::shared_ptr<Database> db) {
  auto job = [](db::Connection& conn) -> Status { return pause_queues_after_restart(conn); };
  co_return co_await db->run(std::move(job));
}

}  // namespace corvane::services::run_store
