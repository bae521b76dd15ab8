#include "services/run_store/execution_pool.h"

#include <utility>

#include "core/json_write.h"
#include "services/db/database.h"
#include "services/run_store/recovery_marks.h"

namespace corvane::services::run_store {

std::string maintenance_reservation_key(const std::string& operation_id) {
  return "compaction:" + operation_id;
}

bool is_untouched_continuation(const RunCheckpoint& run, const OpenMaintenance& maintenance) {
  if (!maintenance.continuation || run.session_id != maintenance.session_id) return false;
  const ContextTransitionParent& c = *maintenance.continuation;
  return c.run_id == run.run_id && c.input_id == run.input_id && c.revision == run.revision &&
         run.phase == RunPhase::preparing && run.legs.empty() && run.blockers.empty() &&
         !run.has_output && !run.has_tool_effects && !run.terminal && !run.legacy_followup &&
         run.legacy_call_order.empty() && !run.legacy_parent;
}

OpenMaintenance open_maintenance_of(const CompactionMaintenanceRecord& record) {
  OpenMaintenance out;
  out.operation_id = record.operation_id;
  out.session_id = record.session_id;
  const auto& cp = record.checkpoint;
  auto transition = cp.find("contextTransition");
  if (transition == cp.end() || !transition->is_object()) return out;
  auto parent = transition->find("parent");
  if (parent == transition->end() || parent->is_null()) return out;
  // A parent that does not read counts as none: the run is then reserved on its own, and the
  // reconciliation refuses the session twice rather than guess.
  auto read = ContextTransitionParent::read_json(to_sorted_json(*parent));
  if (read) out.continuation = std::move(*read);
  return out;
}

std::vector<OpenMaintenance> open_maintenance_of(
    const std::vector<CompactionMaintenanceRecord>& records) {
  std::vector<OpenMaintenance> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(open_maintenance_of(r));
  return out;
}

ConnectionlessPool::ConnectionlessPool() = default;

Task<ExecutionPool::Lock> ConnectionlessPool::lock() { return mutex_.lock(); }

bool ConnectionlessPool::admissions_blocked() const { return admissions_blocked_; }

Status ConnectionlessPool::reconcile_startup_reservations(
    const std::vector<RunCheckpoint>& open_runs, const std::vector<OpenMaintenance>& maintenance) {
  if (!admissions_blocked_) return {};
  for (const RunCheckpoint& run : open_runs) {
    bool held_by_maintenance = false;
    for (const OpenMaintenance& m : maintenance)
      if (is_untouched_continuation(run, m)) held_by_maintenance = true;
    if (held_by_maintenance) continue;
    if (Status s = reserve_startup_run(run.session_id, run.run_id); !s) return s;
  }
  for (const OpenMaintenance& m : maintenance) {
    if (Status s = reserve_startup_run(m.session_id, maintenance_reservation_key(m.operation_id));
        !s)
      return s;
  }
  admissions_blocked_ = false;
  std::lock_guard lk(wakes_mutex_);
  ++wakes_.one;
  return {};
}

Status ConnectionlessPool::reserve_startup_run(const std::string& session_id,
                                               const std::string& run_key) {
  auto it = reservations_.find(session_id);
  if (it != reservations_.end()) {
    if (it->second == run_key) return {};
    return Error::from_text(kReservationMismatch);
  }
  if (gates_.count(session_id) || streaming(session_id))
    return Error::from_text(kReservationMismatch);
  gates_.insert(session_id);
  reservations_.emplace(session_id, run_key);
  return {};
}

bool ConnectionlessPool::finish_run(const std::string& session_id, const std::string& run_id) {
  auto it = reservations_.find(session_id);
  if (it == reservations_.end() || it->second != run_id) return false;
  reservations_.erase(it);
  release_session_gate(session_id);
  std::lock_guard lk(wakes_mutex_);
  ++wakes_.dispatcher;
  return true;
}

bool ConnectionlessPool::session_runtime_active(const std::string& session_id) const {
  return streaming(session_id);
}

Status ConnectionlessPool::check_pending_input(const std::string& session_id) {
  if (admissions_blocked_) return Error::from_text(kStartupRecoveryPending);
  if (queue_writes_.count(session_id) || gates_.count(session_id) || streaming(session_id))
    return Error::from_text(kInputPending);
  return {};
}

void ConnectionlessPool::hold_session_gate(const std::string& session_id) {
  gates_.insert(session_id);
}

void ConnectionlessPool::release_session_gate(const std::string& session_id) {
  // Without connections there is no reload or preparation that could keep the gate.
  if (gates_.erase(session_id) == 0) return;
  std::lock_guard lk(wakes_mutex_);
  ++wakes_.one;
}

std::optional<RunAdmission> ConnectionlessPool::input_reservation(
    const std::string& session_id, const std::string& input_id) const {
  auto it = admissions_.find({session_id, input_id});
  if (it == admissions_.end()) return std::nullopt;
  return it->second;
}

void ConnectionlessPool::release_input_admission(const std::string& session_id,
                                                 const std::string& input_id) {
  admissions_.erase({session_id, input_id});
}

Status ConnectionlessPool::take_recovery_claim(const std::string& session_id,
                                               const std::string& run_id, bool forced) {
  if (recovery_claims_.count(session_id)) return Error::from_text(kQueueWritePending);
  if (queue_writes_.count(session_id)) {
    if (!forced) return Error::from_text(kQueueWritePending);
    queue_writes_.erase(session_id);
  }
  recovery_claims_[session_id] = run_id;
  return {};
}

Status ConnectionlessPool::claim_execution_recovery(const std::string& session_id,
                                                    const std::string& run_id) {
  if (admissions_blocked_) return Error::from_text(kStartupRecoveryPendingCode);
  auto it = reservations_.find(session_id);
  if ((it != reservations_.end() && it->second != run_id) || gates_.count(session_id) ||
      streaming(session_id))
    return Error::from_text(kRecoveryOtherSend);
  return take_recovery_claim(session_id, run_id, /*forced=*/true);
}

void ConnectionlessPool::release_recovery_claim(const std::string& session_id,
                                                const std::string& run_id) {
  auto it = recovery_claims_.find(session_id);
  if (it != recovery_claims_.end() && it->second == run_id) recovery_claims_.erase(it);
  std::lock_guard lk(wakes_mutex_);
  ++wakes_.one;
  ++wakes_.dispatcher;
}

Result<RecoveryRelease> ConnectionlessPool::release_recovery_for_stop(
    const std::string& session_id, const std::string& run_id,
    const std::optional<std::string>& instance_id, bool forced) {
  if (admissions_blocked_) return Error::from_text(kStartupRecoveryPending);
  auto it = reservations_.find(session_id);
  if (it == reservations_.end() || it->second != run_id)
    return Error::from_text(kRecoveryOwnerUnverified);
  if (instance_id) {
    auto current = connection_instance(session_id);
    if (current && *current != *instance_id) return Error::from_text(kRecoveryInstanceChanged);
  }
  if (Status s = take_recovery_claim(session_id, run_id, forced); !s) return std::move(s).error();
  return take_owner_for_stop(session_id, run_id, instance_id);
}

void ConnectionlessPool::wake_session_waiters() {
  std::lock_guard lk(wakes_mutex_);
  ++wakes_.all;
}

void ConnectionlessPool::register_input_admission(RunAdmission admission) {
  auto key = std::make_pair(admission.session_id, admission.input_id);
  admissions_[std::move(key)] = std::move(admission);
}

void ConnectionlessPool::register_queue_write(const std::string& session_id) {
  queue_writes_.insert(session_id);
}

std::optional<std::string> ConnectionlessPool::reservation_key(
    const std::string& session_id) const {
  auto it = reservations_.find(session_id);
  if (it == reservations_.end()) return std::nullopt;
  return it->second;
}

bool ConnectionlessPool::gate_held(const std::string& session_id) const {
  return gates_.count(session_id) != 0;
}

std::optional<std::string> ConnectionlessPool::recovery_claim(const std::string& session_id) const {
  auto it = recovery_claims_.find(session_id);
  if (it == recovery_claims_.end()) return std::nullopt;
  return it->second;
}

ConnectionlessPool::Wakes ConnectionlessPool::wakes() const {
  std::lock_guard lk(wakes_mutex_);
  return wakes_;
}

bool ConnectionlessPool::streaming(const std::string&) const { return false; }

std::optional<std::string> ConnectionlessPool::connection_instance(const std::string&) const {
  return std::nullopt;
}

RecoveryRelease ConnectionlessPool::take_owner_for_stop(const std::string&, const std::string&,
                                                        const std::optional<std::string>&) {
  return {};
}

namespace {

Task<Status> pause_interrupted_queues(const std::shared_ptr<Database>& db) {
  auto pause = [](db::Connection& c) { return pause_queues_after_restart(c); };
  co_return co_await db->run(std::move(pause));
}

Task<Result<StartupExecutionCheckpoints>> load_open_checkpoints(
    const std::shared_ptr<Database>& db) {
  StartupExecutionCheckpoints out;
  auto maintenance = co_await list_open_compaction_maintenance(db);
  if (!maintenance) co_return std::move(maintenance).error();
  out.maintenance = std::move(*maintenance);
  auto runs = co_await list_open_runs(db);
  if (!runs) co_return std::move(runs).error();
  out.runs = std::move(*runs);
  co_return out;
}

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
  if (!released_) spawn_detached(executor_, release_under_lock(pool_, std::move(release_)));
}

Task<void> PoolMarkGuard::release() {
  if (released_) co_return;
  auto lock = co_await pool_->lock();
  release_locked();
}

void PoolMarkGuard::release_locked() {
  if (std::exchange(released_, true)) return;
  release_(*pool_);
}

Task<Result<StartupExecutionCheckpoints>> load_startup_execution_checkpoints(
    std::shared_ptr<Database> db) {
  if (Status paused = co_await pause_interrupted_queues(db); !paused)
    co_return std::move(paused).error();
  co_return co_await load_open_checkpoints(db);
}

Task<StartupReconciliationReport> reconcile_startup_executions_reported(
    std::shared_ptr<Database> db, ExecutionPool& pool) {
  StartupReconciliationReport report;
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
  report.runs = std::move(loaded->runs);
  co_return report;
}

Task<StartupReconciliation> reconcile_startup_executions(std::shared_ptr<Database> db,
                                                         ExecutionPool& pool) {
  co_return (co_await reconcile_startup_executions_reported(std::move(db), pool)).outcome;
}

}  // namespace corvane::services::run_store
