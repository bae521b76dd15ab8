// The pool record's preparations: beginning, checking and ending a session's preparation
// against its gate, reload entry and selection.
#include "acp/ledger/pool.h"

namespace corvane::acp {

void AcpConnectionManager::record_input_reservation(InputReservation r) { preparations_.record_input(std::move(r)); }

void AcpConnectionManager::release_input_admission(const std::string& session, const std::string& input_id) {
  preparations_.release_input(session, input_id);
}

std::optional<InputReservation> AcpConnectionManager::input_reservation(const std::string& session,
                                                                        const std::string& input_id) const {
  return preparations_.input(session, input_id);
}

const DispatchPreparation* AcpConnectionManager::preparation(const std::string& session) const {
  return preparations_.find(session);
}

// The session must already be admitted and have no preparation recorded, so callers admit first
// and begin second. The guard carries the reload generation read in the same locked stretch, which
// lets check_preparation notice a later reload request.
Result<PreparationGuard> AcpConnectionManager::begin_preparation(const std::string& session, ProjectPath project,
                                                                 const std::optional<std::string>& endpoint_id,
                                                                 PreparationKind kind) {
  prune_preparations();
  // A model switch goes through the milder check, which lets an admitted session continue after a
  // failed reload; a dispatch is refused there.
  Status gate = kind == PreparationKind::model_switch ? check_reload_admission(session) : check_reload_state(session);
  if (!gate) return std::move(gate).error();
  if (!admissions_.admitted(session) || preparations_.has(session))
    return Error::from_text(kPreparationOwnerMismatch);
  const std::uint64_t generation = reload_generation_for(session);
  auto flags = preparations_.open(session, std::move(project), endpoint_id, kind);
  return PreparationGuard(std::move(flags), notify_, generation);
}

Result<PreparationGuard> AcpConnectionManager::begin_dispatch_preparation(
    const std::string& session, ProjectPath project, const std::optional<std::string>& endpoint_id) {
  std::optional<std::set<std::string>> caps;
  if (const auto* set = runtimes_.capability_set(session)) caps = *set;
  auto guard = begin_preparation(session, std::move(project), endpoint_id, PreparationKind::dispatch);
  if (!guard) return guard;
  // The endpoint was already handed to open, so none is attached here. The capability set is what
  // a reload over one capability is matched against; a session without a set attaches none and is
  // not matched by such a reload.
  if (Status s = attach_preparation_context(session, *guard, std::nullopt, caps); !s) return std::move(s).error();
  return guard;
}

Result<PreparationGuard> AcpConnectionManager::begin_model_switch_preparation(
    const std::string& session, ProjectPath project, const std::optional<std::string>& endpoint_id) {
  std::optional<std::set<std::string>> caps;
  if (const auto* set = runtimes_.capability_set(session)) caps = *set;
  auto guard = begin_preparation(session, std::move(project), endpoint_id, PreparationKind::model_switch);
  if (!guard) return guard;
  if (Status s = attach_preparation_context(session, *guard, std::nullopt, caps); !s) return std::move(s).error();
  return guard;
}

// Checks the guard first, so a caller whose preparation was stopped or replaced cannot write its
// context into the record now in place.
Status AcpConnectionManager::attach_preparation_context(const std::string& session, const PreparationGuard& guard,
                                                        const std::optional<std::string>& endpoint_id,
                                                        const std::optional<std::set<std::string>>& capability_ids) {
  if (Status s = check_preparation(session, guard, nullptr); !s) return s;
  if (!preparations_.attach(session, endpoint_id, capability_ids)) return Error::from_text(kPreparationInvalidated);
  return {};
}

// Called again at later points of a preparation, since a stop or a reload can arrive between two
// holds of the lock. With a null config it covers the gate, the identity of the preparation and
// the generation; a config adds the comparison with the frozen entry.
Status AcpConnectionManager::check_preparation(const std::string& session, const PreparationGuard& guard,
                                               const FrozenConfiguration* config) const {
  if (!guard.flags()) return Error::from_text(kPreparationInvalidated);
  Status gate =
      guard.kind() == PreparationKind::model_switch ? check_reload_admission(session) : check_reload_state(session);
  if (!gate) return gate;
  const DispatchPreparation* prep = preparations_.find(session);
  // The flags are compared by pointer, so a guard from an earlier preparation fails even when the
  // session has a new, active one.
  if (!prep || prep->flags != guard.flags() || !prep->flags->active() || prep->flags->invalidated())
    return Error::from_text(kPreparationInvalidated);
  // A reload request writes a new generation into the session's entry: a guard taken at 4 fails
  // once the entry says 5. Without an entry there is nothing to compare.
  if (const auto* r = reloads_.state(session); r && r->generation != guard.generation())
    return Error::from_text(kPreparationInvalidated);
  if (!config) return {};
  if (!config->entry || config->generation != guard.generation()) return Error::from_text(kPreparationInvalidated);
  const FrozenSessionEntry& e = *config->entry;
  if (normalize_path_key(e.project_dir) != normalize_path_key(prep->project_path.project))
    return Error::from_text(kPreparationInvalidated);
  // Endpoint and model are compared with what the session holds now, so a selection changed after
  // the freeze makes the frozen entry unusable.
  if (session_endpoint(session) != e.endpoint_id) return Error::from_text(kPreparationInvalidated);
  if (session_model(session) != e.model_id) return Error::from_text(kPreparationInvalidated);
  return {};
}

// Reports only a preparation that is still active. One that has ended, or a session with none,
// passes, so an old stop does not block later work.
Status AcpConnectionManager::preparation_invalidated(const std::string& session) const {
  const DispatchPreparation* prep = preparations_.find(session);
  if (prep && prep->flags->active() && prep->flags->invalidated()) return Error::from_text(kPreparationInvalidated);
  return {};
}

Status AcpConnectionManager::bind_input_preparation(const std::string& session, const PreparationGuard& guard,
                                                    const std::string& input_id) {
  if (Status s = check_preparation(session, guard, nullptr); !s) return s;
  if (guard.kind() == PreparationKind::model_switch) return Error::from_text(kModelSwitchTakesNoInput);
  const auto r = input_reservation(session, input_id);
  const auto endpoint = session_endpoint(session);
  // The endpoint matters only for an input that pinned one. A reserved session is refused because
  // its run has already been admitted, and binding belongs before that.
  if (!r || r->closed || (r->endpoint_pinned && endpoint != r->endpoint_id) || r->dispatch_input != input_id ||
      admissions_.reserved(session))
    return Error::from_text(kPreparationOwnerMismatchBare);
  return preparations_.bind_input(session, input_id);
}

// Gives the input only in the stretch between binding and the reservation of its run. The
// reservation is looked up again by the bound id, because it may have been closed or released
// since bind_input_preparation. SwitchPool's begin uses the answer to decide whether a switch
// carries a history binding.
std::optional<InputReservation> AcpConnectionManager::prepared_input(const std::string& session) const {
  if (!admissions_.admitted(session) || admissions_.reserved(session) || admissions_.startup_reserved(session))
    return std::nullopt;
  const auto* prep = preparation(session);
  if (!prep || !prep->flags->active() || prep->flags->invalidated() || !prep->bound_input) return std::nullopt;
  auto r = input_reservation(session, *prep->bound_input);
  if (!r || r->closed || r->session_id != session || r->input_id != *prep->bound_input ||
      r->dispatch_input != *prep->bound_input)
    return std::nullopt;
  return r;
}

// An admission held for startup does not count by itself, but an input recorded for the session
// still does.
bool AcpConnectionManager::has_pending_input_registration(const std::string& session) const {
  if (admissions_.admitted(session) && !admissions_.startup_reserved(session)) return true;
  return preparations_.has_input_for(session);
}

bool AcpConnectionManager::cancel_input_preparation(const std::string& session, const std::string& input_id) {
  if (!admissions_.admitted(session) || admissions_.startup_reserved(session)) return false;
  // Once a run holds the session the input is past its preparation and cannot be cancelled this
  // way. A compaction's key does not stand in the way: the prefix followed by "op7" goes on to the
  // next test, while a key such as "run-3" returns false.
  if (auto key = admissions_.reservation(session);
      key && std::string_view(*key).substr(0, kCompactionKeyPrefix.size()) != kCompactionKeyPrefix)
    return false;
  const DispatchPreparation* prep = preparations_.find(session);
  // An unbound preparation compares unequal to any input id, so it is not cancelled by mistake.
  if (!prep || !prep->flags->active() || prep->bound_input != input_id) return false;
  preparations_.invalidate(session);
  signal_gate();
  return true;
}

bool AcpConnectionManager::cancel_model_switch_preparation(const std::string& session) {
  if (!admissions_.admitted(session) || admissions_.reserved(session)) return false;
  const DispatchPreparation* prep = preparations_.find(session);
  if (!prep || !prep->flags->active() || prep->flags->kind() != PreparationKind::model_switch || prep->bound_input)
    return false;
  // The switch claims the same flags through the token from model_selection_token. If it claimed
  // first, this returns false and the preparation stays valid; otherwise the invalidation below
  // makes every later check of the guard fail.
  if (prep->flags->cancel_claim() == PreparationFlags::claimed) return false;
  prep->flags->invalidate();
  signal_gate();
  return true;
}

}  // namespace corvane::acp
