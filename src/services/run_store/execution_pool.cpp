/*
 * Start-up work runs in a fixed order: the interrupted queues are paused, the open maintenance
 * records and then the open runs are read, and both lists go to the pool under its lock. A failure
 * at any step ends the sequence there, and all database work is over before the pool lock is
 * taken. The guard half gives pool marks back either directly or through a detached task, and both
 * ways end in the same stored release function.
 */
#include "services/run_store/execution_pool.h"

#include <utility>

#include "services/compaction/maintenance_store.h"
#include "services/db/database.h"
#include "services/run_store/recovery_marks.h"

namespace corvane::services::run_store {

// Operation "42" is reserved as "compaction:42"; finish_run frees that session only when given
// this whole string, not the bare id.
std::string maintenance_reservation_key(const std::string& operation_id) {
  return "compaction:" + operation_id;
}

// The revision must match exactly: if the operation recorded revision 3 and the run is now at 4,
// the answer is false and the run needs a reservation of its own.
bool is_untouched_continuation(const RunCheckpoint& run, const OpenMaintenance& maintenance) {
  if (!maintenance.continuation || run.session_id != maintenance.session_id) return false;
  const ContextTransitionParent& c = *maintenance.continuation;
  return c.run_id == run.run_id && c.input_id == run.input_id && c.revision == run.revision &&
         run.phase == RunPhase::preparing && run.legs.empty() && run.blockers.empty() &&
         !run.has_output && !run.has_tool_effects && !run.terminal && !run.legacy_followup &&
         run.legacy_call_order.empty() && !run.legacy_parent;
}

OpenMaintenance open_maintenance_of(const compaction::CompactionMaintenance& record) {
  OpenMaintenance out;
  out.operation_id = record.operation_id;
  out.session_id = record.session_id;
  // Without a context transition the continuation stays empty, so no run can match this operation
  // in is_untouched_continuation.
  if (record.context_transition) out.continuation = record.context_transition->parent;
  return out;
}

std::vector<OpenMaintenance> open_maintenance_of(
    const std::vector<compaction::CompactionMaintenance>& records) {
  std::vector<OpenMaintenance> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(open_maintenance_of(r));
  return out;
}

namespace {

Task<Status> pause_interrupted_queues(const std::shared_ptr<Database>& db) {
  auto pause = [](db::Connection& c) { return pause_queues_after_restart(c); };
  co_return co_await db->run(std::move(pause));
}

Task<Result<StartupExecutionCheckpoints>> load_open_checkpoints(
    const std::shared_ptr<Database>& db) {
  StartupExecutionCheckpoints out;
  auto maintenance = co_await compaction::list_open_compaction_maintenance(db);
  if (!maintenance) co_return std::move(maintenance).error();
  out.maintenance = std::move(*maintenance);
  auto runs = co_await list_open_runs(db);
  if (!runs) co_return std::move(runs).error();
  out.runs = std::move(*runs);
  co_return out;
}

// Both parameters are taken by value, so the coroutine frame keeps the pool and the release
// function alive after the guard that started it is gone.
Task<void> release_under_lock(std::shared_ptr<ExecutionPool> pool,
                              PoolMarkGuard::Release release) {
  auto lock = co_await pool->lock();
  release(*pool);
}

}  // namespace

PoolMarkGuard::Release PoolMarkGuard::recovery_claim(std::string session_id, std::string run_id) {
  return [session_id = std::move(session_id), run_id = std::move(run_id)](ExecutionPool& pool) {
    pool.release_recovery_claim(session_id, run_id);
  };
}

PoolMarkGuard::Release PoolMarkGuard::session_gate(std::string session_id) {
  return [session_id = std::move(session_id)](ExecutionPool& pool) {
    pool.release_session_gate(session_id);
  };
}

PoolMarkGuard::PoolMarkGuard(Executor executor, std::shared_ptr<ExecutionPool> pool,
                             Release release)
    : executor_(std::move(executor)), pool_(std::move(pool)), release_(std::move(release)) {}

PoolMarkGuard::~PoolMarkGuard() {
  // released_ is still false when release() was cancelled waiting for the lock, so that case is
  // handed over here too.
  if (!released_) spawn_detached(executor_, release_under_lock(pool_, std::move(release_)));
}

Task<void> PoolMarkGuard::release() {
  if (released_) co_return;
  auto lock = co_await pool_->lock();
  release_locked();
}

void PoolMarkGuard::release_locked() {
  // The flag is set before the call, so a second release, or the destructor afterwards, does
  // nothing.
  if (std::exchange(released_, true)) return;
  release_(*pool_);
}

Task<Result<StartupExecutionCheckpoints>> load_startup_execution_checkpoints(
    std::shared_ptr<Database> db) {
  if (Status paused = co_await pause_interrupted_queues(db); !paused)
    co_return std::move(paused).error();
  co_return co_await load_open_checkpoints(db);
}

// The pool is held by reference across the waits, so the caller must keep it alive until the task
// ends.
Task<StartupReconciliationReport> reconcile_startup_executions_reported(
    std::shared_ptr<Database> db, ExecutionPool& pool) {
  StartupReconciliationReport report;
  // Pausing and loading are called separately here so that a failed pause can be told apart
  // through queues_not_paused.
  if (Status paused = co_await pause_interrupted_queues(db); !paused) {
    report.outcome = StartupReconciliation::checkpoints_unavailable;
    report.queues_not_paused = true;
    report.error = std::move(paused).error();
    co_return report;
  }
  auto loaded = co_await load_open_checkpoints(db);
  if (!loaded) {
    report.outcome = StartupReconciliation::checkpoints_unavailable;
    report.error = std::move(loaded).error();
    co_return report;
  }
  {
    auto lock = co_await pool.lock();
    Status reconciled =
        pool.reconcile_startup_reservations(loaded->runs, open_maintenance_of(loaded->maintenance));
    if (!reconciled) {
      report.outcome = StartupReconciliation::reservations_refused;
      report.error = std::move(reconciled).error();
    }
  }
  // The runs are moved only after the pool has read them, and a refused reservation still reports
  // them.
  report.runs = std::move(loaded->runs);
  co_return report;
}

Task<StartupReconciliation> reconcile_startup_executions(std::shared_ptr<Database> db,
                                                         ExecutionPool& pool) {
  co_return (co_await reconcile_startup_executions_reported(std::move(db), pool)).outcome;
}

}  // namespace corvane::services::run_store
