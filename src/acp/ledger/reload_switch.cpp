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

// Treats an id made of whitespace alone like an empty one, so that it never counts as a known
// history id below.
bool blank(std::string_view text) { return trim(text).empty(); }

// A reload is owed while it waits for a turn to end or is pending. A session that is switching,
// ready or failed is not picked up again by reload_candidates.
bool owed(SessionReloadPhase phase) {
  return phase == SessionReloadPhase::waiting_for_turn || phase == SessionReloadPhase::pending;
}

}  // namespace

ReleasedInstance ReleasedInstance::from_handle(const AcpRuntimeHandle& handle, std::uint64_t number) {
  return ReleasedInstance{number, handle.verified_exit};
}

// Tells three cases apart: none when the handle carries no history id at all, unknown when one is
// expected but blank (or the runtime is a mock), known when there is a usable id. An id published
// by the command side wins over the one stored in the handle.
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

// Knowledge only grows: none gives way to unknown, and either gives way to known. A slot known as
// "a" stays so when an unknown candidate arrives, while a candidate known as "b" returns the
// conflict error and leaves the slot as it was.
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

// Lists at most limit sessions whose reload is owed and can start now, skipping those with a
// switch in flight or other work. A limit of 0 gives an empty list. The pool is not changed;
// plan_session_reload does the claiming.
std::vector<std::string> AcpConnectionManager::reload_candidates(std::size_t limit) const {
  std::vector<std::string> out;
  for (const auto& [session, state] : reloads_.states()) {
    if (out.size() >= limit) break;
    if (!owed(state.status) || reloads_.switching(session) || is_session_busy(session)) continue;
    out.push_back(session);
  }
  return out;
}

// Turns an owed reload into a job: gathers the request, takes the old runtime out of the table and
// marks the session as switching, all in one hold of the lock. No job comes back when the session
// has no reload state or when there is neither a request nor a project path to start from.
std::optional<IsolatedReloadJob> AcpConnectionManager::plan_session_reload(const std::string& session) {
  const SessionReloadState* state = reloads_.state(session);
  if (!state) return std::nullopt;
  const ReloadRequest* request = reloads_.request(session);
  const std::optional<ProjectPath> path = runtimes_.project_path(session);
  if (!request && !path) {
    if (!runtimes_.has(session)) {
      // Nothing runs with the old configuration and nothing is to be restored: the session's
      // next start takes the new one. Failing it would leave a retry that can never succeed.
      reloads_.erase_state(session);
      signal_gate();
      return std::nullopt;
    }
    // A runtime is still in the table here, so the state is kept as failed and not erased.
    reloads_.update(session, SessionReloadPhase::failed, std::string(kReloadContextMissingPlan));
    return std::nullopt;
  }

  IsolatedReloadJob job;
  job.session_id = session;
  job.generation = state->generation;
  // fetch_add returns the value before the addition, so the first switch gets number 1 and 0 is
  // never handed out by the first calls. The counter is shared by all sessions.
  job.switch_number = g_switch_numbers.fetch_add(1) + 1;
  if (request) {
    job.request = *request;
  } else {
    job.request.session_id = session;
    job.request.project_path = *path;
  }
  // The table's path replaces the one in the request. The endpoint and model below replace the
  // request's only when the session has a selection; otherwise the request's values stand.
  if (path) job.request.project_path = *path;
  if (auto e = session_endpoint(session)) job.request.endpoint_id = e;
  if (auto m = session_model(session)) job.request.model_id = m;

  // A session without a runtime still gets a job, but with no runtime and no released instance.
  // The instance is released under the switch number here, unlike an eviction, which uses the
  // instance id.
  if (AcpRuntimeHandlePtr runtime = runtimes_.take(session)) {
    job.runtime = std::move(runtime);
    job.released = ReleasedInstance::from_handle(*job.runtime, job.switch_number);
    reloads_.set_released(session, job.switch_number);
  }
  // The earlier error text is carried along into the switching phase.
  reloads_.update(session, SessionReloadPhase::switching, state->error);
  reloads_.begin_switch(session, job.switch_number);
  reloads_.replace_request(job.request);
  return job;
}

// The number is compared as well as the in-flight flag, so a job from an earlier switch of the
// same session does not pass for the present one.
bool AcpConnectionManager::is_switch_current(const IsolatedReloadJob& job) const {
  const InstanceSwitch* sw = reloads_.switch_of(job.session_id);
  return sw && sw->in_flight && sw->switch_number == job.switch_number && reloads_.has_state(job.session_id);
}

bool AcpConnectionManager::is_switch_generation_current(const IsolatedReloadJob& job) const {
  if (!is_switch_current(job)) return false;
  // The state pointer can be followed without a test because is_switch_current has already
  // required a state for this session.
  return reloads_.state(job.session_id)->generation == job.generation;
}

// Answers true only when the job's request was stored as it is, which needs both the switch and
// the generation to be current.
bool AcpConnectionManager::commit_reload_request(const IsolatedReloadJob& job) {
  if (!is_switch_current(job)) return false;
  const std::string& session = job.session_id;
  if (is_switch_generation_current(job)) {
    reloads_.replace_request(job.request);
    return true;
  }
  // A newer generation was requested meanwhile: it inherits what this switch learned.
  std::optional<Status> merged = reloads_.merge_history(session, job.request.history);
  // An empty optional leaves the phase alone; a merge that ran and returned an error, such as two
  // different known ids, marks the reload as failed.
  if (merged && !*merged) reloads_.update(session, SessionReloadPhase::failed, merged->error().text());
  return false;
}

void AcpConnectionManager::drop_released_instance(const std::string& session, std::uint64_t number) {
  reloads_.drop_released(session, number);
}

bool AcpConnectionManager::is_switch_instance_alive(const std::string& session, std::uint64_t instance_id,
                                                    std::uint64_t generation) const {
  const auto* h = session_entry(session);
  return h && h->instance_id == instance_id && h->generation == generation && h->is_alive();
}

// Puts the old runtime back after a switch that did not go through. When the conditions do not
// hold, the job keeps its runtime and the caller still has it to deal with.
void AcpConnectionManager::restore_switched_runtime(IsolatedReloadJob& job) {
  if (!is_switch_generation_current(job) || runtimes_.has(job.session_id) || !job.runtime) return;
  // put takes the handle by value and refuses a session that already has a runtime, which would
  // lose the moved handle; the has() test above rules that out.
  runtimes_.put(job.session_id, std::move(job.runtime));
  job.runtime.reset();
}

// Ends the switch and settles the reload's phase: ready, failed, a cold start, or back to pending.
// A switch number that no longer names an in-flight switch changes no phase.
void AcpConnectionManager::finish_isolated_reload(const std::string& session, std::uint64_t generation,
                                                  std::uint64_t switch_number,
                                                  const Result<std::optional<std::uint64_t>>& outcome,
                                                  bool unusable) {
  const std::optional<InstanceSwitch> sw = reloads_.end_switch(session, switch_number);
  if (!sw || !sw->in_flight) return;

  std::optional<std::string> error;
  if (!outcome) error = outcome.error().text();
  if (outcome) {
    if (reloads_.states().empty()) return;
    if (const auto* state = reloads_.state(session); state && state->generation == generation) {
      const auto* h = session_entry(session);
      // A reported success is checked against the table. With an outcome of instance 7 for
      // generation 3, the session must now hold a living instance 7 of generation 3; an empty
      // outcome also counts as not kept and becomes the instance-exited error.
      const bool kept = h && *outcome && h->instance_id == **outcome && h->generation == generation && h->is_alive();
      if (!kept) error = std::string(kReloadInstanceExited);
    }
  }
  const SessionReloadState* state = reloads_.state(session);
  if (!state) return;
  if (state->generation == generation) {
    if (!error) {
      reloads_.update(session, SessionReloadPhase::ready, std::nullopt);
      reloads_.drop_requests(session);
    } else if (unusable && !runtimes_.has(session)) {
      start_reload_cold(session);
    } else {
      reloads_.update(session, SessionReloadPhase::failed, services::redact_diagnostic_text(*error));
    }
    return;
  }
  // The generation moved on during the switch, say from 3 to 4, so this outcome does not settle
  // the reload. Going back to pending lets reload_candidates offer the session again for
  // generation 4.
  if (state->status == SessionReloadPhase::switching) reloads_.update(session, SessionReloadPhase::pending, state->error);
}

// Clears what the reload recorded so the session can start anew. It does nothing while a runtime,
// a switch or a pending release exists, so finish_isolated_reload must end its switch before
// calling it.
void AcpConnectionManager::start_reload_cold(const std::string& session) {
  if (!reloads_.has_state(session) || runtimes_.has(session) || reloads_.switching(session) ||
      is_release_pending(session))
    return;
  // The session's stored conversation id restores its history on the next start, as for any
  // session without a runtime.
  reloads_.forget_released(session);
  reloads_.drop_requests(session);
  reloads_.erase_state(session);
  runtimes_.forget_project_path(session);
  runtimes_.forget_capability_set(session);
  signal_gate();
  signal_queue();
}

Result<std::vector<IdleEviction>> AcpConnectionManager::evict_idle_for_capacity() {
  std::vector<IdleEviction> out;
  // Stops one below the maximum to leave room for a new runtime: with a maximum of 4 and 4
  // runtimes, one is evicted and 3 remain.
  while (runtimes_.size() >= config_.max_pool_size) {
    std::optional<std::string> victim;
    for (const auto& session : runtimes_.recency()) {
      // A queue write or a recovery claim is work the session is about to hand its agent, just
      // as an admission is.
      if (admissions_.admitted(session) || admissions_.writing_or_recovering(session)) continue;
      const auto* h = runtimes_.entry(session);
      // The recency order may name a session without a runtime, hence the null test. A runtime
      // that is in a turn or not yet ready is passed over.
      if (!h || h->turn() || !h->is_ready()) continue;
      victim = session;
      break;
    }
    if (!victim) return Error::plain(std::string(kIdleAllBusy));
    const SessionReloadState status = runtime_reload_status(*victim);
    // Plain means no reload is under way for the victim. Only then does the eviction write its own
    // reload state; otherwise the existing reload keeps its state and request.
    const bool plain = status.status == SessionReloadPhase::ready && !reloads_.switching(*victim);
    AcpRuntimeHandlePtr runtime = connection(*victim);
    if (!runtime) return Error::plain(std::string(kIdleInstanceLost));
    const HistoryIdentity history = runtime_history_identity(*runtime);
    ReleasedInstance released = ReleasedInstance::from_handle(*runtime, runtime->instance_id);
    const std::optional<ProjectPath> path = project_path(*victim);
    // Removal is tied to the instance read above, so another runtime of the same session would not
    // be removed in its place.
    if (!remove_matching_instance(*victim, runtime->instance_id)) return Error::plain(std::string(kIdleInstanceLost));
    if (plain) {
      // Both marks carry the instance id, and finish_idle_eviction requires both to match before
      // it settles anything.
      reloads_.set_released(*victim, runtime->instance_id);
      reloads_.set_evicted(*victim, runtime->instance_id);
      if (path) {
        runtimes_.set_project_path(*victim, *path);
        reloads_.replace_request(
            ReloadRequest{*victim, *path, session_endpoint(*victim), session_model(*victim), history});
      }
      // The switching phase keeps the session out of reload_candidates while the old runtime shuts
      // down. No switch is begun with it, since finish_idle_eviction gives up on a session that
      // has one.
      SessionReloadState switching;
      switching.generation = status.generation;
      switching.status = SessionReloadPhase::switching;
      reloads_.set_state(*victim, std::move(switching));
    }
    log_target("corvane::acp")
        ->info("Evicted idle ACP runtime session_id={} instance_token={} plain={}", *victim, runtime->instance_id,
               plain);
    out.push_back(IdleEviction{*victim, std::move(released), status.generation, plain});
  }
  return out;
}

// Settles a plain eviction once its outcome is known. It returns true only when it changed the
// reload state; a result that has been overtaken returns false.
bool AcpConnectionManager::finish_idle_eviction(const IdleEviction& e, const Status& outcome) {
  if (!e.plain) return false;
  const std::string& session = e.session_id;
  const std::optional<std::uint64_t> evicted = reloads_.evicted(session);
  // A different number belongs to another eviction, so its mark is left in place.
  if (!evicted || *evicted != e.released.number) return false;
  const std::optional<std::uint64_t> released = reloads_.released(session);
  if (runtimes_.has(session) || reloads_.switching(session) || !released || *released != e.released.number) {
    reloads_.forget_evicted(session);
    return false;
  }
  const SessionReloadState* reload = reloads_.state(session);
  // The phase and generation must still be those set by the eviction; a newer reload request takes
  // precedence and only the mark is removed.
  if (!reload || reload->generation != e.generation || reload->status != SessionReloadPhase::switching) {
    reloads_.forget_evicted(session);
    return false;
  }
  Status result = outcome;
  // A good exit is not enough when the history id is still unknown: the result becomes an error,
  // so the request and the failed state stay instead of being erased.
  if (result && reloads_.history_unknown(session)) result = Error::plain(std::string(kEvictedHistoryIdMissing));
  reloads_.forget_evicted(session);
  if (result) {
    reloads_.forget_released(session);
    reloads_.drop_requests(session);
    reloads_.erase_state(session);
    runtimes_.forget_project_path(session);
    runtimes_.forget_capability_set(session);
  } else {
    reloads_.update(session, SessionReloadPhase::failed, result.error().text());
  }
  signal_gate();
  signal_queue();
  return true;
}

}  // namespace corvane::acp
