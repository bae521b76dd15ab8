#include "acp/ledger/pool.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "acp/worker/commands.h"
#include "core/logging.h"

namespace corvane::acp {
namespace {

constexpr std::uint64_t kDefaultPoolSize = 5;

// An optional "+", then digits only, within 64 bits; 0 and anything else is none.
std::optional<std::uint64_t> parse_count(const char* raw) {
  if (!raw) return std::nullopt;
  std::string_view s(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<std::string> opt_text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool opt_bool(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::string claim_key(const std::string& operation_id) {
  return std::string(kCompactionKeyPrefix) + operation_id;
}

}  // namespace

AcpPoolConfig AcpPoolConfig::from_values(const char* max_pool_size) {
  AcpPoolConfig c;
  c.max_pool_size = parse_count(max_pool_size).value_or(kDefaultPoolSize);
  return c;
}

AcpPoolConfig AcpPoolConfig::from_env() { return from_values(std::getenv("CORVANE_ACP_MAX_POOL_SIZE")); }

Task<Status> RuntimeControl::send_prompt(std::string, std::optional<nlohmann::json>,
                                         std::optional<services::run_store::RunEventContext>,
                                         std::optional<std::string>) {
  co_return Error::plain("this runtime takes no prompts");
}

std::optional<std::string> RuntimeControl::check_steering() const { return std::string(worker::kSteerUnsupported); }

Task<Status> RuntimeControl::send_steer(std::string, std::string) {
  co_return Error::from_text(worker::kSteerUnsupported);
}

Task<Status> RuntimeControl::start_native_compaction(std::string, std::string) {
  co_return Error::from_text(worker::kCompactionUnsupported);
}

bool AcpRuntimeHandle::is_ready() const {
  if (kind == Kind::mock) return true;
  return ready && ready->borrow().value;
}

bool AcpRuntimeHandle::native_compaction_supported() const {
  if (kind == Kind::mock) return false;
  return is_ready() && native_compaction && native_compaction->load();
}

bool AcpRuntimeHandle::accepts_control() const {
  if (kind == Kind::mock) return true;
  return control && control->accepts_commands();
}

namespace {

// Holds the command side for as long as the inspection runs, so the worker's channel the
// request goes through outlives it even when the pool lets go of the runtime meanwhile.
Task<Result<services::endpoints::NativeContextFacts>> inspect_through(std::shared_ptr<RuntimeControl> control,
                                                                      std::shared_ptr<const Timeouts> timeouts) {
  static const Timeouts kDefaults;
  co_return co_await services::endpoints::request_native_facts(control ? control->context_channel() : nullptr,
                                                               timeouts ? *timeouts : kDefaults);
}

}  // namespace

Task<Result<services::endpoints::NativeContextFacts>> AcpRuntimeHandle::inspect_context(
    std::shared_ptr<const Timeouts> timeouts) const {
  // Only a running agent has native facts to tell; anything else has no budget to measure.
  const bool running = kind == Kind::live && is_alive() && control && control->accepts_commands();
  return inspect_through(running ? control : nullptr, std::move(timeouts));
}

TransitionMaintenance TransitionMaintenance::from_json(const nlohmann::json& r) {
  TransitionMaintenance m;
  if (!r.is_object()) return m;
  m.operation_id = opt_text(r, "operationId").value_or("");
  m.session_id = opt_text(r, "sessionId").value_or("");
  m.instance_id = opt_text(r, "instanceId");
  m.closed = opt_bool(r, "closed");
  m.recovery_pending = opt_bool(r, "recoveryPending");
  auto t = r.find("contextTransition");
  if (t == r.end() || !t->is_object()) return m;
  Transition tr;
  tr.phase = opt_text(*t, "phase").value_or("");
  if (auto s = t->find("source"); s != t->end() && s->is_object()) {
    tr.source_endpoint_id = opt_text(*s, "endpointId").value_or("");
    tr.source_model_id = opt_text(*s, "modelId").value_or("");
  }
  tr.native_session_id = opt_text(*t, "nativeSessionId");
  if (auto g = t->find("targetRuntime"); g != t->end() && g->is_object()) {
    Target target;
    target.instance_id = opt_text(*g, "instanceId").value_or("");
    auto bound = [&](const char* key) {
      auto it = g->find(key);
      return it != g->end() && !it->is_null();
    };
    target.job_bound = bound("windowsJobName");
    target.group_bound = bound("unixProcessGroup");
    tr.target_runtime = std::move(target);
  }
  m.transition = std::move(tr);
  return m;
}

// ---- the record ------------------------------------------------------------------------------

AcpConnectionManager::AcpConnectionManager(AcpPoolConfig config) : config_(config) {}

void AcpConnectionManager::ensure_reload_worker() {
  if (reload_worker_running_) return;
  reload_worker_running_ = true;
  if (start_reload_worker_) start_reload_worker_();
}

const AcpRuntimeHandle* AcpConnectionManager::session_entry(const std::string& session) const {
  auto it = connections_.find(session);
  return it == connections_.end() ? nullptr : it->second.get();
}

services::DiagnosticContext AcpConnectionManager::diagnostic_context(const std::string& session) const {
  services::DiagnosticContext context;
  if (const AcpRuntimeHandle* h = session_entry(session)) {
    context.instance = h->instance_id;
    context.generation = h->generation;
  }
  return context;
}

AcpRuntimeHandlePtr AcpConnectionManager::connection(const std::string& session) const {
  auto it = connections_.find(session);
  return it == connections_.end() ? nullptr : it->second;
}

std::vector<std::string> AcpConnectionManager::connected_sessions() const {
  std::vector<std::string> out;
  out.reserve(connections_.size());
  for (const auto& [session, _] : connections_) out.push_back(session);
  return out;
}

std::vector<std::string> AcpConnectionManager::active_session_ids() const {
  std::vector<std::string> out;
  for (const auto& [session, handle] : connections_)
    if (handle && handle->turn() && !reservation_for(session)) out.push_back(session);
  return out;
}

std::optional<std::uint64_t> AcpConnectionManager::connection_instance(const std::string& session) const {
  if (const auto* h = session_entry(session)) return h->instance_id;
  return std::nullopt;
}

std::optional<std::string> AcpConnectionManager::session_endpoint(const std::string& session) const {
  auto it = session_endpoints_.find(session);
  if (it == session_endpoints_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> AcpConnectionManager::session_model(const std::string& session) const {
  auto it = session_models_.find(session);
  if (it == session_models_.end()) return std::nullopt;
  return it->second;
}

void AcpConnectionManager::set_session_endpoint(const std::string& session, const std::string& endpoint_id) {
  session_endpoints_[session] = endpoint_id;
}

void AcpConnectionManager::set_session_model(const std::string& session, const std::string& model_id) {
  session_models_[session] = model_id;
}

void AcpConnectionManager::touch_session(const std::string& session) {
  recency_.erase(std::remove(recency_.begin(), recency_.end(), session), recency_.end());
  recency_.push_back(session);
}

std::optional<ProjectPath> AcpConnectionManager::project_path(const std::string& session) const {
  auto it = project_paths_.find(session);
  if (it == project_paths_.end()) return std::nullopt;
  return it->second;
}

void AcpConnectionManager::set_project_path(const std::string& session, ProjectPath path) {
  project_paths_[session] = std::move(path);
}

void AcpConnectionManager::set_capability_set(const std::string& session, std::set<std::string> ids) {
  capability_sets_[session] = std::move(ids);
}

void AcpConnectionManager::prune_preparations() {
  if (preparations_.empty()) return;
  for (auto it = preparations_.begin(); it != preparations_.end();) {
    if (it->second.flags->active()) {
      ++it;
      continue;
    }
    if (!run_reservations_.count(it->first)) admitted_.erase(it->first);
    it = preparations_.erase(it);
  }
}

void AcpConnectionManager::refresh_reload_selection(const std::string& session) {
  const bool has_request = std::any_of(pending_requests_.begin(), pending_requests_.end(),
                                       [&](const ReloadRequest& r) { return r.session_id == session; });
  if (!has_request && runtime_reload_status(session).status != SessionReloadPhase::failed) return;
  const auto endpoint = session_endpoint(session);
  const auto model = session_model(session);
  for (auto& r : pending_requests_) {
    if (r.session_id != session) continue;
    r.endpoint_id = endpoint;
    r.model_id = model;
  }
  if (auto it = session_reloads_.find(session);
      it != session_reloads_.end() && it->second.status != SessionReloadPhase::switching) {
    it->second.status = SessionReloadPhase::pending;
    it->second.error.reset();
  }
  signal_gate();
  ensure_reload_worker();
}

std::uint64_t AcpConnectionManager::reload_generation_for(const std::string& session) const {
  if (auto it = session_reloads_.find(session); it != session_reloads_.end()) return it->second.generation;
  if (const auto* h = session_entry(session)) return h->generation;
  return reload_.desired_generation;
}

bool AcpConnectionManager::store_connection(const std::string& session, AcpRuntimeHandlePtr handle) {
  if (!handle || connections_.count(session)) return false;
  // A session given a new runtime while its evicted one still exits: what the eviction kept
  // for it is settled now, so its late exit task finds the session moved on and says nothing.
  if (is_release_pending(session)) {
    evicted_.erase(session);
    released_.erase(session);
    session_reloads_.erase(session);
    drop_pending_requests(session);
  }
  connections_.emplace(session, std::move(handle));
  touch_session(session);
  return true;
}

void AcpConnectionManager::drop_pending_requests(const std::string& session) {
  pending_requests_.erase(std::remove_if(pending_requests_.begin(), pending_requests_.end(),
                                         [&](const ReloadRequest& r) { return r.session_id == session; }),
                          pending_requests_.end());
}

AcpRuntimeHandlePtr AcpConnectionManager::remove_matching_instance(const std::string& session,
                                                                   std::uint64_t instance_id) {
  auto it = connections_.find(session);
  if (it == connections_.end() || it->second->instance_id != instance_id) return nullptr;
  AcpRuntimeHandlePtr removed = std::move(it->second);
  connections_.erase(it);
  recency_.erase(std::remove(recency_.begin(), recency_.end(), session), recency_.end());
  // A settled reload (its switch succeeded) owes nothing: the runtime leaves like any other.
  if (auto reload = session_reloads_.find(session);
      reload != session_reloads_.end() && reload->second.status == SessionReloadPhase::ready)
    session_reloads_.erase(reload);
  if (auto reload = session_reloads_.find(session); reload != session_reloads_.end()) {
    released_[session] = instance_id;
    const bool has_request = std::any_of(pending_requests_.begin(), pending_requests_.end(),
                                         [&](const ReloadRequest& r) { return r.session_id == session; });
    if (auto path = project_paths_.find(session); !has_request && path != project_paths_.end()) {
      // The conversation the runtime held, by the same rules as an eviction: a runtime that
      // started a new conversation owes no restore it could not make.
      pending_requests_.push_back(ReloadRequest{session, path->second, session_endpoint(session),
                                                session_model(session), runtime_history_identity(*removed)});
    }
    if (!switches_.count(session)) {
      const SessionReloadState before = reload->second;
      reload->second.status = SessionReloadPhase::failed;
      reload->second.error = std::string(kReloadReadyLost);
      // No switch will tell the window: the state it shows changes here.
      if (before.status != reload->second.status || before.error != reload->second.error)
        emit_runtime_reload(events_, session, reload->second);
    }
  } else {
    project_paths_.erase(session);
  }
  log_target("corvane::acp")
      ->info("Removed matching ACP connection instance from pool session_id={} instance_token={}", session,
             instance_id);
  signal_gate();
  return removed;
}

AcpRuntimeHandlePtr AcpConnectionManager::remove_connection(const std::string& session) {
  if (auto sw = switches_.find(session); sw != switches_.end()) sw->second.in_flight = false;
  released_.erase(session);
  evicted_.erase(session);
  session_reloads_.erase(session);
  capability_sets_.erase(session);
  drop_pending_requests(session);
  AcpRuntimeHandlePtr removed;
  if (auto it = connections_.find(session); it != connections_.end()) {
    removed = std::move(it->second);
    connections_.erase(it);
  }
  recency_.erase(std::remove(recency_.begin(), recency_.end(), session), recency_.end());
  project_paths_.erase(session);
  if (removed) log_target("corvane::acp")->info("Removed ACP connection from pool session_id={}", session);
  signal_gate();
  return removed;
}

AcpRuntimeHandlePtr AcpConnectionManager::retire_session(const std::string& session) {
  if (auto it = preparations_.find(session); it != preparations_.end() && it->second.flags->active()) {
    if (it->second.flags->kind() == PreparationKind::model_switch) it->second.flags->cancel_claim();
    it->second.flags->invalidate();
  }
  return remove_connection(session);
}

// ---- start-up reservations ---------------------------------------------------------------------

Status AcpConnectionManager::reserve_startup_run(const std::string& session, const std::string& key) {
  if (auto it = run_reservations_.find(session); it != run_reservations_.end()) {
    if (it->second == key) return {};
    return Error::from_text(kReservationMismatchBare);
  }
  if (admitted_.count(session)) return Error::from_text(kReservationMismatchBare);
  if (const auto* h = session_entry(session); h && h->turn()) return Error::from_text(kReservationMismatchBare);
  admitted_.insert(session);
  run_reservations_.emplace(session, key);
  startup_reserved_.insert(session);
  return {};
}

Status AcpConnectionManager::reconcile_startup_reservations(
    const std::vector<services::run_store::RunCheckpoint>& runs,
    const std::vector<services::run_store::OpenMaintenance>& maintenance) {
  if (!startup_recovery_pending) return {};
  for (const auto& run : runs) {
    const bool covered = std::any_of(maintenance.begin(), maintenance.end(), [&](const auto& m) {
      return services::run_store::is_untouched_continuation(run, m);
    });
    if (covered) continue;
    if (Status s = reserve_startup_run(run.session_id, run.run_id); !s) return s;
  }
  for (const auto& m : maintenance) {
    if (Status s = reserve_startup_run(m.session_id, claim_key(m.operation_id)); !s) return s;
  }
  startup_recovery_pending = false;
  signal_gate();
  return {};
}

bool AcpConnectionManager::reservation_for(const std::string& session) const {
  auto it = run_reservations_.find(session);
  // Longer than 10 bytes and opening with the 11 bytes of the prefix: "compaction:" alone counts.
  return it != run_reservations_.end() && it->second.size() > 10 &&
         std::string_view(it->second).substr(0, kCompactionKeyPrefix.size()) == kCompactionKeyPrefix;
}

bool AcpConnectionManager::has_session(const std::string& session) const {
  return queue_writes_.count(session) != 0 || recovery_claims_.count(session) != 0;
}

// ---- context transitions -----------------------------------------------------------------------

Status AcpConnectionManager::check_transition_owner(const std::string& session, const std::string& operation_id,
                                                    const PreparationGuard& guard) {
  if (Status s = check_preparation(session, guard, nullptr); !s) return s;
  const auto* h = session_entry(session);
  if (operation_id.empty() || !admitted_.count(session) || startup_reserved_.count(session) || (h && h->turn()) ||
      run_reservations_.count(session))
    return Error::from_text(kTransitionOwnerChanged);
  run_reservations_[session] = claim_key(operation_id);
  return {};
}

Status AcpConnectionManager::check_transition_preparation(const std::string& session,
                                                          const std::string& operation_id,
                                                          const PreparationGuard& guard) const {
  if (Status s = check_preparation(session, guard, nullptr); !s) return s;
  auto it = run_reservations_.find(session);
  if (!admitted_.count(session) || it == run_reservations_.end() || it->second != claim_key(operation_id))
    return Error::from_text(kTransitionHoldChanged);
  return {};
}

Status AcpConnectionManager::check_transition_target(const std::string& session,
                                                     const std::string& native_session_id,
                                                     const PreparationGuard& guard, std::uint64_t target_instance,
                                                     const TransitionMaintenance& m) const {
  if (Status s = check_transition_preparation(session, m.operation_id, guard); !s) return s;
  const std::string target_text = std::to_string(target_instance);
  const bool matches = m.transition && m.transition->phase == "applying" && !native_session_id.empty() &&
                       m.transition->native_session_id == native_session_id && m.transition->target_runtime &&
                       m.transition->target_runtime->instance_id == target_text && target_instance != 0 &&
                       m.instance_id && *m.instance_id != target_text && !m.transition->target_runtime->job_bound &&
                       !m.transition->target_runtime->group_bound;
  if (!matches || m.session_id != session || m.closed || m.recovery_pending || connections_.count(session))
    return Error::from_text(kTransitionTargetChanged);
  return {};
}

Status AcpConnectionManager::check_maintenance_owner(const std::string& session, const std::string& operation_id,
                                                     const PreparationGuard& guard) {
  if (Status s = check_preparation(session, guard, nullptr); !s) return s;
  const std::string key = claim_key(operation_id);
  auto it = run_reservations_.find(session);
  const auto* h = session_entry(session);
  if (!admitted_.count(session) || it == run_reservations_.end() || it->second != key || (h && h->turn()))
    return Error::from_text(kTransitionReleaseChanged);
  run_owners_.erase(key);
  run_reservations_.erase(it);
  return {};
}

Status AcpConnectionManager::confirm_transition_recovery(const TransitionMaintenance& m) {
  if (!m.transition) return {};
  auto it = run_reservations_.find(m.session_id);
  if (it == run_reservations_.end() || it->second != claim_key(m.operation_id)) return {};
  const std::string& phase = m.transition->phase;
  if (phase == "completed") return {};
  if ((phase != "cancelled" && phase != "failed") || !m.closed || m.recovery_pending)
    return Error::from_text(kTransitionRecoveryUnconfirmed);
  if (session_endpoint(m.session_id) == m.transition->source_endpoint_id &&
      session_model(m.session_id) == m.transition->source_model_id)
    return {};
  if (session_entry(m.session_id)) return Error::from_text(kRunInstanceChanged);
  set_session_endpoint(m.session_id, m.transition->source_endpoint_id);
  set_session_model(m.session_id, m.transition->source_model_id);
  return {};
}

}  // namespace corvane::acp
