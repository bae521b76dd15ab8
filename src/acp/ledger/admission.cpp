// The admission gates, run reservations, recovery claims and queue writes of the pool.
#include <limits>

#include "acp/ledger/pool.h"

namespace corvane::acp {
namespace {

// The prefix lets compactions share run_reservations_ with runs. That map holds one key per
// session, so a run and a compaction shut each other out through the same test.
std::string compaction_key(const std::string& operation_id) {
  return std::string(kCompactionKeyPrefix) + operation_id;
}

}  // namespace

// Changes nothing itself. The order decides which error is seen when several apply: an invalidated
// preparation, then startup recovery, then the reload. A session without a reload entry passes.
Status AcpConnectionManager::check_reload_state(const std::string& session) const {
  if (Status s = preparation_invalidated(session); !s) return s;
  if (startup_recovery_pending) return Error::from_text(kStartupRecoveryPending);
  if (auto it = session_reloads_.find(session); it != session_reloads_.end()) {
    switch (it->second.status) {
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

Status AcpConnectionManager::check_pending_input(const std::string& session) const {
  if (startup_recovery_pending) return Error::from_text(kStartupRecoveryPending);
  if (has_session(session)) return Error::from_text(kInputPending);
  if (admitted_.count(session)) {
    // A compaction holding the session is said as such: the prompt waits for the maintenance,
    // not for a turn.
    if (reservation_for(session)) return Error::from_text(services::run_store::kCompactionMaintenanceBusy);
    return Error::from_text(kInputPending);
  }
  // admitted_ alone does not prove the session idle: the pooled handle can have a turn while no
  // admission is recorded.
  if (const auto* h = session_entry(session); h && h->turn()) return Error::from_text(kInputPending);
  return {};
}

// Nothing is admitted until both checks pass, so a refusal needs no release. After success a
// second call for the session is refused, because check_pending_input finds it in admitted_, until
// release_session_gate drops the entry.
Status AcpConnectionManager::admit_session_work(const std::string& session) {
  prune_preparations();
  if (Status s = check_reload_state(session); !s) return s;
  if (Status s = check_pending_input(session); !s) return s;
  admitted_.insert(session);
  return {};
}

// Leaves out the reload check of admit_session_work, so a session marked as reloading can still be
// admitted here. Startup recovery still refuses, as check_pending_input tests it too.
Status AcpConnectionManager::check_input_admission(const std::string& session) {
  if (Status s = check_pending_input(session); !s) return s;
  admitted_.insert(session);
  return {};
}

// The admission goes only when neither a run reservation nor a preparation is left. Otherwise a
// later call has to drop it; finish_run makes that call once the reservation is gone.
void AcpConnectionManager::release_session_gate(const std::string& session) {
  prune_preparations();
  auto prep = preparations_.find(session);
  // Set ahead of the early returns, so an active preparation gets the mark even though the gate
  // stays shut.
  if (prep != preparations_.end() && prep->second.flags->active()) prep->second.flags->mark_wake_queue();
  if (run_reservations_.count(session)) return;
  if (prep != preparations_.end()) return;
  admitted_.erase(session);
  signal_gate();
}

// Takes the reservation as well as checking it, and needs an earlier admission. With the session
// reserved for "r1", a repeat with "r1" succeeds and "r2" gets kReservationMismatch.
Status AcpConnectionManager::check_run_reservation(const std::string& session, const std::string& run_id) {
  if (!admitted_.count(session)) return Error::from_text(kReservationMismatch);
  if (auto it = run_reservations_.find(session); it != run_reservations_.end() && it->second != run_id)
    return Error::from_text(kReservationMismatch);
  // An existing entry already names this run.
  run_reservations_.try_emplace(session, run_id);
  if (!startup_reserved_.empty()) startup_reserved_.erase(session);
  return {};
}

Status AcpConnectionManager::check_compaction_reservation(const std::string& session,
                                                          const std::string& operation_id) {
  return check_run_reservation(session, compaction_key(operation_id));
}

// A late or repeated finish returns false and touches nothing, so it cannot open the gate under a
// run that reserved the session afterwards.
bool AcpConnectionManager::finish_run(const std::string& session, const std::string& run_id) {
  auto it = run_reservations_.find(session);
  if (it == run_reservations_.end() || it->second != run_id) return false;
  // Must come before release_session_gate, which returns early while a reservation exists and
  // would leave the session admitted.
  run_reservations_.erase(it);
  if (!startup_reserved_.empty()) startup_reserved_.erase(session);
  if (!run_owners_.empty()) run_owners_.erase(run_id);
  release_session_gate(session);
  signal_queue();
  return true;
}

bool AcpConnectionManager::finish_compaction_run(const std::string& session, const std::string& operation_id) {
  const std::string key = compaction_key(operation_id);
  auto it = run_reservations_.find(session);
  if (it != run_reservations_.end() && it->second == key) {
    // Marked before finish_run, because release_session_gate prunes the preparations before it
    // looks for one to mark.
    if (auto prep = preparations_.find(session); prep != preparations_.end() && prep->second.flags->active())
      prep->second.flags->mark_wake_queue();
  }
  return finish_run(session, key);
}

// Has three outcomes: an error when the run does not hold the reservation, success with a null
// pointer when it does but no owner is recorded, and otherwise the owner's scope. Callers must
// test the pointer as well as the result.
Result<std::shared_ptr<services::run_store::OwnerScope>> AcpConnectionManager::check_recovery_owner(
    const std::string& session, const std::string& run_id) const {
  auto it = run_reservations_.find(session);
  if (it == run_reservations_.end() || it->second != run_id) return Error::from_text(kRecoveryOwnerUnknown);
  auto owner = run_owners_.find(run_id);
  if (owner == run_owners_.end()) return std::shared_ptr<services::run_store::OwnerScope>();
  return owner->second;
}

Status AcpConnectionManager::require_run_instance(const std::string& session, const std::string& run_id) {
  // Only the reservation matters here. A null owner passes, and a recorded one is replaced below,
  // so calling again binds the run to the handle now in the pool.
  if (auto owner = check_recovery_owner(session, run_id); !owner) return std::move(owner).error();
  const auto* h = session_entry(session);
  if (!h) return Error::from_text(kRunInstanceRequired);
  run_owners_[run_id] = h->instance_scope;
  startup_reserved_.erase(session);
  return {};
}

Status AcpConnectionManager::require_compaction_instance(const std::string& session,
                                                         const std::string& operation_id) {
  return require_run_instance(session, compaction_key(operation_id));
}

// One claim per session: even the same claim text is refused a second time until
// release_recovery_claim removes it. The claim is tested before the queue write, so a refused
// takeover retires nothing.
Status AcpConnectionManager::claim_recovery(const std::string& session, const std::string& claim, bool takeover) {
  if (recovery_claims_.count(session)) return Error::from_text(kRecoveryClaimPending);
  if (queue_writes_.count(session)) {
    if (!takeover) return Error::from_text(kRecoveryClaimPending);
    // The recovery takes the session over: the queue write is retired (check_queue_write then
    // refuses its commit).
    queue_writes_.erase(session);
  }
  recovery_claims_[session] = claim;
  return {};
}

// Every test that can refuse comes before the runtime is removed from the pool. The claim is
// stored under the run id, which is the text release_recovery_claim must be given.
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
    // Compared as decimal text: "12" matches instance 12. Without a pooled handle there is nothing
    // to compare, and the recovery goes on.
    if (expected_instance && std::to_string(h->instance_id) != *expected_instance)
      return Error::from_text(kRecoveryOtherInstance);
    // Only a recovery that takes the session over ends the runtime: leaving the pool is the
    // end of its task, and without the takeover the user asked to keep what still runs. The
    // owner comes back either way, so a runtime that ends by itself is still seen to end.
    if (out.owner && takeover) {
      // Only the id is noted here. Removal waits for claim_recovery to succeed, so a refused claim
      // leaves the runtime in the pool.
      remove = h->instance_id;
      // Taken while the handle is still in the pool, since the removal below may end the life of
      // what h points to.
      if (h->kind == AcpRuntimeHandle::Kind::live) out.abort_task = h->abort_task;
    }
  }
  if (Status s = claim_recovery(session, run_id, takeover); !s) return std::move(s).error();
  if (remove) (void)remove_matching_instance(session, *remove);
  return out;
}

// A claim text that does not match leaves the current claim in place. Both signals go out either
// way, so a woken waiter has to look at the state again.
void AcpConnectionManager::release_recovery_claim(const std::string& session, const std::string& claim) {
  if (auto it = recovery_claims_.find(session); it != recovery_claims_.end() && it->second == claim)
    recovery_claims_.erase(it);
  signal_gate();
  signal_queue();
}

// Registers without any admission test and replaces the session's earlier token. If 7 was held and
// 8 is issued, check_queue_write refuses 7 from then on.
std::uint64_t AcpConnectionManager::register_queue_write(const std::string& session) {
  if (last_write_token_ != std::numeric_limits<std::uint64_t>::max()) ++last_write_token_;
  queue_writes_[session] = last_write_token_;
  return last_write_token_;
}

Result<std::uint64_t> AcpConnectionManager::admit_queue_write(const std::string& session) {
  if (startup_recovery_pending) return Error::from_text(kStartupRecoveryPending);
  if (has_session(session)) return Error::from_text(kQueueWritePending);
  // With a run reservation the write is admitted even during a turn. Without one, an admission or
  // a prompt's turn means a send that no run accounts for.
  if (!run_reservations_.count(session)) {
    const auto* h = session_entry(session);
    // The agent's own cycle between prompts is no unowned send: its end wakes the queue.
    if (admitted_.count(session) || (h && h->turn() && !h->in_agent_cycle()))
      return Error::from_text(kQueueUnownedSend);
  }
  // Wrapping to 0 would hand out old tokens again, and check_queue_write could then accept a
  // retired write.
  if (last_write_token_ == std::numeric_limits<std::uint64_t>::max())
    return Error::from_text(kQueueWriteIdExhausted);
  ++last_write_token_;
  queue_writes_[session] = last_write_token_;
  return last_write_token_;
}

// The token is compared, not just the session, because the entry may by now belong to a newer
// write. A takeover in claim_recovery removes the entry altogether.
Status AcpConnectionManager::check_queue_write(const std::string& session, std::uint64_t token) const {
  auto it = queue_writes_.find(session);
  if (it == queue_writes_.end() || it->second != token) return Error::from_text(kQueueWriteRetired);
  return {};
}

void AcpConnectionManager::release_queue_write(const std::string& session, std::uint64_t token) {
  // A retired write may still call this: its old token does not match, so the newer write keeps
  // its entry.
  if (auto it = queue_writes_.find(session); it != queue_writes_.end() && it->second == token)
    queue_writes_.erase(it);
  signal_gate();
}

// For a compaction this is the prefixed key from compaction_key, not a bare operation id.
std::optional<std::string> AcpConnectionManager::reservation_key(const std::string& session) const {
  auto it = run_reservations_.find(session);
  if (it == run_reservations_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, which stays valid after the claim is released.
std::optional<std::string> AcpConnectionManager::recovery_claim(const std::string& session) const {
  auto it = recovery_claims_.find(session);
  if (it == recovery_claims_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::acp
