// The pool record's reloads: requests over a scope, the per-session reload state and the
// admissions that depend on it, and the selection a session's next runtime starts from.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "acp/ledger/pool.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/endpoints/context_capacity.h"

namespace corvane::acp {

// Matches against what the preparation is about to use, not what the runtime was started with. An
// inactive preparation matches no scope, and one without an attached capability set matches no
// capability. The closing std::get relies on Capability being the last alternative left: a new
// kind of scope needs its own branch, or it throws here and in session_in_reload_scope.
bool AcpConnectionManager::preparation_matches(const DispatchPreparation& prep, const ReloadScope& scope,
                                               const std::string& session) const {
  if (!prep.flags->active()) return false;
  if (std::holds_alternative<ReloadScope::All>(scope.value)) return true;
  if (const auto* p = std::get_if<ReloadScope::Project>(&scope.value))
    return normalize_path_key(prep.project_path.project) == normalize_path_key(p->path.project);
  if (const auto* e = std::get_if<ReloadScope::Endpoint>(&scope.value)) return prep.endpoint_ids.count(e->endpoint_id) != 0;
  if (const auto* s = std::get_if<ReloadScope::Session>(&scope.value)) return s->session_id == session;
  const auto& c = std::get<ReloadScope::Capability>(scope.value);
  return prep.capability_ids && prep.capability_ids->count(c.capability_id) != 0;
}

// The preparation is asked first because its project or endpoint can differ from that of the
// running process. If it does not match, the session's present runtime and selection decide.
bool AcpConnectionManager::session_in_reload_scope(const ReloadScope& scope, const std::string& session) const {
  if (const auto* prep = preparation(session); prep && preparation_matches(*prep, scope, session)) return true;
  if (std::holds_alternative<ReloadScope::All>(scope.value)) return true;
  if (const auto* p = std::get_if<ReloadScope::Project>(&scope.value)) {
    auto own = runtimes_.project_path(session);
    return own && normalize_path_key(own->project) == normalize_path_key(p->path.project);
  }
  if (const auto* e = std::get_if<ReloadScope::Endpoint>(&scope.value)) return session_endpoint(session) == e->endpoint_id;
  if (const auto* s = std::get_if<ReloadScope::Session>(&scope.value)) return s->session_id == session;
  const auto& c = std::get<ReloadScope::Capability>(scope.value);
  const auto* caps = runtimes_.capability_set(session);
  return caps && caps->count(c.capability_id) != 0;
}

// Decides between waiting_for_turn and pending in request_runtime_reload. An admission held only
// for startup does not make the session busy; it then depends on whether the runtime is in a turn.
bool AcpConnectionManager::is_session_busy(const std::string& session) const {
  if (startup_recovery_pending) return true;
  if (has_session(session)) return true;
  if (admissions_.admitted(session) && !admissions_.startup_reserved(session)) return true;
  if (const auto* h = session_entry(session)) return h->turn();
  return false;
}

bool AcpConnectionManager::is_busy() const {
  if (startup_recovery_pending || admissions_.any_reserved()) return true;
  for (const auto& session : connected_sessions())
    if (const auto* h = session_entry(session); h && h->turn()) return true;
  return false;
}

bool AcpConnectionManager::is_release_pending(const std::string& session) const {
  return reloads_.release_pending(session, runtimes_.has(session));
}

// Records the reload and wakes the gate's waiters, but starts no worker;
// request_reload_for_mutation adds that step. Preparations are invalidated before the entries are
// written, so work prepared under the old configuration is stopped as well as running sessions
// being marked.
std::uint64_t AcpConnectionManager::request_runtime_reload(ReloadScope scope, std::string_view source,
                                                           CallerLocation caller) {
  // Taken before any session is matched, so the generation rises even when the request affects
  // none.
  const std::uint64_t g = reloads_.next_generation();

  prune_preparations();
  for (const auto& [session, prep] : preparations_.all()) {
    if (!preparation_matches(prep, scope, session)) continue;
    // The answer is not looked at: a reload invalidates the preparation whether or not the switch
    // had already claimed it.
    if (prep.flags->kind() == PreparationKind::model_switch) prep.flags->cancel_claim();
    prep.flags->invalidate();
  }

  // A session may be known by its runtime, its reload entry or its request alone, so all three are
  // gathered; the set keeps one found in several from being counted twice. Collecting first also
  // matters because set_state below changes the entries being walked. A session named by the scope
  // is added even if none of them knows it.
  std::unordered_set<std::string> candidates;
  for (const auto& [session, _] : runtimes_.runtimes()) candidates.insert(session);
  for (const auto& [session, _] : reloads_.states()) candidates.insert(session);
  for (const auto& r : reloads_.requests()) candidates.insert(r.session_id);
  if (const auto* s = std::get_if<ReloadScope::Session>(&scope.value)) candidates.insert(s->session_id);

  std::uint64_t affected = 0;
  for (const auto& session : candidates) {
    // A session still releasing its old process keeps the entry it has and is not counted as
    // affected.
    if (is_release_pending(session) || !session_in_reload_scope(scope, session)) continue;
    // An idle session becomes pending and a busy one waiting_for_turn. A switch already in flight
    // overrides both, so that a new request does not make the session look as if its switch had
    // not begun.
    SessionReloadPhase phase = is_session_busy(session) ? SessionReloadPhase::waiting_for_turn : SessionReloadPhase::pending;
    if (const auto* sw = reloads_.switch_of(session); sw && sw->in_flight) phase = SessionReloadPhase::switching;
    // A fresh state replaces the whole entry, so an earlier failure disappears along with its old
    // generation.
    SessionReloadState state;
    state.status = phase;
    state.generation = g;
    reloads_.set_state(session, std::move(state));
    ++affected;
  }

  nlohmann::json fields;
  fields["source"] = std::string(source);
  fields["scope"] = std::string(scope.trace_name());
  fields["caller"] = caller.file;
  fields["line"] = caller.line;
  fields["generation"] = g;
  fields["affected_sessions"] = affected;
  const auto resource = scope.resource_id();
  fields["resource_id"] = resource ? nlohmann::json(*resource) : nlohmann::json(nullptr);
  services::record_connection_diagnostic("reload_requested", fields);

  signal_gate();
  return g;
}

std::uint64_t AcpConnectionManager::request_reload_for_mutation(CallerLocation caller) {
  const std::uint64_t g = request_runtime_reload(ReloadScope::all(), kSourceRuntimeMutation, caller);
  ensure_reload_worker();
  return g;
}

// Returns false, with no signal and no worker, when there was no failed entry to arm again.
bool AcpConnectionManager::request_extension_reload() {
  if (!reloads_.rearm_failed()) return false;
  signal_gate();
  ensure_reload_worker();
  return true;
}

RuntimeReloadStatus AcpConnectionManager::runtime_reload_summary() const { return reloads_.summary(); }


// A switch under way or a pending release counts as success and changes nothing, since the session
// is already on its way to a new runtime. Otherwise an entry must exist to be set back to pending;
// without one the caller gets kReloadNotRequired.
Status AcpConnectionManager::retry_runtime_reload(const std::string& session) {
  if (reloads_.switching(session)) return {};
  if (is_release_pending(session)) return {};
  if (!reloads_.update(session, SessionReloadPhase::pending, std::nullopt)) return Error::from_text(kReloadNotRequired);
  signal_gate();
  ensure_reload_worker();
  return {};
}

// Without an entry the answer is a default state carrying a generation: that of the session's
// runtime if it has one, otherwise the generation the record wants. A caller therefore cannot tell
// from it whether an entry exists; has_state does that.
SessionReloadState AcpConnectionManager::runtime_reload_status(const std::string& session) const {
  if (const auto* state = reloads_.state(session)) return *state;
  SessionReloadState out;
  const auto* h = session_entry(session);
  out.generation = h ? h->generation : reloads_.record().desired_generation;
  return out;
}

// Lets a session with a failed reload continue if it is admitted, has no reservation and is not
// switching; this is how a model switch can proceed after a failure. In every other case
// check_reload_state decides, so the same failed session is refused once a run reserves it.
Status AcpConnectionManager::check_reload_admission(const std::string& session) const {
  if (Status s = preparation_invalidated(session); !s) return s;
  const SessionReloadState status = runtime_reload_status(session);
  if (status.status == SessionReloadPhase::failed && admissions_.admitted(session) && !admissions_.reserved(session) &&
      !reloads_.switching(session))
    return {};
  return check_reload_state(session);
}

// The pending input test comes first, so a session that is already admitted is refused whatever
// its reload phase. A failed phase skips check_reload_state, but a running switch is still refused
// by its own test.
Status AcpConnectionManager::check_model_switch_admission(const std::string& session) {
  if (Status s = check_pending_input(session); !s) return s;
  if (reloads_.switching(session)) return Error::from_text(kSwitchInFlight);
  if (runtime_reload_status(session).status != SessionReloadPhase::failed) {
    if (Status s = check_reload_state(session); !s) return s;
  }
  admissions_.admit(session);
  return {};
}

// Uses only the database connection and no field of the record. Everything
// resolve_session_selection needs is read here, so that function can decide without a query of its
// own.
Result<AcpConnectionManager::SelectionInputs> AcpConnectionManager::read_selection_inputs(
    services::db::Connection& c, const std::string& session) {
  SelectionInputs in;
  auto row = services::endpoints::read_session_selection(c, session);
  if (!row) return std::move(row).error();
  // A session without both columns has no stored selection.
  if (row->first && row->second) {
    in.stored_endpoint_id = row->first;
    in.stored_model_id = row->second;
  }
  auto all = services::db::query_api_endpoints(c);
  if (!all) return std::move(all).error();
  in.endpoints = std::move(*all);
  auto def = services::db::query_setting(c, "defaultModel");
  if (!def) return std::move(def).error();
  in.default_model = std::move(*def);
  return in;
}

// Looks in a fixed order: the endpoint bound in the pool, the stored one, the first that lists the
// default model, then the first of all. With endpoints A (model m1) and B (model m2), a default of
// m2 gives B and a default of m9 gives A. Except for one already bound, the result is written back
// to the session, so the next call returns it from the first step.
Result<std::string> AcpConnectionManager::resolve_session_selection(const std::string& session,
                                                                    const SelectionInputs& in) {
  if (Status s = check_reload_state(session); !s) return std::move(s).error();
  auto find = [&](const std::string& id) {
    return std::find_if(in.endpoints.begin(), in.endpoints.end(),
                        [&](const services::ApiEndpoint& e) { return e.id == id; });
  };
  if (auto bound = session_endpoint(session)) {
    // A bound endpoint that no longer exists is an error and does not fall through to another,
    // which would move the session to a different endpoint unnoticed.
    if (find(*bound) == in.endpoints.end()) return Error::from_text(services::endpoints::kBoundEndpointGone);
    return *bound;
  }
  if (in.stored_endpoint_id) {
    auto e = find(*in.stored_endpoint_id);
    if (e == in.endpoints.end()) return Error::from_text(services::endpoints::kBoundEndpointGone);
    // The stored model is taken over only while the endpoint lists it as active. Otherwise the
    // endpoint is still bound and the model is left as it was.
    if (in.stored_model_id && std::any_of(e->models.begin(), e->models.end(), [&](const services::ApiModel& m) {
          return m.id == *in.stored_model_id && m.is_active;
        }))
      set_session_model(session, *in.stored_model_id);
    set_session_endpoint(session, *in.stored_endpoint_id);
    return *in.stored_endpoint_id;
  }
  // Has to stand before front(), which is undefined on an empty list.
  if (in.endpoints.empty()) return Error::from_text(services::endpoints::kNoEndpoint);
  std::string chosen = in.endpoints.front().id;
  if (in.default_model && !in.default_model->empty()) {
    // The first endpoint listing the default model, active or not.
    for (const auto& e : in.endpoints)
      if (std::any_of(e.models.begin(), e.models.end(),
                      [&](const services::ApiModel& m) { return m.id == *in.default_model; })) {
        chosen = e.id;
        break;
      }
  }
  // Only the endpoint is bound here; the default model served to find it and is not set as the
  // session's model.
  set_session_endpoint(session, chosen);
  return chosen;
}

// Ending the round and giving up the worker are separate steps, so a worker that goes on with
// another round can end this one without being recorded as finished.
void AcpConnectionManager::end_reload_round(bool release_worker) {
  reloads_.end_round();
  if (release_worker) reloads_.worker_ended();
}

}  // namespace corvane::acp
