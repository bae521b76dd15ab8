// The pool record's admissions: the gate and reservation checks that also read the runtime,
// the preparation and the reload entry of the session.

#include "acp/ledger/pool.h"

namespace corvane::acp {
namespace {

// Compactions share the reservation table with runs, told apart by this prefix alone: operation
// "op7" is stored as the prefix followed by "op7". The compaction functions below all build the
// key here, and cancel_input_preparation recognises a compaction by the same prefix, so the two
// have to change together.
std::string compaction_key(const std::string& operation_id) {
  return std::string(kCompactionKeyPrefix) + operation_id;
}

}  // namespace

// The order of the tests decides which error a caller sees: an invalidated preparation comes
// before startup recovery, and that before the reload phase. A session without a reload entry
// passes, as does one in the ready phase.
Status AcpConnectionManager::check_reload_state(const std::string& session) const {
  if (Status s = preparation_invalidated(session); !s) return s;
  if (startup_recovery_pending) return Error::from_text(kStartupRecoveryPending);
  if (const auto* state = reloads_.state(session)) {
    switch (state->status) {
      case SessionReloadPhase::switching:
        // An evicted session lost only its process: its own next work starts a new one while
        // the old one still exits (storing it ends the eviction's claim on the session).
        if (is_release_pending(session)) break;
        return Error::from_text(kRuntimeReloading);
      case SessionReloadPhase::waiting_for_turn:
      case SessionReloadPhase::pending:
        return Error::from_text(kRuntimeReloading);
      case SessionReloadPhase::failed:
        return Error::from_text(kRuntimeReloadFailed);
      case SessionReloadPhase::ready:
        break;
    }
  }
  return {};
}

// Passing claims nothing. The callers that want the session call admit afterwards under the same
// hold of the pool lock; letting the lock go in between would allow another caller to pass the
// same test.
Status AcpConnectionManager::check_pending_input(const std::string& session) const {
  if (startup_recovery_pending) return Error::from_text(kStartupRecoveryPending);
  if (has_session(session)) return Error::from_text(kInputPending);
  if (admissions_.admitted(session)) {
    // A compaction holding the session is said as such: the prompt waits for the maintenance,
    // not for a turn.
    if (reservation_for(session)) return Error::from_text(services::run_store::kCompactionMaintenanceBusy);
    return Error::from_text(kInputPending);
  }
  // A runtime can be in a turn although the session has no admission, so the handle is asked too.
  if (const auto* h = session_entry(session); h && h->turn()) return Error::from_text(kInputPending);
  return {};
}

// Both checks come before admit, so a refusal leaves the admissions as they were. Pruning runs
// first because check_reload_state reads the recorded preparation.
Status AcpConnectionManager::admit_session_work(const std::string& session) {
  prune_preparations();
  if (Status s = check_reload_state(session); !s) return s;
  if (Status s = check_pending_input(session); !s) return s;
  admissions_.admit(session);
  return {};
}

// Admits as admit_session_work does, except that a failed reload with no switch running does not
// refuse. That branch skips check_reload_state, so it asks for an invalidated preparation itself;
// the startup test it also skips is made again by check_pending_input.
Status AcpConnectionManager::admit_rebinding_work(const std::string& session) {
  prune_preparations();
  const auto* state = reloads_.state(session);
  if (state && state->status == SessionReloadPhase::failed && !reloads_.switching(session)) {
    if (Status s = preparation_invalidated(session); !s) return s;
  } else if (Status s = check_reload_state(session); !s) {
    return s;
  }
  if (Status s = check_pending_input(session); !s) return s;
  admissions_.admit(session);
  return {};
}

// Admits on success as well as checking. The reload phase is not consulted, so a session whose
// reload is pending or failed can still be admitted here.
Status AcpConnectionManager::check_input_admission(const std::string& session) {
  if (Status s = check_pending_input(session); !s) return s;
  admissions_.admit(session);
  return {};
}

// The gate closes only when neither a reservation nor a preparation is left, so whichever of the
// two ends last closes it. If a run finishes while a preparation is still recorded, the call
// returns early and the end of the preparation has to call it again. The queue wake-up is
// requested before these early returns and so happens in either case.
void AcpConnectionManager::release_session_gate(const std::string& session) {
  prune_preparations();
  preparations_.wake_queue_on_end(session);
  if (admissions_.reserved(session)) return;
  if (preparations_.has(session)) return;
  admissions_.close_gate(session);
  signal_gate();
}

Status AcpConnectionManager::check_run_reservation(const std::string& session, const std::string& run_id) {
  return admissions_.reserve_run(session, run_id);
}

Status AcpConnectionManager::check_compaction_reservation(const std::string& session,
                                                          const std::string& operation_id) {
  return check_run_reservation(session, compaction_key(operation_id));
}

// The reservation has to end first, because release_session_gate returns early while the session
// is reserved. When finish_reservation answers false, neither the gate nor the queue is touched.
bool AcpConnectionManager::finish_run(const std::string& session, const std::string& run_id) {
  if (!admissions_.finish_reservation(session, run_id)) return false;
  release_session_gate(session);
  signal_queue();
  return true;
}

bool AcpConnectionManager::finish_compaction_run(const std::string& session, const std::string& operation_id) {
  const std::string key = compaction_key(operation_id);
  // Requested ahead of finish_run, whose release_session_gate prunes the preparations before it
  // makes the same request. The test keeps an operation that does not hold the session from waking
  // its queue.
  if (admissions_.reserved_as(session, key)) preparations_.wake_queue_on_end(session);
  return finish_run(session, key);
}

Result<std::shared_ptr<services::run_store::OwnerScope>> AcpConnectionManager::check_recovery_owner(
    const std::string& session, const std::string& run_id) const {
  return admissions_.recovery_owner(session, run_id);
}

// Ties a reserved run to the runtime now in the pool. Both refusals come before set_owner, so a
// run that is refused here keeps the owner it had.
Status AcpConnectionManager::require_run_instance(const std::string& session, const std::string& run_id) {
  if (auto owner = check_recovery_owner(session, run_id); !owner) return std::move(owner).error();
  const auto* h = session_entry(session);
  if (!h) return Error::from_text(kRunInstanceRequired);
  admissions_.set_owner(run_id, h->instance_scope);
  admissions_.end_startup(session);
  return {};
}

Status AcpConnectionManager::require_compaction_instance(const std::string& session,
                                                         const std::string& operation_id) {
  return require_run_instance(session, compaction_key(operation_id));
}

Status AcpConnectionManager::claim_recovery(const std::string& session, const std::string& claim, bool takeover) {
  return admissions_.claim_recovery(session, claim, takeover);
}

// Works in three steps: read the owner and the runtime, take the claim, then remove the runtime.
// An absent expected_instance skips the identity test; a given one is compared as decimal text, so
// "42" matches instance_id 42. A session with no runtime can be claimed too.
Result<AcpConnectionManager::RecoveryClaim> AcpConnectionManager::claim_run_recovery(
    const std::string& session, const std::string& run_id, const std::optional<std::string>& expected_instance,
    bool takeover) {
  if (startup_recovery_pending) return Error::from_text(kStartupRecoveryPending);
  auto owner = check_recovery_owner(session, run_id);
  if (!owner) return std::move(owner).error();
  RecoveryClaim out;
  out.owner = std::move(*owner);
  std::optional<std::uint64_t> remove;
  if (const auto* h = session_entry(session)) {
    if (expected_instance && std::to_string(h->instance_id) != *expected_instance)
      return Error::from_text(kRecoveryOtherInstance);
    // Only a recovery that takes the session over ends the runtime: leaving the pool is the
    // end of its task, and without the takeover the user asked to keep what still runs. The
    // owner comes back either way, so a runtime that ends by itself is still seen to end.
    if (out.owner && takeover) {
      remove = h->instance_id;
      if (h->kind == AcpRuntimeHandle::Kind::live) out.abort_task = h->abort_task;
    }
  }
  if (Status s = claim_recovery(session, run_id, takeover); !s) return std::move(s).error();
  // Kept behind the claim, so that a refused claim leaves the runtime in the pool. The removed
  // handle can be dropped because the abort task was already copied into the result.
  if (remove) (void)remove_matching_instance(session, *remove);
  return out;
}

void AcpConnectionManager::release_recovery_claim(const std::string& session, const std::string& claim) {
  admissions_.release_recovery_claim(session, claim);
  signal_gate();
  signal_queue();
}

std::uint64_t AcpConnectionManager::register_queue_write(const std::string& session) {
  return admissions_.register_queue_write(session);
}

// A reserved session takes queue writes even during a turn, as its run owns that turn. Without a
// reservation, an admission or a turn outside the agent's own cycle refuses the write. For
// example, a turn under run "r1" yields a token, while the same turn with no reservation yields
// kQueueUnownedSend.
Result<std::uint64_t> AcpConnectionManager::admit_queue_write(const std::string& session) {
  if (startup_recovery_pending) return Error::from_text(kStartupRecoveryPending);
  if (has_session(session)) return Error::from_text(kQueueWritePending);
  if (!admissions_.reserved(session)) {
    const auto* h = session_entry(session);
    // The agent's own cycle between prompts is no unowned send: its end wakes the queue.
    if (admissions_.admitted(session) || (h && h->turn() && !h->in_agent_cycle()))
      return Error::from_text(kQueueUnownedSend);
  }
  return admissions_.issue_queue_write(session);
}

Status AcpConnectionManager::check_queue_write(const std::string& session, std::uint64_t token) const {
  return admissions_.check_queue_write(session, token);
}

void AcpConnectionManager::release_queue_write(const std::string& session, std::uint64_t token) {
  admissions_.release_queue_write(session, token);
  signal_gate();
}

std::optional<std::string> AcpConnectionManager::reservation_key(const std::string& session) const {
  return admissions_.reservation(session);
}

std::optional<std::string> AcpConnectionManager::recovery_claim(const std::string& session) const {
  return admissions_.recovery_claim(session);
}

}  // namespace corvane::acp
