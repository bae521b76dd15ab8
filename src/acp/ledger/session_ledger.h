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
#include <functional>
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
#include "services/run_store/execution_pool.h"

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

  // The session's reload state admits work (check_reload_state), then `read` is given the pooled
  // runtime (null without one), under the one lock: what it starts there is started before anyone
  // else can take the runtime's turn.
  template <class Read>
  Task<Result<std::invoke_result_t<Read, const AcpRuntimeHandle*>>> read_runtime_unless_reloading(Read read) {
    auto lock = co_await pool_->lock();
    const AcpConnectionManager& m = pool_->manager();
    if (Status s = m.check_reload_state(session_); !s) co_return std::move(s).error();
    co_return read(m.session_entry(session_));
  }

  // A check of the record made by the caller's own road at the start of a section (a
  // transition's owner_guard, a compaction's instance check).
  using RecordGuard = std::function<Status(AcpConnectionManager&)>;
  // `guard`, then `read` given the pooled runtime (null without one), under the one lock.
  template <class Read>
  Task<Result<std::invoke_result_t<Read, const AcpRuntimeHandle*>>> read_guarded_runtime(const RecordGuard& guard,
                                                                                          Read read) {
    auto lock = co_await pool_->lock();
    AcpConnectionManager& m = pool_->manager();
    if (Status s = guard(m); !s) co_return std::move(s).error();
    co_return read(m.session_entry(session_));
  }
  // The same, with the compaction `operation_id` holding the session's runtime checked
  // (require_compaction_instance) between the two.
  template <class Read>
  Task<Result<std::invoke_result_t<Read, const AcpRuntimeHandle*>>> read_compaction_runtime(
      const std::string& operation_id, const RecordGuard& guard, Read read) {
    const RecordGuard held = [&](AcpConnectionManager& m) -> Status {
      if (Status s = guard(m); !s) return s;
      return m.require_compaction_instance(session_, operation_id);
    };
    co_return co_await read_guarded_runtime(held, std::move(read));
  }

  // The session's pooled runtime is `instance_id`.
  Task<bool> is_instance(std::uint64_t instance_id);
  // The same, and then the pool's lock kept while the holder lives; null when it is not.
  Task<std::shared_ptr<void>> hold_if_instance(std::uint64_t instance_id);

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

  // Admits a delete of the session (no input on its way, then the gate).
  Task<Status> admit_input();

  // ---- the model switch --------------------------------------------------------------------------
  // Opens the switch's preparation, depending on the session's endpoint (else `fallback_endpoint`);
  // with an endpoint, the preparation checked at once. Shared: a context transition holds it too.
  Task<Result<std::shared_ptr<PreparationGuard>>> begin_model_switch(ProjectPath project,
                                                                     std::optional<std::string> fallback_endpoint);
  // The switch ended: when it `switched`, the reload's selection is refreshed; then the gate is
  // given back, under the one lock.
  Task<void> end_model_switch(bool switched, services::run_store::PoolMarkGuard& gate);

  // ---- stops -------------------------------------------------------------------------------------
  // A stop of an input that is only preparing: its preparation cancelled. When no run holds the
  // session yet, the input's reservation is handed out (its fate is to be written) and, unless
  // the session has work of its own, a queue write registered until then; `check_runtime` is
  // given the pooled runtime.
  struct InputStop {
    bool owner_unknown = false;  // no run and no reservation of the input: nothing was checked
    std::optional<services::run_store::RunAdmission> unrecorded;
    std::optional<std::uint64_t> write_mark;
    Status runtime;
  };
  // None: the input had no preparation to cancel.
  Task<std::optional<InputStop>> stop_input_preparation(const std::string& input_id,
                                                        std::function<Status(const AcpRuntimeHandle&)> check_runtime);
  // A stop of the whole session: its model switch's preparation cancelled when one is in flight,
  // else the pooled runtime's control handed out (none: no runtime); its identity with it.
  struct SessionStop {
    bool switch_cancelled = false;
    bool has_runtime = false;
    std::shared_ptr<RuntimeControl> control;
    services::DiagnosticContext diagnostics;
  };
  Task<SessionStop> stop_session();

  // ---- steering ----------------------------------------------------------------------------------
  // Nothing stands against steering `run_id` now: no reload, the run's owner, the session still
  // on the run's selection when `selection` is given, and the pooled runtime (null without one)
  // passing `runtime`, in that order.
  struct SteeringChecks {
    std::function<Status(const std::optional<std::string>& endpoint_id, const std::optional<std::string>& model_id)>
        selection;
    std::function<Status(const AcpRuntimeHandle*)> runtime;
  };
  Task<Status> check_steering(const std::string& run_id, const SteeringChecks& checks);
  // The same checks, then a write of the session's queue registered (admit_queue_write); its token.
  Task<Result<std::uint64_t>> admit_steering_write(const std::string& run_id, const SteeringChecks& checks);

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
  Status check_steering_locked(const AcpConnectionManager& m, const std::string& run_id,
                               const SteeringChecks& checks) const;

  std::shared_ptr<AcpPool> pool_;
  std::string session_;
};

// The sessions whose pooled runtime is in a turn (AcpConnectionManager::active_session_ids).
Task<std::vector<std::string>> active_sessions(std::shared_ptr<AcpPool> pool);
// Any work at all (AcpConnectionManager::is_busy).
Task<bool> any_work(std::shared_ptr<AcpPool> pool);
// The release of a queue write registered by stop_input_preparation, for the guard that gives it
// back however the stop ends: the write given back and the queue woken, with the lock held.
services::run_store::PoolMarkGuard::Release queue_write_release(std::shared_ptr<AcpPool> pool,
                                                                std::string session_id, std::uint64_t token);
// Runs `observer` for every runtime that leaves the pool (set_instance_removed_observer).
Task<void> observe_removed_runtimes(std::shared_ptr<AcpPool> pool, RuntimeTable::RemovedObserver observer);

}  // namespace corvane::acp
