// The admission section of the pool record.
#include "acp/ledger/admission_book.h"

#include <limits>

namespace corvane::acp {

std::optional<std::string> AdmissionBook::reservation(const std::string& session) const {
  auto it = run_reservations_.find(session);
  if (it == run_reservations_.end()) return std::nullopt;
  return it->second;
}

bool AdmissionBook::reserved_as(const std::string& session, const std::string& key) const {
  auto it = run_reservations_.find(session);
  return it != run_reservations_.end() && it->second == key;
}

bool AdmissionBook::compaction_reserved(const std::string& session) const {
  auto it = run_reservations_.find(session);
  // Longer than 10 bytes and opening with the 11 bytes of the prefix: "compaction:" alone counts.
  return it != run_reservations_.end() && it->second.size() > 10 &&
         std::string_view(it->second).substr(0, kCompactionKeyPrefix.size()) == kCompactionKeyPrefix;
}

// Both refusals come before the first write, so a refused call leaves the book as it was.
// Repeating the call for the run that already holds the session succeeds and at most clears the
// start-up mark.
Status AdmissionBook::reserve_run(const std::string& session, const std::string& run_id) {
  if (!admitted_.count(session)) return Error::from_text(kReservationMismatch);
  if (auto it = run_reservations_.find(session); it != run_reservations_.end() && it->second != run_id)
    return Error::from_text(kReservationMismatch);
  // An existing entry already names this run.
  run_reservations_.try_emplace(session, run_id);
  if (!startup_reserved_.empty()) startup_reserved_.erase(session);
  return {};
}

// The key is compared so that a late finish by an earlier run cannot end its successor: with the
// session reserved as "r2", finishing "r1" returns false and removes nothing.
bool AdmissionBook::finish_reservation(const std::string& session, const std::string& key) {
  auto it = run_reservations_.find(session);
  if (it == run_reservations_.end() || it->second != key) return false;
  run_reservations_.erase(it);
  if (!startup_reserved_.empty()) startup_reserved_.erase(session);
  // Owners are filed by run id rather than by session, so this entry has to be dropped separately;
  // a run that never had an owner set is fine here.
  if (!run_owners_.empty()) run_owners_.erase(key);
  return true;
}

void AdmissionBook::drop_reservation(const std::string& session, const std::string& key) {
  // Unlike in finish_reservation, the owner goes even when the session is reserved under another
  // key or not at all.
  run_owners_.erase(key);
  if (auto it = run_reservations_.find(session); it != run_reservations_.end() && it->second == key)
    run_reservations_.erase(it);
}

Result<AdmissionBook::OwnerScopePtr> AdmissionBook::recovery_owner(const std::string& session,
                                                                   const std::string& run_id) const {
  auto it = run_reservations_.find(session);
  if (it == run_reservations_.end() || it->second != run_id) return Error::from_text(kRecoveryOwnerUnknown);
  auto owner = run_owners_.find(run_id);
  // The run holds the session but has no owner yet. That is a successful result carrying a null
  // pointer, which callers must tell apart from the refusal above.
  if (owner == run_owners_.end()) return OwnerScopePtr();
  return owner->second;
}

void AdmissionBook::reserve_startup(const std::string& session, const std::string& key) {
  admitted_.insert(session);
  // emplace keeps an existing reservation, so the session must hold none at this point;
  // AcpConnectionManager::reserve_startup_run checks that first.
  run_reservations_.emplace(session, key);
  startup_reserved_.insert(session);
}

std::uint64_t AdmissionBook::register_queue_write(const std::string& session) {
  // At the maximum the counter stays put instead of wrapping to 0 and running through the earliest
  // tokens again.
  if (last_write_token_ != std::numeric_limits<std::uint64_t>::max()) ++last_write_token_;
  queue_writes_[session] = last_write_token_;
  return last_write_token_;
}

Result<std::uint64_t> AdmissionBook::issue_queue_write(const std::string& session) {
  if (last_write_token_ == std::numeric_limits<std::uint64_t>::max())
    return Error::from_text(kQueueWriteIdExhausted);
  ++last_write_token_;
  // A newer write replaces the session's entry and so retires the earlier one: after tokens 4 and
  // 5 for the same session, check_queue_write refuses 4 and accepts 5.
  queue_writes_[session] = last_write_token_;
  return last_write_token_;
}

Status AdmissionBook::check_queue_write(const std::string& session, std::uint64_t token) const {
  auto it = queue_writes_.find(session);
  if (it == queue_writes_.end() || it->second != token) return Error::from_text(kQueueWriteRetired);
  return {};
}

// Erases just the caller's own write: a release that arrives after a takeover or a newer write
// finds no entry or another token and does nothing.
void AdmissionBook::release_queue_write(const std::string& session, std::uint64_t token) {
  if (auto it = queue_writes_.find(session); it != queue_writes_.end() && it->second == token)
    queue_writes_.erase(it);
}

Status AdmissionBook::claim_recovery(const std::string& session, const std::string& claim, bool takeover) {
  // Tested before the queue write and whatever `takeover` says: a takeover can displace a write
  // but never another claim, not even one with the same text.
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

void AdmissionBook::release_recovery_claim(const std::string& session, const std::string& claim) {
  if (auto it = recovery_claims_.find(session); it != recovery_claims_.end() && it->second == claim)
    recovery_claims_.erase(it);
}

std::optional<std::string> AdmissionBook::recovery_claim(const std::string& session) const {
  auto it = recovery_claims_.find(session);
  if (it == recovery_claims_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::acp
