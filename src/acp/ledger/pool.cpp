/*
 * Joins the sections of the pool record (runtimes, admissions, preparations, reloads and
 * transitions), so that a decision touching several of them is made in one place. Simple lookups
 * and setters forward to one section, while removing a runtime also settles the session's reload
 * state and signals the gate. Start-up reservations are reconciled from the stored runs and
 * maintenance until that has succeeded once. Reload changes are published by comparing each
 * session's present state with the one last told. The methods take no lock themselves; callers
 * have to hold the pool lock around them.
 */
#include "acp/ledger/pool.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "platform/environment.h"

namespace corvane::acp {
namespace {

constexpr std::uint64_t kDefaultPoolSize = 5;

// An optional "+", then digits only, within 64 bits; 0 and anything else is none.
std::optional<std::uint64_t> parse_count(const char* raw) {
  if (!raw) return std::nullopt;
  std::string_view s(raw);
  // Just one sign is dropped: "+5" gives 5, "++5" fails on the second plus, and "+" alone leaves
  // an empty text, which is none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because the unsigned product would wrap silently. With v =
    // 1844674407370955161 the digit 5 still fits and gives exactly the 64-bit maximum; for the
    // digit 6 the limit drops to 1844674407370955160, so the text is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

// Gives a maintenance operation its reservation key: "m1" becomes "compaction:m1". The prefix is
// what AdmissionBook::compaction_reserved later recognises, so keys for such operations have to be
// built here.
std::string claim_key(const std::string& operation_id) {
  return std::string(kCompactionKeyPrefix) + operation_id;
}

}  // namespace

AcpPoolConfig AcpPoolConfig::from_values(const char* max_pool_size) {
  AcpPoolConfig c;
  c.max_pool_size = parse_count(max_pool_size).value_or(kDefaultPoolSize);
  return c;
}

AcpPoolConfig AcpPoolConfig::from_env() {
  // `text` owns the characters from_values reads, so it must stay alive across the call. An unset
  // variable is passed on as null and yields the default of 5.
  const auto text = platform::environment_value("CORVANE_ACP_MAX_POOL_SIZE");
  return from_values(text ? text->c_str() : nullptr);
}

// ---- the record ------------------------------------------------------------------------------

AcpConnectionManager::AcpConnectionManager(AcpPoolConfig config) : config_(config) {}

AcpConnectionManager::AcpConnectionManager(AcpConnectionManager&& o) noexcept
    : startup_recovery_pending(o.startup_recovery_pending),
      config_(o.config_),
      notify_(std::move(o.notify_)),
      events_(o.events_),
      told_reloads_(std::move(o.told_reloads_)),
      lifecycle_(std::move(o.lifecycle_)),
      runtimes_(std::move(o.runtimes_)),
      admissions_(std::move(o.admissions_)),
      preparations_(std::move(o.preparations_)),
      reloads_(std::move(o.reloads_)) {}

const AcpRuntimeHandle* AcpConnectionManager::session_entry(const std::string& session) const {
  return runtimes_.entry(session);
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
  return runtimes_.handle(session);
}

std::vector<std::string> AcpConnectionManager::connected_sessions() const { return runtimes_.sessions(); }

std::vector<std::string> AcpConnectionManager::active_session_ids() const {
  std::vector<std::string> out;
  // A turn under a compaction's reservation is left out. reservation_for is true for those keys
  // alone, so a session reserved by an ordinary run is still listed while its turn is in progress.
  for (const auto& [session, handle] : runtimes_.runtimes())
    if (handle && handle->turn() && !reservation_for(session)) out.push_back(session);
  return out;
}

std::optional<std::uint64_t> AcpConnectionManager::connection_instance(const std::string& session) const {
  if (const auto* h = session_entry(session)) return h->instance_id;
  return std::nullopt;
}

std::optional<std::string> AcpConnectionManager::session_endpoint(const std::string& session) const {
  return runtimes_.endpoint(session);
}

std::optional<std::string> AcpConnectionManager::session_model(const std::string& session) const {
  return runtimes_.model(session);
}

void AcpConnectionManager::set_session_endpoint(const std::string& session, const std::string& endpoint_id) {
  runtimes_.set_endpoint(session, endpoint_id);
}

void AcpConnectionManager::set_session_model(const std::string& session, const std::string& model_id) {
  runtimes_.set_model(session, model_id);
}

void AcpConnectionManager::touch_session(const std::string& session) { runtimes_.touch(session); }

std::optional<ProjectPath> AcpConnectionManager::project_path(const std::string& session) const {
  return runtimes_.project_path(session);
}

void AcpConnectionManager::set_project_path(const std::string& session, ProjectPath path) {
  runtimes_.set_project_path(session, std::move(path));
}

void AcpConnectionManager::set_capability_set(const std::string& session, std::set<std::string> ids) {
  runtimes_.set_capability_set(session, std::move(ids));
}

void AcpConnectionManager::prune_preparations() { close_ended_preparations(preparations_.prune()); }

// A session whose preparation ended loses its admission unless a reservation still stands on it.
// Closing the gate under a reservation would make reserve_run refuse even the run that already
// holds the session.
void AcpConnectionManager::close_ended_preparations(const std::vector<std::string>& sessions) {
  for (const auto& session : sessions)
    if (!admissions_.reserved(session)) admissions_.close_gate(session);
}

void AcpConnectionManager::refresh_reload_selection(const std::string& session) {
  // Only a session with a queued request or a failed reload has a selection worth renewing; for
  // others this returns without waking anyone.
  if (!reloads_.has_request(session) && runtime_reload_status(session).status != SessionReloadPhase::failed) return;
  reloads_.refresh_selection(session, session_endpoint(session), session_model(session));
  // A switch under way keeps its phase. Other states, a failed one included, go back to pending
  // with no error, which is how a new selection gets a failed reload tried again.
  if (const auto* state = reloads_.state(session); state && state->status != SessionReloadPhase::switching)
    reloads_.update(session, SessionReloadPhase::pending, std::nullopt);
  signal_gate();
  ensure_reload_worker();
}

// The most specific source wins: the session's own reload state, then the generation of its
// runtime, and for a session with neither the generation the pool is heading for.
std::uint64_t AcpConnectionManager::reload_generation_for(const std::string& session) const {
  if (const auto* state = reloads_.state(session)) return state->generation;
  if (const auto* h = session_entry(session)) return h->generation;
  return reloads_.record().desired_generation;
}

bool AcpConnectionManager::store_connection(const std::string& session, AcpRuntimeHandlePtr handle) {
  // An existing runtime is never replaced: the caller must remove it first. On false nothing has
  // changed in the pool.
  if (!handle || runtimes_.has(session)) return false;
  // A session given a new runtime while its evicted one still exits: what the eviction kept
  // for it is settled now, so its late exit task finds the session moved on and says nothing.
  if (is_release_pending(session)) {
    reloads_.forget_evicted(session);
    reloads_.forget_released(session);
    reloads_.erase_state(session);
    reloads_.drop_requests(session);
  }
  runtimes_.put(session, std::move(handle));
  return true;
}

void AcpConnectionManager::drop_pending_requests(const std::string& session) { reloads_.drop_requests(session); }

AcpRuntimeHandlePtr AcpConnectionManager::remove_matching_instance(const std::string& session,
                                                                   std::uint64_t instance_id) {
  // Everything below depends on this match. If instance 7 was already replaced by 8, a late
  // removal of 7 gets null here and returns before it can disturb the reload state that now
  // concerns 8.
  AcpRuntimeHandlePtr removed = runtimes_.take_instance(session, instance_id);
  if (!removed) return nullptr;
  // A settled reload (its switch succeeded) owes nothing: the runtime leaves like any other.
  if (const auto* state = reloads_.state(session); state && state->status == SessionReloadPhase::ready)
    reloads_.erase_state(session);
  // Looked up afresh because the ready state may just have been erased; such a session takes the
  // else branch and its project path is forgotten. While a reload is still owed the path is kept,
  // since the request is built from it.
  if (const auto* state = reloads_.state(session)) {
    reloads_.set_released(session, instance_id);
    // A request already queued is left as it is, and without a project path none can be made.
    if (auto path = runtimes_.project_path(session); !reloads_.has_request(session) && path) {
      // The conversation the runtime held, by the same rules as an eviction: a runtime that
      // started a new conversation owes no restore it could not make.
      reloads_.replace_request(ReloadRequest{session, *path, session_endpoint(session), session_model(session),
                                             runtime_history_identity(*removed)});
    }
    // No switch will settle it: the session's reload fails here.
    if (!reloads_.switching(session))
      reloads_.update(session, SessionReloadPhase::failed, std::string(kReloadReadyLost));
  } else {
    runtimes_.forget_project_path(session);
  }
  log_target("corvane::acp")
      ->info("Removed matching ACP connection instance from pool session_id={} instance_token={}", session,
             instance_id);
  signal_gate();
  return removed;
}

// Removes whichever instance is there and, unlike remove_matching_instance, keeps no request or
// released mark to restore the session from. The clean-up and the gate signal happen even when no
// runtime was held, in which case null is returned. Admissions are not touched.
AcpRuntimeHandlePtr AcpConnectionManager::remove_connection(const std::string& session) {
  // Comes first, while the reload state that a running switch belongs to still exists.
  reloads_.cut_off_switch(session);
  reloads_.forget_released(session);
  reloads_.forget_evicted(session);
  reloads_.erase_state(session);
  runtimes_.forget_capability_set(session);
  reloads_.drop_requests(session);
  AcpRuntimeHandlePtr removed = runtimes_.take(session);
  runtimes_.forget_use(session);
  runtimes_.forget_project_path(session);
  if (removed) log_target("corvane::acp")->info("Removed ACP connection from pool session_id={}", session);
  signal_gate();
  return removed;
}

AcpRuntimeHandlePtr AcpConnectionManager::retire_session(const std::string& session) {
  // Preparations are invalidated before the gate signal in remove_connection, so a waiter woken by
  // it already finds them ended.
  preparations_.invalidate(session);
  return remove_connection(session);
}

void AcpConnectionManager::publish_reload_changes() {
  if (!events_) return;
  auto same = [](const SessionReloadState& a, const SessionReloadState& b) {
    return a.status == b.status && a.generation == b.generation && a.error == b.error;
  };
  // Runs at every release of the pool lock: nothing is allocated unless a session is new here.
  for (auto it = told_reloads_.begin(); it != told_reloads_.end();) {
    const SessionReloadState now = runtime_reload_status(it->first);
    if (!same(it->second, now)) emit_runtime_reload(events_, it->first, now);
    // The comparison above runs first, so a session leaving the pool has its last change told
    // before its entry is dropped. Entries of sessions with a state or a runtime stay, as the
    // basis for the next comparison.
    if (!reloads_.has_state(it->first) && !runtimes_.has(it->first)) {
      it = told_reloads_.erase(it);
    } else {
      it->second = now;
      ++it;
    }
  }
  // A session the pool held nothing of showed ready at the desired generation.
  SessionReloadState plain;
  plain.generation = reloads_.record().desired_generation;
  auto first_held = [&](const std::string& session) {
    // A session with both a reload state and a runtime is met in both loops below; the entry made
    // the first time keeps it from being told twice.
    if (told_reloads_.count(session)) return;
    const SessionReloadState now = runtime_reload_status(session);
    if (!same(plain, now)) emit_runtime_reload(events_, session, now);
    told_reloads_.emplace(session, now);
  };
  for (const auto& [session, _] : reloads_.states()) first_held(session);
  for (const auto& [session, _] : runtimes_.runtimes()) first_held(session);
}

void AcpConnectionManager::fail_unswitched_reload(const std::string& session, std::string error) {
  // A switch in progress reports its own outcome, so a failure from elsewhere must not overwrite
  // its phase.
  if (reloads_.switching(session)) return;
  reloads_.update(session, SessionReloadPhase::failed, std::move(error));
}

// ---- start-up reservations ---------------------------------------------------------------------

Status AcpConnectionManager::reserve_startup_run(const std::string& session, const std::string& key) {
  // Has to precede the admission test: reserve_startup also admits the session, so a repeated call
  // with the same key would otherwise be refused as already admitted. This makes the call
  // repeatable, which reconcile_startup_reservations relies on.
  if (auto held = admissions_.reservation(session)) {
    if (*held == key) return {};
    return Error::from_text(kReservationMismatchBare);
  }
  if (admissions_.admitted(session)) return Error::from_text(kReservationMismatchBare);
  if (const auto* h = session_entry(session); h && h->turn()) return Error::from_text(kReservationMismatchBare);
  admissions_.reserve_startup(session, key);
  return {};
}

Status AcpConnectionManager::reconcile_startup_reservations(
    const std::vector<services::run_store::RunCheckpoint>& runs,
    const std::vector<services::run_store::OpenMaintenance>& maintenance) {
  if (!startup_recovery_pending) return {};
  for (const auto& run : runs) {
    // A run covered by open maintenance is skipped so that the maintenance can reserve the session
    // under its own key. A session takes one key only: if run "r1" were reserved first,
    // "compaction:m1" for the same session would be refused in the second loop.
    const bool covered = std::any_of(maintenance.begin(), maintenance.end(), [&](const auto& m) {
      return services::run_store::is_untouched_continuation(run, m);
    });
    if (covered) continue;
    // A refusal ends the pass with the pending flag still set and the earlier reservations in
    // place. A later pass can start over from the top, as those sessions then match their own
    // keys.
    if (Status s = reserve_startup_run(run.session_id, run.run_id); !s) return s;
  }
  for (const auto& m : maintenance) {
    if (Status s = reserve_startup_run(m.session_id, claim_key(m.operation_id)); !s) return s;
  }
  // Cleared only after both loops succeed, and before the signal, so that woken waiters no longer
  // see recovery pending.
  startup_recovery_pending = false;
  signal_gate();
  return {};
}

// True just for a reservation whose key carries the compaction prefix; a session reserved by a run
// gives false.
bool AcpConnectionManager::reservation_for(const std::string& session) const {
  return admissions_.compaction_reserved(session);
}

// Answers from the queue writes and recovery claims; whether a runtime is connected plays no part.
bool AcpConnectionManager::has_session(const std::string& session) const {
  return admissions_.writing_or_recovering(session);
}

// ---- context transitions -----------------------------------------------------------------------

Status AcpConnectionManager::check_transition_owner(const std::string& session, const std::string& operation_id,
                                                    const PreparationGuard& guard) {
  // The preparation is checked before ownership is claimed, so a caller with a refused guard
  // leaves the transition's owner unchanged.
  if (Status s = check_preparation(session, guard, nullptr); !s) return s;
  return transitions_.claim_owner(session, operation_id);
}

Status AcpConnectionManager::check_transition_preparation(const std::string& session,
                                                          const std::string& operation_id,
                                                          const PreparationGuard& guard) const {
  // The read-only counterpart of check_transition_owner: it tests the hold of this operation and
  // claims nothing.
  if (Status s = check_preparation(session, guard, nullptr); !s) return s;
  return transitions_.check_hold(session, operation_id);
}

Status AcpConnectionManager::check_transition_target(const std::string& session,
                                                     const std::string& native_session_id,
                                                     const PreparationGuard& guard, std::uint64_t target_instance,
                                                     const TransitionMaintenance& m) const {
  // Builds on the preparation and hold checks, using the operation id from `m`, so the target is
  // compared only for the operation that holds the session.
  if (Status s = check_transition_preparation(session, m.operation_id, guard); !s) return s;
  return transitions_.check_target(session, native_session_id, target_instance, m);
}

Status AcpConnectionManager::check_maintenance_owner(const std::string& session, const std::string& operation_id,
                                                     const PreparationGuard& guard) {
  // Also changes state on success: the ownership is released, but only once the guard has passed,
  // so a refused guard leaves it held.
  if (Status s = check_preparation(session, guard, nullptr); !s) return s;
  return transitions_.release_owner(session, operation_id);
}

Status AcpConnectionManager::confirm_transition_recovery(const TransitionMaintenance& m) {
  // Takes no guard, so unlike the calls above it goes to the transitions without a preparation
  // check.
  return transitions_.confirm_recovery(m);
}

}  // namespace corvane::acp
