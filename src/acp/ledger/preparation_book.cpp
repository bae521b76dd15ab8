// The preparations section of the pool record.
#include "acp/ledger/preparation_book.h"

namespace corvane::acp {

// Keeps two maps: inputs in flight under a session and input id pair, and at most one preparation
// per session. Each preparation shares its flags with whoever received them from open, so it can
// end without this map being touched. An ended entry therefore stays visible to find and has until
// prune removes it, and presence alone does not mean active. No method here locks; callers
// serialise access.
void PreparationBook::record_input(InputReservation r) {
  // Copies both ids before r is moved from. Recording the same pair again replaces the earlier
  // reservation.
  auto key = std::make_pair(r.session_id, r.input_id);
  inputs_[std::move(key)] = std::move(r);
}

std::optional<InputReservation> PreparationBook::input(const std::string& session, const std::string& input_id) const {
  auto it = inputs_.find({session, input_id});
  if (it == inputs_.end()) return std::nullopt;
  return it->second;
}

bool PreparationBook::has_input_for(const std::string& session) const {
  for (const auto& [key, reservation] : inputs_)
    if (key.first == session) return true;
  return false;
}

const DispatchPreparation* PreparationBook::find(const std::string& session) const {
  auto it = preparations_.find(session);
  return it == preparations_.end() ? nullptr : &it->second;
}

PreparationFlagsPtr PreparationBook::open(const std::string& session, ProjectPath project,
                                          const std::optional<std::string>& endpoint_id, PreparationKind kind) {
  auto flags = std::make_shared<PreparationFlags>(kind);
  DispatchPreparation prep;
  prep.project_path = std::move(project);
  if (endpoint_id) prep.endpoint_ids.insert(*endpoint_id);
  prep.flags = flags;
  // emplace keeps an existing entry, so the session must have none here; otherwise the returned
  // flags would not be the stored ones.
  preparations_.emplace(session, std::move(prep));
  return flags;
}

bool PreparationBook::attach(const std::string& session, const std::optional<std::string>& endpoint_id,
                             const std::optional<std::set<std::string>>& capability_ids) {
  auto it = preparations_.find(session);
  if (it == preparations_.end()) return false;
  if (endpoint_id) it->second.endpoint_ids.insert(*endpoint_id);
  // Endpoints accumulate, but capabilities are replaced: {a, b} followed by {c} leaves {c}, and
  // nullopt leaves the set alone.
  if (capability_ids) it->second.capability_ids = *capability_ids;
  return true;
}

Status PreparationBook::bind_input(const std::string& session, const std::string& input_id) {
  auto it = preparations_.find(session);
  if (it == preparations_.end()) return Error::from_text(kPreparationInvalidated);
  // Binding the same input again succeeds.
  if (it->second.bound_input && *it->second.bound_input != input_id)
    return Error::from_text(kPreparationOwnerMismatchBare);
  it->second.bound_input = input_id;
  return {};
}

std::vector<std::string> PreparationBook::prune() {
  std::vector<std::string> ended;
  if (preparations_.empty()) return ended;
  for (auto it = preparations_.begin(); it != preparations_.end();) {
    if (it->second.flags->active()) {
      ++it;
      continue;
    }
    // The key is copied out before erase destroys it.
    ended.push_back(it->first);
    it = preparations_.erase(it);
  }
  return ended;
}

// Returns true for an active preparation even if it was already invalidated. The entry itself
// stays until its guard ends and prune runs.
bool PreparationBook::invalidate(const std::string& session) {
  auto it = preparations_.find(session);
  if (it == preparations_.end() || !it->second.flags->active()) return false;
  if (it->second.flags->kind() == PreparationKind::model_switch) it->second.flags->cancel_claim();
  it->second.flags->invalidate();
  return true;
}

void PreparationBook::wake_queue_on_end(const std::string& session) {
  if (auto it = preparations_.find(session); it != preparations_.end() && it->second.flags->active())
    it->second.flags->mark_wake_queue();
}

}  // namespace corvane::acp
