// Runtime reload requests, per-session reload state and the admissions that depend on it.
#include "acp/ledger/reload_state.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "acp/ledger/pool.h"
#include "core/event_sink.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/endpoints/context_capacity.h"

namespace corvane::acp {

std::string_view phase_name(SessionReloadPhase phase) {
  switch (phase) {
    case SessionReloadPhase::waiting_for_turn:
      return "waitingForTurn";
    case SessionReloadPhase::pending:
      return "pending";
    case SessionReloadPhase::switching:
      return "switching";
    case SessionReloadPhase::failed:
      return "failed";
    case SessionReloadPhase::ready:
      break;
  }
  return "ready";
}

void emit_runtime_reload(EventSink* events, const std::string& session_id, const SessionReloadState& state) {
  if (!events) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["sessionId"] = session_id;
  payload["state"] = nlohmann::json::parse(reload_status_json(state).dump());
  events->emit(kRuntimeReloadEvent, payload);
}

nlohmann::ordered_json reload_status_json(const SessionReloadState& state) {
  nlohmann::ordered_json out;
  out["generation"] = state.generation;
  out["status"] = std::string(phase_name(state.status));
  out["error"] = state.error ? nlohmann::ordered_json(*state.error) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string_view ReloadScope::trace_name() const {
  switch (value.index()) {
    case 0:
      return "all";
    case 1:
      return "project";
    case 2:
      return "endpoint";
    case 3:
      return "session";
    default:
      return "capability";
  }
}

std::optional<std::string> ReloadScope::resource_id() const {
  if (const auto* e = std::get_if<Endpoint>(&value)) return e->endpoint_id;
  if (const auto* s = std::get_if<Session>(&value)) return s->session_id;
  if (const auto* c = std::get_if<Capability>(&value)) return c->capability_id;
  return std::nullopt;
}

// ---- the pool's side ---------------------------------------------------------------------------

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

bool AcpConnectionManager::session_in_reload_scope(const ReloadScope& scope, const std::string& session) const {
  if (const auto* prep = preparation(session); prep && preparation_matches(*prep, scope, session)) return true;
  if (std::holds_alternative<ReloadScope::All>(scope.value)) return true;
  if (const auto* p = std::get_if<ReloadScope::Project>(&scope.value)) {
    auto own = project_paths_.find(session);
    return own != project_paths_.end() && normalize_path_key(own->second.project) == normalize_path_key(p->path.project);
  }
  if (const auto* e = std::get_if<ReloadScope::Endpoint>(&scope.value)) return session_endpoint(session) == e->endpoint_id;
  if (const auto* s = std::get_if<ReloadScope::Session>(&scope.value)) return s->session_id == session;
  const auto& c = std::get<ReloadScope::Capability>(scope.value);
  auto caps = capability_sets_.find(session);
  return caps != capability_sets_.end() && caps->second.count(c.capability_id) != 0;
}

bool AcpConnectionManager::is_session_busy(const std::string& session) const {
  if (startup_recovery_pending) return true;
  if (has_session(session)) return true;
  if (admitted_.count(session) && !startup_reserved_.count(session)) return true;
  if (const auto* h = session_entry(session)) return h->turn();
  return false;
}

bool AcpConnectionManager::is_release_pending(const std::string& session) const {
  auto evicted = evicted_.find(session);
  if (evicted == evicted_.end() || connections_.count(session) || switches_.count(session)) return false;
  auto reload = session_reloads_.find(session);
  if (reload == session_reloads_.end() || reload->second.status != SessionReloadPhase::switching) return false;
  auto released = released_.find(session);
  return released != released_.end() && released->second == evicted->second;
}

std::uint64_t AcpConnectionManager::request_runtime_reload(ReloadScope scope, std::string_view source,
                                                           CallerLocation caller) {
  if (reload_.desired_generation != std::numeric_limits<std::uint64_t>::max()) ++reload_.desired_generation;
  const std::uint64_t g = reload_.desired_generation;
  if (reload_.status != GlobalReloadStatus::reloading) reload_.status = GlobalReloadStatus::pending;
  reload_.last_error.reset();

  prune_preparations();
  for (auto& [session, prep] : preparations_) {
    if (!preparation_matches(prep, scope, session)) continue;
    if (prep.flags->kind() == PreparationKind::model_switch) prep.flags->cancel_claim();
    prep.flags->invalidate();
  }

  std::unordered_set<std::string> candidates;
  for (const auto& [session, _] : connections_) candidates.insert(session);
  for (const auto& [session, _] : session_reloads_) candidates.insert(session);
  for (const auto& r : pending_requests_) candidates.insert(r.session_id);
  if (const auto* s = std::get_if<ReloadScope::Session>(&scope.value)) candidates.insert(s->session_id);

  std::uint64_t affected = 0;
  for (const auto& session : candidates) {
    if (is_release_pending(session) || !session_in_reload_scope(scope, session)) continue;
    SessionReloadPhase phase = is_session_busy(session) ? SessionReloadPhase::waiting_for_turn : SessionReloadPhase::pending;
    if (auto sw = switches_.find(session); sw != switches_.end() && sw->second.in_flight)
      phase = SessionReloadPhase::switching;
    SessionReloadState state;
    state.status = phase;
    state.generation = g;
    session_reloads_[session] = std::move(state);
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

bool AcpConnectionManager::request_extension_reload() {
  bool rearmed = false;
  for (auto& [_, state] : session_reloads_) {
    if (state.status != SessionReloadPhase::failed) continue;
    state.status = SessionReloadPhase::pending;
    state.error.reset();
    rearmed = true;
  }
  if (!rearmed) {
    if ((reload_.status != GlobalReloadStatus::failed && reload_.status != GlobalReloadStatus::degraded) ||
        reload_.applied_generation == reload_.desired_generation)
      return false;
    reload_.reload_required = true;
    reload_.status = GlobalReloadStatus::pending;
    reload_.last_error.reset();
  }
  signal_gate();
  ensure_reload_worker();
  return true;
}

RuntimeReloadStatus AcpConnectionManager::runtime_reload_summary() const {
  RuntimeReloadStatus out;
  out.desired_generation = reload_.desired_generation;
  auto any = [&](std::initializer_list<SessionReloadPhase> phases) {
    return std::any_of(session_reloads_.begin(), session_reloads_.end(), [&](const auto& e) {
      return std::find(phases.begin(), phases.end(), e.second.status) != phases.end();
    });
  };
  if (any({SessionReloadPhase::switching}))
    out.status = GlobalReloadStatus::reloading;
  else if (any({SessionReloadPhase::waiting_for_turn, SessionReloadPhase::pending}))
    out.status = GlobalReloadStatus::pending;
  else if (any({SessionReloadPhase::failed}))
    out.status = GlobalReloadStatus::degraded;
  else
    out.status = GlobalReloadStatus::applied;
  out.applied_generation =
      out.status == GlobalReloadStatus::applied ? reload_.desired_generation : reload_.applied_generation;
  for (const auto& [_, state] : session_reloads_) {
    if (!state.error) continue;
    out.last_error = *state.error;
    break;
  }
  return out;
}

std::optional<std::int64_t> storable_generation(std::uint64_t generation) {
  if (generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(generation);
}

Status AcpConnectionManager::retry_runtime_reload(const std::string& session) {
  if (switches_.count(session)) return {};
  if (is_release_pending(session)) return {};
  auto it = session_reloads_.find(session);
  if (it == session_reloads_.end()) return Error::from_text(kReloadNotRequired);
  it->second.status = SessionReloadPhase::pending;
  it->second.error.reset();
  signal_gate();
  ensure_reload_worker();
  return {};
}

SessionReloadState AcpConnectionManager::runtime_reload_status(const std::string& session) const {
  if (auto it = session_reloads_.find(session); it != session_reloads_.end()) return it->second;
  SessionReloadState out;
  const auto* h = session_entry(session);
  out.generation = h ? h->generation : reload_.desired_generation;
  return out;
}

Status AcpConnectionManager::check_reload_admission(const std::string& session) const {
  if (Status s = preparation_invalidated(session); !s) return s;
  const SessionReloadState status = runtime_reload_status(session);
  if (status.status == SessionReloadPhase::failed && admitted_.count(session) && !run_reservations_.count(session) &&
      !switches_.count(session))
    return {};
  return check_reload_state(session);
}

Status AcpConnectionManager::check_model_switch_admission(const std::string& session) {
  if (Status s = check_pending_input(session); !s) return s;
  if (switches_.count(session)) return Error::from_text(kSwitchInFlight);
  if (runtime_reload_status(session).status != SessionReloadPhase::failed) {
    if (Status s = check_reload_state(session); !s) return s;
  }
  admitted_.insert(session);
  return {};
}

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

Result<std::string> AcpConnectionManager::resolve_session_selection(const std::string& session,
                                                                    const SelectionInputs& in) {
  if (Status s = check_reload_state(session); !s) return std::move(s).error();
  auto find = [&](const std::string& id) {
    return std::find_if(in.endpoints.begin(), in.endpoints.end(),
                        [&](const services::ApiEndpoint& e) { return e.id == id; });
  };
  if (auto bound = session_endpoint(session)) {
    if (find(*bound) == in.endpoints.end()) return Error::from_text(services::endpoints::kBoundEndpointGone);
    return *bound;
  }
  if (in.stored_endpoint_id) {
    auto e = find(*in.stored_endpoint_id);
    if (e == in.endpoints.end()) return Error::from_text(services::endpoints::kBoundEndpointGone);
    if (in.stored_model_id && std::any_of(e->models.begin(), e->models.end(), [&](const services::ApiModel& m) {
          return m.id == *in.stored_model_id && m.is_active;
        }))
      set_session_model(session, *in.stored_model_id);
    set_session_endpoint(session, *in.stored_endpoint_id);
    return *in.stored_endpoint_id;
  }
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
  set_session_endpoint(session, chosen);
  return chosen;
}

void AcpConnectionManager::end_reload_round(bool release_worker) {
  if (reload_.applied_generation == reload_.desired_generation) {
    reload_.reload_required = false;
    reload_.status = GlobalReloadStatus::applied;
  } else {
    reload_.in_progress_generation = reload_.desired_generation;
    reload_.status = GlobalReloadStatus::reloading;
    reload_.reload_required = true;
    const bool any_failed = std::any_of(session_reloads_.begin(), session_reloads_.end(), [](const auto& e) {
      return e.second.status == SessionReloadPhase::failed;
    });
    if (any_failed) {
      reload_.status = GlobalReloadStatus::degraded;
      reload_.last_error = std::string(kDegradedReload);
    } else {
      reload_.applied_generation = reload_.desired_generation;
      reload_.status = GlobalReloadStatus::applied;
      reload_.reload_required = false;
      reload_.last_error.reset();
    }
  }
  reload_.in_progress_generation.reset();
  if (release_worker) reload_worker_running_ = false;
}

}  // namespace corvane::acp
