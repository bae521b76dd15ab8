// The reload book of the pool record.
#include "acp/ledger/reload_book.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace corvane::acp {

std::uint64_t ReloadBook::next_generation() {
  // Stops at the top instead of wrapping: a wrap to 0 would make the newest request look older
  // than applied_generation. Once there, further requests return the same number.
  if (record_.desired_generation != std::numeric_limits<std::uint64_t>::max()) ++record_.desired_generation;
  if (record_.status != GlobalReloadStatus::reloading) record_.status = GlobalReloadStatus::pending;
  record_.last_error.reset();
  return record_.desired_generation;
}

bool ReloadBook::rearm_failed() {
  bool rearmed = false;
  for (auto& [_, state] : states_) {
    if (state.status != SessionReloadPhase::failed) continue;
    // Only the phase and the error change; the entry keeps the generation it was recorded with.
    state.status = SessionReloadPhase::pending;
    state.error.reset();
    rearmed = true;
  }
  // A re-armed entry is enough, since summary() reads pending from it, so the global record stays
  // untouched.
  if (rearmed) return true;
  // Reached only when no entry is failed. Degraded with applied 3 and desired 4 goes on to re-arm
  // the round; with both at 4 nothing is left to apply and the answer is false.
  if ((record_.status != GlobalReloadStatus::failed && record_.status != GlobalReloadStatus::degraded) ||
      record_.applied_generation == record_.desired_generation)
    return false;
  record_.reload_required = true;
  record_.status = GlobalReloadStatus::pending;
  record_.last_error.reset();
  return true;
}

RuntimeReloadStatus ReloadBook::summary() const {
  RuntimeReloadStatus out;
  out.desired_generation = record_.desired_generation;
  auto any = [&](std::initializer_list<SessionReloadPhase> phases) {
    return std::any_of(states_.begin(), states_.end(), [&](const auto& e) {
      return std::find(phases.begin(), phases.end(), e.second.status) != phases.end();
    });
  };
  // The order of the tests is the precedence: one session switching and another failed gives
  // reloading, and degraded shows only once nothing is switching, waiting or pending. With no
  // entries every test fails and the result is applied.
  if (any({SessionReloadPhase::switching}))
    out.status = GlobalReloadStatus::reloading;
  else if (any({SessionReloadPhase::waiting_for_turn, SessionReloadPhase::pending}))
    out.status = GlobalReloadStatus::pending;
  else if (any({SessionReloadPhase::failed}))
    out.status = GlobalReloadStatus::degraded;
  else
    out.status = GlobalReloadStatus::applied;
  // Reports the desired generation as soon as the entries are settled, even before end_round() has
  // moved the record. With desired 5 and applied 4, all entries ready gives 5, one pending entry
  // gives 4.
  out.applied_generation =
      out.status == GlobalReloadStatus::applied ? record_.desired_generation : record_.applied_generation;
  // Takes the first error met, whatever the phase of its entry. The map is unordered, so with
  // several errors which one is shown is not fixed. The record's own last_error is not consulted.
  for (const auto& [_, state] : states_) {
    if (!state.error) continue;
    out.last_error = *state.error;
    break;
  }
  return out;
}

void ReloadBook::end_round() {
  if (record_.applied_generation == record_.desired_generation) {
    record_.reload_required = false;
    record_.status = GlobalReloadStatus::applied;
  } else {
    record_.in_progress_generation = record_.desired_generation;
    record_.status = GlobalReloadStatus::reloading;
    // Stays true only when an entry failed; the other branch clears it again.
    record_.reload_required = true;
    const bool any_failed = std::any_of(states_.begin(), states_.end(), [](const auto& e) {
      return e.second.status == SessionReloadPhase::failed;
    });
    if (any_failed) {
      // applied_generation is left behind on purpose of the retry rule: the gap to
      // desired_generation is what lets rearm_failed() re-arm the round when no failed entry is
      // left.
      record_.status = GlobalReloadStatus::degraded;
      record_.last_error = std::string(kDegradedReload);
    } else {
      record_.applied_generation = record_.desired_generation;
      record_.status = GlobalReloadStatus::applied;
      record_.reload_required = false;
      record_.last_error.reset();
    }
  }
  record_.in_progress_generation.reset();
}

// The pointer leads into the map and holds until this session's entry is erased; adding other
// sessions does not move it.
const SessionReloadState* ReloadBook::state(const std::string& session) const {
  auto it = states_.find(session);
  return it == states_.end() ? nullptr : &it->second;
}

bool ReloadBook::any_owed() const {
  return std::any_of(states_.begin(), states_.end(), [](const auto& e) {
    return e.second.status == SessionReloadPhase::pending || e.second.status == SessionReloadPhase::waiting_for_turn;
  });
}

// Never creates an entry, unlike set_state(), and leaves the generation alone. Passing no error
// clears the earlier one.
bool ReloadBook::update(const std::string& session, SessionReloadPhase phase, std::optional<std::string> error) {
  auto it = states_.find(session);
  if (it == states_.end()) return false;
  it->second.status = phase;
  it->second.error = std::move(error);
  return true;
}

// The pointer leads into a vector, so any later replace_request() or drop_requests() can leave it
// dangling; use it before changing the requests.
const ReloadRequest* ReloadBook::request(const std::string& session) const {
  auto it = std::find_if(requests_.begin(), requests_.end(),
                         [&](const ReloadRequest& r) { return r.session_id == session; });
  return it == requests_.end() ? nullptr : &*it;
}

// `session` must not refer to a session_id held inside requests_, because remove_if moves elements
// while the comparison still reads it.
void ReloadBook::drop_requests(const std::string& session) {
  requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                 [&](const ReloadRequest& r) { return r.session_id == session; }),
                  requests_.end());
}

// Taken by value, so a request built from one already in the book survives the drop that comes
// first. The new request goes to the end of the vector.
void ReloadBook::replace_request(ReloadRequest request) {
  drop_requests(request.session_id);
  requests_.push_back(std::move(request));
}

void ReloadBook::refresh_selection(const std::string& session, const std::optional<std::string>& endpoint_id,
                                   const std::optional<std::string>& model_id) {
  for (auto& r : requests_) {
    if (r.session_id != session) continue;
    r.endpoint_id = endpoint_id;
    r.model_id = model_id;
  }
}

// An empty result means there was no request to merge into, which is different from a returned
// Status. Only the first request is merged, while history_unknown() looks at all of the session's
// requests.
std::optional<Status> ReloadBook::merge_history(const std::string& session, const HistoryIdentity& history) {
  auto first = std::find_if(requests_.begin(), requests_.end(),
                            [&](const ReloadRequest& r) { return r.session_id == session; });
  if (first == requests_.end()) return std::nullopt;
  return merge_history_identity(first->history, history);
}

bool ReloadBook::history_unknown(const std::string& session) const {
  return std::any_of(requests_.begin(), requests_.end(), [&](const ReloadRequest& r) {
    return r.session_id == session && r.history.kind == HistoryIdentity::Kind::unknown;
  });
}

const InstanceSwitch* ReloadBook::switch_of(const std::string& session) const {
  auto it = switches_.find(session);
  return it == switches_.end() ? nullptr : &it->second;
}

// The entry stays in the map, so switching() remains true and end_switch() can still take it out
// by number, then with in_flight false.
void ReloadBook::cut_off_switch(const std::string& session) {
  if (auto sw = switches_.find(session); sw != switches_.end()) sw->second.in_flight = false;
}

std::optional<InstanceSwitch> ReloadBook::end_switch(const std::string& session, std::uint64_t switch_number) {
  auto sw = switches_.find(session);
  // The number guards against a late finish: if switch 7 ends after begin_switch() recorded 8 for
  // the same session, 8 stays in place and the caller gets none.
  if (sw == switches_.end() || sw->second.switch_number != switch_number) return std::nullopt;
  InstanceSwitch out = sw->second;
  switches_.erase(sw);
  return out;
}

std::optional<std::uint64_t> ReloadBook::released(const std::string& session) const {
  auto it = released_.find(session);
  if (it == released_.end()) return std::nullopt;
  return it->second;
}

void ReloadBook::drop_released(const std::string& session, std::uint64_t number) {
  // With 12 recorded, a late drop of 11 changes nothing.
  if (auto it = released_.find(session); it != released_.end() && it->second == number) released_.erase(it);
}

std::optional<std::uint64_t> ReloadBook::evicted(const std::string& session) const {
  auto it = evicted_.find(session);
  if (it == evicted_.end()) return std::nullopt;
  return it->second;
}

bool ReloadBook::release_pending(const std::string& session, bool has_runtime) const {
  auto evicted = evicted_.find(session);
  if (evicted == evicted_.end() || has_runtime || switches_.count(session)) return false;
  auto reload = states_.find(session);
  if (reload == states_.end() || reload->second.status != SessionReloadPhase::switching) return false;
  auto released = released_.find(session);
  // Both numbers must name the same runtime: evicted 5 with released 5 is still pending, evicted 5
  // with released 6 is not.
  return released != released_.end() && released->second == evicted->second;
}

void ReloadBook::ensure_worker() {
  if (worker_running_) return;
  // Set before the starter runs, so a nested call returns at once and a worker_ended() made during
  // the start is not overwritten.
  worker_running_ = true;
  if (start_worker_) start_worker_();
}

}  // namespace corvane::acp
