// One session's short steps in the pool's ledger, for the commands and the chat roads that
// check or change a few entries at once and then let go.
//
// Each method is one section under the pool's lock, taken and dropped inside the call, and makes
// exactly the checks and changes the caller used to make there, in the same order: what was
// checked under one lock stays under one lock, and no caller holds the lock itself. A road that
// holds the session across its own awaits has a ticket instead (send_ticket.h,
// transition_ledger.h).
//
// The runtime-reading steps hand their callable the pooled runtime (null without one) under the
// lock, never the ledger, so what they start there starts where it did before.
//
// Thread safety: any task; the methods must not be called with the pool lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "core/error.h"
#include "core/task.h"
#include "services/diagnostics/diagnostic_context.h"

namespace corvane::acp {

class SessionLedger {
 public:
  SessionLedger(std::shared_ptr<AcpPool> pool, std::string session_id)
      : pool_(std::move(pool)), session_(std::move(session_id)) {}

  // ---- the pooled runtime ------------------------------------------------------------------------
  // `read` given the pooled runtime (null without one) and its diagnostics identity.
  template <class Read>
  Task<std::invoke_result_t<Read, const AcpRuntimeHandle*, const services::DiagnosticContext&>> read_runtime(
      Read read) {
    auto lock = co_await pool_->lock();
    const AcpConnectionManager& m = pool_->manager();
    co_return read(m.session_entry(session_), m.diagnostic_context(session_));
  }

  // The pooled runtime's instance, readiness and identity; none without one.
  struct Source {
    std::uint64_t instance_id = 0;
    std::optional<ReadyReceiver> ready;
    services::DiagnosticContext diagnostics;
  };
  Task<std::optional<Source>> pooled_source();

  // ---- the selection -----------------------------------------------------------------------------
  // The session's endpoint resolved from the stored selection inputs and recorded.
  Task<Result<std::string>> resolve_selection(AcpConnectionManager::SelectionInputs inputs);
  // The same, then no input of the session may be on its way; whether it has a pooled runtime.
  Task<Result<bool>> resolve_selection_for_preheat(AcpConnectionManager::SelectionInputs inputs);
  // The model the pool has recorded for the session.
  Task<std::optional<std::string>> model();

  // ---- admissions --------------------------------------------------------------------------------
  // Admits the session's work (reload state, pending input, then the gate).
  Task<Status> admit_work();
  // admit_work for a change of the session's endpoint or expert binding (admit_rebinding_work).
  Task<Status> admit_rebinding();
  // Admits the session's work and binds the compaction's reservation; a refused reservation gives
  // the gate back.
  Task<Status> admit_compaction(const std::string& operation_id);
  // The compaction's run ended: its reservation (and with it the gate) is given back.
  Task<void> finish_compaction(const std::string& operation_id);
  // The session's model switch may begin (the reload and the gate).
  Task<Status> admit_model_switch();

  // ---- queue writes ------------------------------------------------------------------------------
  // Registers a write of the session's queue (refused while a recovery claim or a reload stands
  // against it); its token.
  Task<Result<std::uint64_t>> admit_queue_write();
  // The write registered under `token` is still the session's.
  Task<Status> check_queue_write(std::uint64_t token) const;
  Task<void> release_queue_write(std::uint64_t token) const;

  // ---- recovery ----------------------------------------------------------------------------------
  // The run's owner as the ledger knows it; only the refusal matters to the callers.
  Task<Status> check_recovery_owner(const std::string& run_id);
  // The pooled runtime's instance and the run's recovery owner, read at one moment.
  struct RecoveryOwner {
    std::optional<std::uint64_t> instance_id;
    Result<std::shared_ptr<services::run_store::OwnerScope>> owner = Error::plain("");
  };
  Task<RecoveryOwner> recovery_owner(const std::string& run_id);
  // A compaction's recovery may begin: unless `finish_incomplete`, the runtime is not in a turn
  // (`still_running` otherwise); then the recovery owner check of `key`.
  Task<Status> check_compaction_recovery(const std::string& key, bool finish_incomplete, Error still_running);
  Task<Result<AcpConnectionManager::RecoveryClaim>> claim_run_recovery(
      const std::string& key, const std::optional<std::string>& expected_instance, bool takeover);
  Task<void> release_recovery_claim(const std::string& key);
  // A closed transition's record confirmed to the ledger and its compaction's run ended.
  Task<Status> close_transition_recovery(const TransitionMaintenance& record, const std::string& operation_id);

  // ---- reloads -----------------------------------------------------------------------------------
  Task<SessionReloadState> reload_status();
  Task<Status> retry_reload();

 private:
  std::shared_ptr<AcpPool> pool_;
  std::string session_;
};

// The sessions whose pooled runtime is in a turn (AcpConnectionManager::active_session_ids).
Task<std::vector<std::string>> active_sessions(std::shared_ptr<AcpPool> pool);

}  // namespace corvane::acp
