// The pool's side of switching a session to a new runtime and of idle eviction: every member
// runs under the pool lock and never waits. The tasks around them are in reload_worker.cpp.
#include <algorithm>
#include <atomic>

#include "acp/ledger/pool.h"
#include "core/logging.h"
#include "core/text.h"
#include "services/redaction/redactor.h"

namespace corvane::acp {
namespace {

std::atomic<std::uint64_t> g_switch_numbers{0};

bool blank(std::string_view text) { return trim(text).empty(); }

bool owed(SessionReloadPhase phase) {
  return phase == SessionReloadPhase::waiting_for_turn || phase == SessionReloadPhase::pending;
}

}  // namespace

ReleasedInstance ReleasedInstance::from_handle(const AcpRuntimeHandle& handle, std::uint64_t number) {
  return ReleasedInstance{number, handle.verified_exit};
}

HistoryIdentity runtime_history_identity(const AcpRuntimeHandle& h) {
  using K = HistoryIdentity::Kind;
  if (h.kind == AcpRuntimeHandle::Kind::mock) return {K::unknown, {}};
  if (!h.history_id) return {K::none, {}};
  if (h.control) {
    std::string published = h.control->published_agent_session_id();
    if (!blank(published)) return {K::known, std::move(published)};
  }
  if (!blank(*h.history_id)) return {K::known, *h.history_id};
  return {K::unknown, {}};
}

Status merge_history_identity(HistoryIdentity& slot, const HistoryIdentity& candidate) {
  using K = HistoryIdentity::Kind;
  switch (candidate.kind) {
    case K::none:
      return {};
    case K::unknown:
      if (slot.kind == K::none) slot = candidate;
      return {};
    case K::known:
      if (slot.kind == K::known && slot.session_id != candidate.session_id)
        return Error::from_text(kReloadHistoryConflict);
      slot = candidate;
      return {};
  }
  return {};
}

std::vector<std::string> AcpConnectionManager::reload_candidates(std::size_t limit) const {
  std::vector<std::string> out;
  for (const auto& [session, state] : session_reloads_) {
    if (out.size() >= limit) break;
    if (!owed(state.status) || switches_.count(session) || is_session_busy(session)) continue;
    out.push_back(session);
  }
  return out;
}

std::optional<IsolatedReloadJob> AcpConnectionManager::plan_session_reload(const std::string& session) {
  auto state = session_reloads_.find(session);
  if (state == session_reloads_.end()) return std::nullopt;
  auto request = std::find_if(pending_requests_.begin(), pending_requests_.end(),
                              [&](const ReloadRequest& r) { return r.session_id == session; });
  auto path = project_paths_.find(session);
  if (request == pending_requests_.end() && path == project_paths_.end()) {
    if (!connections_.count(session)) {
      // Nothing runs with the old configuration and nothing is to be restored: the session's
      // next start takes the new one. Failing it would leave a retry that can never succeed.
      session_reloads_.erase(state);
      signal_gate();
      return std::nullopt;
    }
    state->second.status = SessionReloadPhase::failed;
    state->second.error = std::string(kReloadContextMissingPlan);
    return std::nullopt;
  }

  IsolatedReloadJob job;
  job.session_id = session;
  job.generation = state->second.generation;
  job.switch_number = g_switch_numbers.fetch_add(1) + 1;
  if (request != pending_requests_.end()) {
    job.request = *request;
  } else {
    job.request.session_id = session;
    job.request.project_path = path->second;
  }
  if (path != project_paths_.end()) job.request.project_path = path->second;
  if (auto e = session_endpoint(session)) job.request.endpoint_id = e;
  if (auto m = session_model(session)) job.request.model_id = m;

  if (auto it = connections_.find(session); it != connections_.end()) {
    job.runtime = std::move(it->second);
    connections_.erase(it);
    recency_.erase(std::remove(recency_.begin(), recency_.end(), session), recency_.end());
    job.released = ReleasedInstance::from_handle(*job.runtime, job.switch_number);
    released_[session] = job.switch_number;
  }
  state->second.status = SessionReloadPhase::switching;
  switches_[session] = InstanceSwitch{job.switch_number, true};
  drop_pending_requests(session);
  pending_requests_.push_back(job.request);
  return job;
}

bool AcpConnectionManager::is_switch_current(const IsolatedReloadJob& job) const {
  auto sw = switches_.find(job.session_id);
  return sw != switches_.end() && sw->second.in_flight && sw->second.switch_number == job.switch_number &&
         session_reloads_.count(job.session_id) != 0;
}

bool AcpConnectionManager::is_switch_generation_current(const IsolatedReloadJob& job) const {
  if (!is_switch_current(job)) return false;
  return session_reloads_.at(job.session_id).generation == job.generation;
}

bool AcpConnectionManager::commit_reload_request(const IsolatedReloadJob& job) {
  if (!is_switch_current(job)) return false;
  const std::string& session = job.session_id;
  if (is_switch_generation_current(job)) {
    drop_pending_requests(session);
    pending_requests_.push_back(job.request);
    return true;
  }
  // A newer generation was requested meanwhile: it inherits what this switch learned.
  auto first = std::find_if(pending_requests_.begin(), pending_requests_.end(),
                            [&](const ReloadRequest& r) { return r.session_id == session; });
  if (first == pending_requests_.end()) return false;
  if (Status merged = merge_history_identity(first->history, job.request.history); !merged) {
    auto& state = session_reloads_.at(session);
    state.status = SessionReloadPhase::failed;
    state.error = merged.error().text();
  }
  return false;
}

void AcpConnectionManager::drop_released_instance(const std::string& session, std::uint64_t number) {
  if (auto it = released_.find(session); it != released_.end() && it->second == number) released_.erase(it);
}

bool AcpConnectionManager::is_switch_instance_alive(const std::string& session, std::uint64_t instance_id,
                                                    std::uint64_t generation) const {
  const auto* h = session_entry(session);
  return h && h->instance_id == instance_id && h->generation == generation && h->is_alive();
}

void AcpConnectionManager::restore_switched_runtime(IsolatedReloadJob& job) {
  if (!is_switch_generation_current(job) || connections_.count(job.session_id) || !job.runtime) return;
  connections_.emplace(job.session_id, std::move(job.runtime));
  job.runtime.reset();
  touch_session(job.session_id);
}

void AcpConnectionManager::finish_isolated_reload(const std::string& session, std::uint64_t generation,
                                                  std::uint64_t switch_number,
                                                  const Result<std::optional<std::uint64_t>>& outcome) {
  auto sw = switches_.find(session);
  if (sw == switches_.end() || sw->second.switch_number != switch_number) return;
  const bool in_flight = sw->second.in_flight;
  switches_.erase(sw);
  if (!in_flight) return;

  std::optional<std::string> error;
  if (!outcome) error = outcome.error().text();
  if (outcome) {
    if (session_reloads_.empty()) return;
    if (auto it = session_reloads_.find(session); it != session_reloads_.end() && it->second.generation == generation) {
      const auto* h = session_entry(session);
      const bool kept = h && *outcome && h->instance_id == **outcome && h->generation == generation && h->is_alive();
      if (!kept) error = std::string(kReloadInstanceExited);
    }
  }
  auto it = session_reloads_.find(session);
  if (it == session_reloads_.end()) return;
  if (it->second.generation == generation) {
    if (!error) {
      it->second.status = SessionReloadPhase::ready;
      it->second.error.reset();
      drop_pending_requests(session);
    } else {
      it->second.status = SessionReloadPhase::failed;
      it->second.error = services::redact_diagnostic_text(*error);
    }
    return;
  }
  if (it->second.status == SessionReloadPhase::switching) it->second.status = SessionReloadPhase::pending;
}

Result<std::vector<IdleEviction>> AcpConnectionManager::evict_idle_for_capacity() {
  std::vector<IdleEviction> out;
  while (connections_.size() >= config_.max_pool_size) {
    std::optional<std::string> victim;
    for (const auto& session : recency_) {
      // A queue write or a recovery claim is work the session is about to hand its agent, just
      // as an admission is.
      if (admitted_.count(session) || queue_writes_.count(session) || recovery_claims_.count(session)) continue;
      auto it = connections_.find(session);
      if (it == connections_.end() || it->second->turn() || !it->second->is_ready()) continue;
      victim = session;
      break;
    }
    if (!victim) return Error::plain(std::string(kIdleAllBusy));
    const SessionReloadState status = runtime_reload_status(*victim);
    const bool plain = status.status == SessionReloadPhase::ready && !switches_.count(*victim);
    AcpRuntimeHandlePtr runtime = connection(*victim);
    if (!runtime) return Error::plain(std::string(kIdleInstanceLost));
    const HistoryIdentity history = runtime_history_identity(*runtime);
    ReleasedInstance released = ReleasedInstance::from_handle(*runtime, runtime->instance_id);
    const std::optional<ProjectPath> path = project_path(*victim);
    if (!remove_matching_instance(*victim, runtime->instance_id)) return Error::plain(std::string(kIdleInstanceLost));
    if (plain) {
      released_[*victim] = runtime->instance_id;
      evicted_[*victim] = runtime->instance_id;
      if (path) {
        project_paths_[*victim] = *path;
        drop_pending_requests(*victim);
        pending_requests_.push_back(
            ReloadRequest{*victim, *path, session_endpoint(*victim), session_model(*victim), history});
      }
      SessionReloadState switching;
      switching.generation = status.generation;
      switching.status = SessionReloadPhase::switching;
      session_reloads_[*victim] = std::move(switching);
    }
    log_target("corvane::acp")
        ->info("Evicted idle ACP runtime session_id={} instance_token={} plain={}", *victim, runtime->instance_id,
               plain);
    out.push_back(IdleEviction{*victim, std::move(released), status.generation, plain});
  }
  return out;
}

bool AcpConnectionManager::finish_idle_eviction(const IdleEviction& e, const Status& outcome) {
  if (!e.plain) return false;
  const std::string& session = e.session_id;
  auto evicted = evicted_.find(session);
  if (evicted == evicted_.end() || evicted->second != e.released.number) return false;
  auto released = released_.find(session);
  if (connections_.count(session) || switches_.count(session) || released == released_.end() ||
      released->second != e.released.number) {
    evicted_.erase(evicted);
    return false;
  }
  auto reload = session_reloads_.find(session);
  if (reload == session_reloads_.end() || reload->second.generation != e.generation ||
      reload->second.status != SessionReloadPhase::switching) {
    evicted_.erase(evicted);
    return false;
  }
  Status result = outcome;
  if (result) {
    const bool unknown = std::any_of(pending_requests_.begin(), pending_requests_.end(), [&](const ReloadRequest& r) {
      return r.session_id == session && r.history.kind == HistoryIdentity::Kind::unknown;
    });
    if (unknown) result = Error::plain(std::string(kEvictedHistoryIdMissing));
  }
  evicted_.erase(evicted);
  if (result) {
    released_.erase(session);
    drop_pending_requests(session);
    session_reloads_.erase(reload);
    project_paths_.erase(session);
    capability_sets_.erase(session);
  } else {
    reload->second.status = SessionReloadPhase::failed;
    reload->second.error = result.error().text();
  }
  signal_gate();
  signal_queue();
  return true;
}

}  // namespace corvane::acp
