// The pool's admissions: the per-session gate, run reservations and the run owners, start-up
// reservations, queue writes and recovery claims.
//
// This section answers only what its own entries say; a check that also needs the session's
// runtime or preparation (a turn in progress, a prepared input) is made by the pool record
// (pool.h), which composes the sections under the one pool lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "acp/ledger/admission.h"
#include "core/error.h"
#include "services/run_store/execution_pool.h"

namespace corvane::acp {

class AdmissionBook {
 public:
  using OwnerScopePtr = std::shared_ptr<services::run_store::OwnerScope>;

  // ---- the gate ----
  bool admitted(const std::string& session) const { return admitted_.count(session) != 0; }
  void admit(const std::string& session) { admitted_.insert(session); }
  void close_gate(const std::string& session) { admitted_.erase(session); }

  // ---- run reservations ----
  std::optional<std::string> reservation(const std::string& session) const;
  bool reserved(const std::string& session) const { return run_reservations_.count(session) != 0; }
  bool any_reserved() const { return !run_reservations_.empty(); }
  bool reserved_as(const std::string& session, const std::string& key) const;
  // The session's reservation belongs to a compaction ("compaction:" and at least one byte).
  bool compaction_reserved(const std::string& session) const;
  // Reserves the admitted session for `run_id` (kReservationMismatch when it is not admitted
  // or another run holds it); the run's reservation ends the start-up one.
  Status reserve_run(const std::string& session, const std::string& run_id);
  // Reserves without checks; the session must have no reservation.
  void reserve(const std::string& session, const std::string& key) { run_reservations_.try_emplace(session, key); }
  // Ends the reservation when it is `key`, with its start-up mark and its owner; false when
  // the session's reservation is another or none.
  bool finish_reservation(const std::string& session, const std::string& key);
  // Ends the reservation `key` and its owner, without touching the start-up mark.
  void drop_reservation(const std::string& session, const std::string& key);
  // The owner scope of the session's reserved run `run_id`: none registered yet, or
  // kRecoveryOwnerUnknown when the reservation is not this run.
  Result<OwnerScopePtr> recovery_owner(const std::string& session, const std::string& run_id) const;
  void set_owner(const std::string& run_id, OwnerScopePtr owner) { run_owners_[run_id] = std::move(owner); }

  // ---- start-up reservations ----
  bool startup_reserved(const std::string& session) const { return startup_reserved_.count(session) != 0; }
  // Admits and reserves the session for the run found open at start-up.
  void reserve_startup(const std::string& session, const std::string& key);
  void end_startup(const std::string& session) { startup_reserved_.erase(session); }

  // ---- queue writes and recovery claims ----
  // A queue write or a recovery claim is registered for the session.
  bool writing_or_recovering(const std::string& session) const {
    return queue_writes_.count(session) != 0 || recovery_claims_.count(session) != 0;
  }
  bool queue_writing(const std::string& session) const { return queue_writes_.count(session) != 0; }
  bool recovering(const std::string& session) const { return recovery_claims_.count(session) != 0; }
  // Registers a queue write without the checks; its token (the last one again once the tokens
  // are used up).
  std::uint64_t register_queue_write(const std::string& session);
  // Registers a queue write under a fresh token: kQueueWriteIdExhausted once none is left.
  Result<std::uint64_t> issue_queue_write(const std::string& session);
  Status check_queue_write(const std::string& session, std::uint64_t token) const;
  void release_queue_write(const std::string& session, std::uint64_t token);
  // Refused (kRecoveryClaimPending) when a claim is registered, or a queue write is and
  // `takeover` is false; with `takeover` the queue write is retired.
  Status claim_recovery(const std::string& session, const std::string& claim, bool takeover);
  void release_recovery_claim(const std::string& session, const std::string& claim);
  std::optional<std::string> recovery_claim(const std::string& session) const;

 private:
  std::unordered_set<std::string> admitted_;
  std::unordered_map<std::string, std::string> run_reservations_;
  std::unordered_set<std::string> startup_reserved_;
  std::unordered_map<std::string, OwnerScopePtr> run_owners_;
  std::unordered_map<std::string, std::uint64_t> queue_writes_;
  std::unordered_map<std::string, std::string> recovery_claims_;
  std::uint64_t last_write_token_ = 0;
};

}  // namespace corvane::acp
