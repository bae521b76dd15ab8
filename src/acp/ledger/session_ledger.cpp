#include "acp/ledger/session_ledger.h"

#include <utility>

namespace corvane::acp {

Task<std::optional<SessionLedger::Source>> SessionLedger::pooled_source() {
  auto lock = co_await pool_->lock();
  const AcpConnectionManager& m = pool_->manager();
  auto number = m.connection_instance(session_);
  const AcpRuntimeHandle* entry = m.session_entry(session_);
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
  co_return RecoveryOwner{m.connection_instance(session_), m.check_recovery_owner(session_, run_id)};
}

Task<Status> SessionLedger::check_compaction_recovery(const std::string& key, bool finish_incomplete,
                                                      Error still_running) {
  auto lock = co_await pool_->lock();
  const AcpConnectionManager& m = pool_->manager();
  const AcpRuntimeHandle* slot = m.session_entry(session_);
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
  co_return pool->manager().active_session_ids();
}

}  // namespace corvane::acp
