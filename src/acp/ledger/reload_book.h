// The pool's reload book: the global reload record, each session's reload entry, the requests
// a session's next runtime is started from, the switches in flight, the runtimes released by a
// switch or an idle eviction, and whether the reload worker runs.
//
// The book changes only its own entries; what a reload means for the session's runtime, gate
// and preparation is decided by the pool record (pool.h) under the one pool lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "acp/ledger/reload_state.h"

namespace corvane::acp {

class ReloadBook {
 public:
  // ---- the global record ----
  const ReloadRecord& record() const { return record_; }
  // Asks for the next generation (the last one stays at the top of the range): the status
  // becomes pending unless a round is reloading, the last error goes. The new generation.
  std::uint64_t next_generation();
  // Re-arms every failed session entry; without one, re-arms a failed or degraded round that
  // left generations unapplied. False when nothing was re-armed.
  bool rearm_failed();
  // Sums the session entries up (AcpConnectionManager::runtime_reload_summary).
  RuntimeReloadStatus summary() const;
  // Ends a reload round (AcpConnectionManager::end_reload_round), leaving the worker flag.
  void end_round();
  const std::optional<std::string>& fingerprint() const { return record_.runtime_fingerprint; }
  void replace_fingerprint(std::string fingerprint) { record_.runtime_fingerprint = std::move(fingerprint); }

  // ---- session entries ----
  const SessionReloadState* state(const std::string& session) const;
  bool has_state(const std::string& session) const { return states_.count(session) != 0; }
  const std::unordered_map<std::string, SessionReloadState>& states() const { return states_; }
  // An entry of phase pending or waitingForTurn is there.
  bool any_owed() const;
  void set_state(const std::string& session, SessionReloadState state) { states_[session] = std::move(state); }
  void erase_state(const std::string& session) { states_.erase(session); }
  // Sets the entry's phase and error; false without an entry.
  bool update(const std::string& session, SessionReloadPhase phase, std::optional<std::string> error);

  // ---- requests ----
  const ReloadRequest* request(const std::string& session) const;
  bool has_request(const std::string& session) const { return request(session) != nullptr; }
  const std::vector<ReloadRequest>& requests() const { return requests_; }
  void drop_requests(const std::string& session);
  // The session's request becomes `request` (the others of the session go).
  void replace_request(ReloadRequest request);
  // Every request of the session takes this selection.
  void refresh_selection(const std::string& session, const std::optional<std::string>& endpoint_id,
                         const std::optional<std::string>& model_id);
  // Merges `history` into the session's first request (merge_history_identity); none without
  // a request.
  std::optional<Status> merge_history(const std::string& session, const HistoryIdentity& history);
  // A request of the session does not know which conversation to load.
  bool history_unknown(const std::string& session) const;

  // ---- switches in flight ----
  const InstanceSwitch* switch_of(const std::string& session) const;
  bool switching(const std::string& session) const { return switches_.count(session) != 0; }
  void begin_switch(const std::string& session, std::uint64_t switch_number) {
    switches_[session] = InstanceSwitch{switch_number, true};
  }
  // The session's switch no longer decides anything (its runtime was taken away).
  void cut_off_switch(const std::string& session);
  // Takes out the switch with this number; none when the session has another or none.
  std::optional<InstanceSwitch> end_switch(const std::string& session, std::uint64_t switch_number);
  void forget_switch(const std::string& session) { switches_.erase(session); }

  // ---- released runtimes ----
  std::optional<std::uint64_t> released(const std::string& session) const;
  void set_released(const std::string& session, std::uint64_t number) { released_[session] = number; }
  void forget_released(const std::string& session) { released_.erase(session); }
  // Forgets the release only when it is this number.
  void drop_released(const std::string& session, std::uint64_t number);
  std::optional<std::uint64_t> evicted(const std::string& session) const;
  void set_evicted(const std::string& session, std::uint64_t number) { evicted_[session] = number; }
  void forget_evicted(const std::string& session) { evicted_.erase(session); }
  // The session's runtime was evicted and still exits: the eviction's switching entry and
  // release stand, no switch runs, and (`has_runtime` false) nothing replaced it yet.
  bool release_pending(const std::string& session, bool has_runtime) const;

  // ---- the reload worker ----
  void set_worker_starter(std::function<void()> start) { start_worker_ = std::move(start); }
  // Sets the flag and starts the worker unless it runs already.
  void ensure_worker();
  void worker_ended() { worker_running_ = false; }
  bool worker_running() const { return worker_running_; }

 private:
  ReloadRecord record_;
  std::unordered_map<std::string, SessionReloadState> states_;
  std::vector<ReloadRequest> requests_;
  std::unordered_map<std::string, InstanceSwitch> switches_;
  std::unordered_map<std::string, std::uint64_t> released_;
  std::unordered_map<std::string, std::uint64_t> evicted_;
  std::function<void()> start_worker_;
  bool worker_running_ = false;
};

}  // namespace corvane::acp
