/*
 * Forwards a session's questions and changes to the connection manager, which holds the state;
 * this class itself keeps only the pool pointer and the session id. In the coroutines the lock is
 * a local, so a result is handed back as a value that can be out of date once the caller resumes.
 * Calls that register something (a compaction, a queue write, a recovery claim) are paired with a
 * later call that gives it back, using the same operation id, token or key. Steering shares one
 * helper that expects the lock to be held already. The free functions at the end work on the whole
 * pool through PoolRecord, apart from the queue write release, which names its session.
 */
#include "acp/ledger/session_ledger.h"

#include <utility>

#include "acp/ledger/pool_record.h"

namespace corvane::acp {

// A session without a pooled runtime answers false for every id. The answer holds only for the
// moment of the call; a caller that needs it to stay true uses hold_if_instance.
Task<bool> SessionLedger::is_instance(std::uint64_t instance_id) {
  auto lock = co_await pool_->lock();
  const AcpRuntimeHandle* entry = pool_->manager().session_entry(session_);
  co_return entry && entry->instance_id == instance_id;
}

Task<std::shared_ptr<void>> SessionLedger::hold_if_instance(std::uint64_t instance_id) {
  auto lock = co_await pool_->lock();
  const AcpRuntimeHandle* entry = pool_->manager().session_entry(session_);
  if (!entry || entry->instance_id != instance_id) co_return nullptr;
  // The lock moves into a type-erased shared holder, so it is released when the last copy is
  // destroyed, not when this coroutine ends. Until then other sections of the pool wait, so the
  // holder must drop it before calling any method here that takes the lock. On the null return
  // above, the lock goes with the local as usual.
  co_return std::make_shared<decltype(lock)>(std::move(lock));
}

Task<std::optional<SessionLedger::Source>> SessionLedger::pooled_source() {
  auto lock = co_await pool_->lock();
  const AcpConnectionManager& m = pool_->manager();
  auto number = m.connection_instance(session_);
  const AcpRuntimeHandle* entry = m.session_entry(session_);
  // Both the instance number and the entry are needed; if either is missing the answer is none,
  // never a half-filled Source.
  if (!number || !entry) co_return std::nullopt;
  co_return Source{*number, entry->ready, m.diagnostic_context(session_)};
}

Task<Result<std::string>> SessionLedger::resolve_selection(AcpConnectionManager::SelectionInputs inputs) {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().resolve_session_selection(session_, inputs);
}

Task<Result<bool>> SessionLedger::resolve_selection_for_preheat(AcpConnectionManager::SelectionInputs inputs) {
  auto lock = co_await pool_->lock();
  AcpConnectionManager& m = pool_->manager();
  auto resolved = m.resolve_session_selection(session_, inputs);
  if (!resolved) co_return std::move(resolved).error();
  // This check comes after the selection is resolved, and a refusal here does not undo what the
  // resolving recorded.
  if (Status st = m.check_pending_input(session_); !st) co_return std::move(st).error();
  co_return m.session_entry(session_) != nullptr;
}

Task<std::optional<std::string>> SessionLedger::model() {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().session_model(session_);
}

Task<Status> SessionLedger::admit_work() {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().admit_session_work(session_);
}

Task<Status> SessionLedger::admit_rebinding() {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().admit_rebinding_work(session_);
}

Task<Status> SessionLedger::admit_compaction(const std::string& operation_id) {
  auto lock = co_await pool_->lock();
  AcpConnectionManager& m = pool_->manager();
  if (Status admitted = m.admit_session_work(session_); !admitted) co_return admitted;
  if (Status reserved = m.check_compaction_reservation(session_, operation_id); !reserved) {
    // Only this second refusal gives the gate back, because admit_session_work has just taken it.
    // Its own refusal returns earlier without a release, since the gate may then belong to other
    // work.
    m.release_session_gate(session_);
    co_return reserved;
  }
  co_return Status{};
}

Task<void> SessionLedger::finish_compaction(const std::string& operation_id) {
  auto lock = co_await pool_->lock();
  pool_->manager().finish_compaction_run(session_, operation_id);
}

Task<Status> SessionLedger::admit_model_switch() {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().check_model_switch_admission(session_);
}

Task<Status> SessionLedger::admit_input() {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().check_input_admission(session_);
}

Task<Result<std::shared_ptr<PreparationGuard>>> SessionLedger::begin_model_switch(
    ProjectPath project, std::optional<std::string> fallback_endpoint) {
  auto lock = co_await pool_->lock();
  AcpConnectionManager& m = pool_->manager();
  std::optional<std::string> reference = m.session_endpoint(session_);
  // The session's own endpoint wins; the fallback counts only when the session has none. With
  // neither, the preparation opens without an endpoint and the check below is skipped.
  if (!reference) reference = std::move(fallback_endpoint);
  auto claimed = m.begin_model_switch_preparation(session_, std::move(project), reference);
  if (!claimed) co_return std::move(claimed).error();
  auto preparation = std::make_shared<PreparationGuard>(std::move(*claimed));
  if (reference) {
    // On a refusal the only shared pointer to the guard dies with this coroutine, which ends the
    // preparation just opened; the caller has nothing to clean up.
    if (Status s = m.check_preparation(session_, *preparation, nullptr); !s) co_return std::move(s).error();
  }
  co_return preparation;
}

Task<void> SessionLedger::end_model_switch(bool switched, services::run_store::PoolMarkGuard& gate) {
  auto lock = co_await pool_->lock();
  // The refresh must come before the gate is released, and in the same section, so that work
  // admitted next cannot meet the old selection. The guard is released with release_locked because
  // this coroutine already holds the lock.
  if (switched) pool_->manager().refresh_reload_selection(session_);
  gate.release_locked();
}

Task<std::optional<SessionLedger::InputStop>> SessionLedger::stop_input_preparation(
    const std::string& input_id, std::function<Status(const AcpRuntimeHandle&)> check_runtime) {
  auto lock = co_await pool_->lock();
  AcpConnectionManager& m = pool_->manager();
  // Cancelling comes first and is not undone by anything below: even an owner_unknown result means
  // the preparation has been cancelled.
  if (!m.cancel_input_preparation(session_, input_id)) co_return std::nullopt;
  InputStop stop;
  // When a run already holds the session, this block is skipped: unrecorded and write_mark stay
  // empty, and only the runtime check remains.
  if (!m.reservation_for(session_)) {
    stop.unrecorded = pool_->input_reservation(session_, input_id);
    if (!stop.unrecorded) {
      stop.owner_unknown = true;
      co_return stop;
    }
    // A registered mark is the caller's to give back; queue_write_release builds the release for
    // it.
    if (!m.has_session(session_)) stop.write_mark = m.register_queue_write(session_);
  }
  // Without a pooled runtime the callable is not run and the status keeps its default value.
  if (const AcpRuntimeHandle* h = m.session_entry(session_)) stop.runtime = check_runtime(*h);
  co_return stop;
}

Task<SessionLedger::SessionStop> SessionLedger::stop_session() {
  auto lock = co_await pool_->lock();
  AcpConnectionManager& m = pool_->manager();
  SessionStop stop;
  stop.switch_cancelled = m.cancel_model_switch_preparation(session_);
  // A cancelled switch takes precedence: has_runtime stays false and control null even if a
  // runtime is pooled, so callers must look at switch_cancelled first. With neither a switch nor a
  // runtime, the early return leaves the diagnostics empty too.
  if (!stop.switch_cancelled) {
    const AcpRuntimeHandle* h = m.session_entry(session_);
    if (!h) co_return stop;
    stop.has_runtime = true;
    stop.control = h->control;
  }
  stop.diagnostics = m.diagnostic_context(session_);
  co_return stop;
}

// Takes no lock, so the caller must hold it. The first refusal ends the sequence. An empty
// selection is skipped, but runtime is called unconditionally and must be set; it also has to cope
// with a null entry.
Status SessionLedger::check_steering_locked(const AcpConnectionManager& m, const std::string& run_id,
                                            const SteeringChecks& checks) const {
  if (Status st = m.check_reload_state(session_); !st) return st;
  if (auto owner = m.check_recovery_owner(session_, run_id); !owner) return std::move(owner).error();
  if (checks.selection) {
    if (Status st = checks.selection(m.session_endpoint(session_), m.session_model(session_)); !st) return st;
  }
  return checks.runtime(m.session_entry(session_));
}

Task<Status> SessionLedger::check_steering(const std::string& run_id, const SteeringChecks& checks) {
  auto lock = co_await pool_->lock();
  co_return check_steering_locked(pool_->manager(), run_id, checks);
}

Task<Result<std::uint64_t>> SessionLedger::admit_steering_write(const std::string& run_id,
                                                                const SteeringChecks& checks) {
  auto lock = co_await pool_->lock();
  AcpConnectionManager& m = pool_->manager();
  // Checking and registering share one lock, so no other section can change the reload state,
  // owner or selection between them. A refused check registers nothing, and there is no token to
  // release.
  if (Status st = check_steering_locked(m, run_id, checks); !st) co_return std::move(st).error();
  co_return m.admit_queue_write(session_);
}

Task<Result<std::uint64_t>> SessionLedger::admit_queue_write() {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().admit_queue_write(session_);
}

Task<Status> SessionLedger::check_queue_write(std::uint64_t token) const {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().check_queue_write(session_, token);
}

Task<void> SessionLedger::release_queue_write(std::uint64_t token) const {
  auto lock = co_await pool_->lock();
  pool_->manager().release_queue_write(session_, token);
}

Task<Status> SessionLedger::check_recovery_owner(const std::string& run_id) {
  auto lock = co_await pool_->lock();
  if (auto owner = pool_->manager().check_recovery_owner(session_, run_id); !owner) co_return std::move(owner).error();
  co_return Status{};
}

Task<SessionLedger::RecoveryOwner> SessionLedger::recovery_owner(const std::string& run_id) {
  auto lock = co_await pool_->lock();
  const AcpConnectionManager& m = pool_->manager();
  // An owner refusal is stored in the result, not returned in its place, so the caller gets the
  // instance number either way.
  co_return RecoveryOwner{m.connection_instance(session_), m.check_recovery_owner(session_, run_id)};
}

Task<Status> SessionLedger::check_compaction_recovery(const std::string& key, bool finish_incomplete,
                                                      Error still_running) {
  auto lock = co_await pool_->lock();
  const AcpConnectionManager& m = pool_->manager();
  const AcpRuntimeHandle* slot = m.session_entry(session_);
  // For example, a runtime in a turn with finish_incomplete false returns still_running before the
  // owner is looked at; with finish_incomplete true, or with no pooled runtime, the owner check
  // decides.
  if (!finish_incomplete && slot && slot->turn()) co_return std::move(still_running);
  if (auto owner = m.check_recovery_owner(session_, key); !owner) co_return std::move(owner).error();
  co_return Status{};
}

Task<Result<AcpConnectionManager::RecoveryClaim>> SessionLedger::claim_run_recovery(
    const std::string& key, const std::optional<std::string>& expected_instance, bool takeover) {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().claim_run_recovery(session_, key, expected_instance, takeover);
}

Task<void> SessionLedger::release_recovery_claim(const std::string& key) {
  auto lock = co_await pool_->lock();
  pool_->manager().release_recovery_claim(session_, key);
}

Task<Status> SessionLedger::close_transition_recovery(const TransitionMaintenance& record,
                                                      const std::string& operation_id) {
  auto lock = co_await pool_->lock();
  AcpConnectionManager& m = pool_->manager();
  // A refused confirmation returns before the compaction's run is finished, so its reservation
  // stays in the ledger.
  if (Status s = m.confirm_transition_recovery(record); !s) co_return s;
  (void)m.finish_compaction_run(session_, operation_id);
  co_return Status{};
}

Task<SessionReloadState> SessionLedger::reload_status() {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().runtime_reload_status(session_);
}

Task<Status> SessionLedger::retry_reload() {
  auto lock = co_await pool_->lock();
  co_return pool_->manager().retry_runtime_reload(session_);
}

Task<std::vector<std::string>> active_sessions(std::shared_ptr<AcpPool> pool) {
  auto lock = co_await pool->lock();
  co_return PoolRecord::of(*pool).active_session_ids();
}

Task<bool> any_work(std::shared_ptr<AcpPool> pool) {
  auto lock = co_await pool->lock();
  co_return PoolRecord::of(*pool).is_busy();
}

// Takes no lock: the returned callable must run with the pool lock held. It owns a reference to
// the pool, which therefore outlives it, and it ignores the ExecutionPool argument.
services::run_store::PoolMarkGuard::Release queue_write_release(std::shared_ptr<AcpPool> pool,
                                                                std::string session_id, std::uint64_t token) {
  return [pool = std::move(pool), session = std::move(session_id), token](services::run_store::ExecutionPool&) {
    AcpConnectionManager& m = PoolRecord::of(*pool);
    m.release_queue_write(session, token);
    // Signalled after the write is released, so whoever wakes no longer finds this write
    // registered.
    m.signal_queue();
  };
}

Task<void> observe_removed_runtimes(std::shared_ptr<AcpPool> pool, RuntimeTable::RemovedObserver observer) {
  auto lock = co_await pool->lock();
  PoolRecord::of(*pool).set_instance_removed_observer(std::move(observer));
}

}  // namespace corvane::acp
