#include "acp/connection/reload_worker.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "acp/ledger/pool_record.h"
#include "acp/connection/connection_task.h"
#include "acp/startup/readiness_wait.h"
#include "acp/startup/runtime_progress.h"
#include "acp/worker/support.h"
#include "core/event_sink.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/diagnostics/diagnostic_context.h"

namespace corvane::acp {
namespace {

auto logger() { return log_target("corvane::acp::reload"); }

using Outcome = Result<std::optional<std::uint64_t>>;

Outcome fail(std::string_view text) { return Error::plain(std::string(text)); }

// The stored agent session of the session: none, blank (unknown) or the id.
Task<Result<HistoryIdentity>> stored_history(std::shared_ptr<services::Database> db, std::string session) {
  if (!db) co_return Error::plain("the database is not available");
  auto job = [session](services::db::Connection& c) { return services::db::query_acp_session_id(c, session); };
  auto stored = co_await db->run(std::move(job));
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return HistoryIdentity{};
  if (trim(**stored).empty()) co_return HistoryIdentity{HistoryIdentity::Kind::unknown, {}};
  co_return HistoryIdentity{HistoryIdentity::Kind::known, **stored};
}

// Step 1: which conversation the new runtime loads. An error ends the switch at once.
Task<Status> settle_history(IsolatedReloadJob& job, std::shared_ptr<services::Database> db) {
  if (!job.runtime) {
    auto stored = co_await stored_history(db, job.session_id);
    if (!stored) co_return Error::plain(worker::kHistoryUnavailable);
    co_return merge_history_identity(job.request.history, *stored);
  }
  if (Status merged = merge_history_identity(job.request.history, runtime_history_identity(*job.runtime)); !merged)
    co_return merged;
  if (job.request.history.kind == HistoryIdentity::Kind::unknown) {
    auto stored = co_await stored_history(db, job.session_id);
    if (stored && stored->kind == HistoryIdentity::Kind::known) job.request.history = *stored;
  }
  co_return Status{};
}

// A new runtime of the switch that will not serve: shut down, then out of the pool (only while
// it is still the session's). Its exit outcome, ok or the failure to verify it.
Task<Status> discard_launched_runtime(AcpPool& pool, const std::string& session, AcpRuntimeHandlePtr runtime) {
  const std::uint64_t instance = runtime->instance_id;
  Status gone = co_await await_released_exit(ReleasedInstance::from_handle(*runtime, instance), pool.timeouts());
  auto lock = co_await pool.lock();
  (void)PoolRecord::of(pool).remove_matching_instance(session, instance);
  PoolRecord::of(pool).drop_released_instance(session, instance);
  co_return gone;
}

// The switch of one session (see the header).
Task<Outcome> reload_session_runtime(std::shared_ptr<IsolatedReloadJob> job,
                                     std::shared_ptr<ConnectionLauncher> launcher) {
  AcpPool& pool = *launcher->pool();
  const LaunchServices& s = launcher->services();
  const Timeouts& timeouts = pool.timeouts();
  const std::string session = job->session_id;

  if (Status settled = co_await settle_history(*job, s.db); !settled) co_return Error::plain(settled.error().text());

  Outcome outcome = std::optional<std::uint64_t>();
  bool superseded = false;
  std::shared_ptr<const PreparedLaunch> prepared;
  {
    auto lock = co_await pool.lock();
    superseded = !PoolRecord::of(pool).commit_reload_request(*job);
  }

  // Steps 3 and 4: the configuration, then whether the switch is still wanted.
  bool ended = false;
  if (!superseded) {
    services::DiagnosticContext context = services::current_diagnostic_context();
    context.batch = services::next_diagnostic_sequence();
    context.generation = job->generation;
    PreparationRequest request;
    request.session_id = session;
    request.project_dir = job->request.project_path.project;
    request.endpoint_id = job->request.endpoint_id;
    request.model_id = job->request.model_id;
    if (job->request.history.kind == HistoryIdentity::Kind::known) request.history_id = job->request.history.session_id;
    request.generation = job->generation;
    request.context = context;
    auto prepare = s.preparer->prepare(std::move(request));
    auto ready = co_await timeout(timeouts.get(kReloadPrepareName, kReloadPrepare), std::move(prepare));
    if (!ready) {
      const bool late = ready.error().is(kDeadlineReason);
      if (!late) logger()->warn("Reload preparation failed session_id={} error={}", session, ready.error().text());
      outcome = fail(late ? kReloadPrepareTimeout : kReloadPrepareFailed);
      // The configuration itself is refused: the old runtime runs on what was withdrawn and is
      // not given back, and the session starts cold.
      job->unusable = !late;
      ended = true;
    } else {
      prepared = std::make_shared<const PreparedLaunch>(std::move(*ready));
      auto lock = co_await pool.lock();
      superseded = !PoolRecord::of(pool).is_switch_generation_current(*job);
    }
  }

  if (!ended) {
    // Step 5: the old runtime goes, verified.
    if (job->released) {
      if (Status gone = co_await await_released_exit(*job->released, timeouts); !gone) {
        outcome = Error::plain(gone.error().text());
        ended = true;
        // Its disposal has begun: it can serve nothing any more, so it is not given back; a
        // retry starts the session afresh from its request.
        job->runtime.reset();
      }
    }
    if (!ended) {
      job->runtime.reset();
      if (superseded) co_return std::optional<std::uint64_t>();
    }
  }

  if (!ended) {
    // Steps 6 and 7: the new runtime, until it is ready.
    auto launched = co_await launcher->launch_reload(job, prepared);
    if (!launched) {
      if (launched.error().is(kReloadSupersededReason)) co_return std::optional<std::uint64_t>();
      co_return Error::plain(launched.error().text());
    }
    AcpRuntimeHandlePtr runtime = *launched;
    if (!runtime || !runtime->ready) co_return fail(kReloadContextMissing);
    job->launched = runtime;
    const std::uint64_t instance = runtime->instance_id;
    Status became_ready =
        co_await await_connection_ready(services::DiagnosticContext{std::nullopt, instance, job->generation},
                                        *runtime->ready, std::string(kEntryReload), timeouts);
    bool alive = false;
    {
      auto lock = co_await pool.lock();
      alive = PoolRecord::of(pool).is_switch_instance_alive(session, instance, job->generation);
    }
    job->launched.reset();
    if (became_ready && alive) co_return std::optional<std::uint64_t>(instance);
    if (Status gone = co_await discard_launched_runtime(pool, session, std::move(runtime)); !gone)
      co_return Error::plain(gone.error().text());
    co_return fail(kReloadReadyFailed);
  }

  // Step 8: an old runtime that was never shut down goes back when nothing took its place.
  {
    auto lock = co_await pool.lock();
    if (!job->unusable) PoolRecord::of(pool).restore_switched_runtime(*job);
  }
  co_return outcome;
}

// The switch under its deadline; a fault inside it is an outcome, never an end of the worker.
Task<Outcome> run_isolated_reload_with_deadline(std::shared_ptr<IsolatedReloadJob> job,
                                                std::shared_ptr<ConnectionLauncher> launcher) {
  const Duration limit = launcher->pool()->timeouts().get(kReloadSwitchName, kReloadSwitch);
  Outcome outcome = std::optional<std::uint64_t>();
  try {
    auto switched = co_await timeout(limit, reload_session_runtime(job, launcher));
    if (!switched && switched.error().is(kDeadlineReason)) {
      logger()->warn("Runtime switch exceeded its limit session_id={}", job->session_id);
      outcome = fail(kReloadSwitchTimeout);
    } else {
      outcome = std::move(switched);
    }
  } catch (const std::exception& e) {
    logger()->error("Runtime switch failed session_id={} error={}", job->session_id, e.what());
    outcome = fail(kReloadWorkerFailed);
  } catch (...) {
    outcome = fail(kReloadWorkerFailed);
  }
  // A new runtime that never became ready holds a place in the pool that the session, now
  // failed, does not use: a pool of one would refuse every other session until the runtime's
  // own start-up limit. It goes before the outcome is published, so a retry finds the place free.
  if (AcpRuntimeHandlePtr launched = std::move(job->launched)) {
    if (Status gone = co_await discard_launched_runtime(*launcher->pool(), job->session_id, std::move(launched)); !gone)
      logger()->warn("The new runtime of a cut-off switch did not confirm its exit session_id={} error={}",
                     job->session_id, gone.error().text());
  }
  // An old runtime the switch still held was neither shut down nor given back: it must not
  // keep running unseen.
  if (job->runtime) {
    bool back = false;
    {
      auto lock = co_await launcher->pool()->lock();
      back = PoolRecord::of(*launcher->pool()).connection(job->session_id) == job->runtime;
    }
    if (!back && job->runtime->dispose) co_await job->runtime->dispose();
    job->runtime.reset();
  }
  co_return outcome;
}

struct WorkerState {
  std::size_t running = 0;  // under the pool lock
};

Task<void> isolated_reload_worker(std::shared_ptr<AcpPool> pool, std::shared_ptr<ConnectionLauncher> launcher,
                                  std::shared_ptr<IsolatedReloadJob> job, std::shared_ptr<WorkerState> state) {
  const std::string session = job->session_id;
  const std::uint64_t generation = job->generation;
  const std::uint64_t number = job->switch_number;
  const std::shared_ptr<IsolatedReloadJob> kept = job;
  Outcome outcome = co_await run_isolated_reload_with_deadline(std::move(job), launcher);
  if (!outcome) logger()->warn("Runtime switch failed session_id={} error={}", session, outcome.error().text());
  auto lock = co_await pool->lock();
  AcpConnectionManager& m = PoolRecord::of(*pool);
  m.finish_isolated_reload(session, generation, number, outcome, kept->unusable);
  --state->running;
  m.signal_gate();
  m.signal_queue();
}

bool any_owed(const AcpConnectionManager& m) { return m.reloads().any_owed(); }

bool any_failed(const AcpConnectionManager& m) {
  for (const auto& [_, st] : m.reloads().states())
    if (st.status == SessionReloadPhase::failed) return true;
  return false;
}

}  // namespace

Task<Status> await_released_exit(ReleasedInstance released, const Timeouts& timeouts) {
  if (!released.verified_exit) co_return Status{};
  auto exit = released.verified_exit;
  auto gone = co_await timeout(timeouts.get(kReleasedExitName, kReleasedExit), exit());
  if (!gone && gone.error().is(kDeadlineReason)) co_return Error::plain(std::string(kReloadExitTimeout));
  co_return gone;
}

void start_idle_exit_tasks(std::shared_ptr<AcpPool> pool, std::vector<IdleEviction> evictions) {
  for (auto& e : evictions) {
    auto task = [](std::shared_ptr<AcpPool> pool, IdleEviction eviction) -> Task<void> {
      Status outcome;
      try {
        outcome = co_await await_released_exit(eviction.released, pool->timeouts());
      } catch (...) {
        outcome = Error::plain(std::string(kIdleExitFailed));
      }
      auto lock = co_await pool->lock();
      AcpConnectionManager& m = PoolRecord::of(*pool);
      m.finish_idle_eviction(eviction, outcome);
    };
    spawn_detached(pool->executor(), task(pool, std::move(e)));
  }
}

Task<void> runtime_reload_worker(std::shared_ptr<AcpPool> pool, std::weak_ptr<ConnectionLauncher> weak) {
  auto state = std::make_shared<WorkerState>();
  for (;;) {
    auto rx = PoolRecord::of(*pool).gate_subscribe();
    auto launcher = weak.lock();
    std::vector<std::shared_ptr<IsolatedReloadJob>> jobs;
    bool round_over = false;
    bool clean = false;
    std::uint64_t applied = 0;
    std::uint64_t desired = 0;
    {
      auto lock = co_await pool->lock();
      AcpConnectionManager& m = PoolRecord::of(*pool);
      if (!launcher) {
        m.reload_worker_ended();
        co_return;
      }
      const std::size_t room = kMaxIsolatedReloads > state->running ? kMaxIsolatedReloads - state->running : 0;
      for (const auto& session : m.reload_candidates(room)) {
        if (auto job = m.plan_session_reload(session)) jobs.push_back(std::make_shared<IsolatedReloadJob>(std::move(*job)));
      }
      state->running += jobs.size();
      if (state->running == 0 && !any_owed(m)) {
        clean = !any_failed(m);
        round_over = true;
        // The worker stays running through the database write below: whoever waits for it to end
        // (a shutdown, a test's teardown) must not free what that write completes into.
        m.end_reload_round(/*release_worker=*/false);
        desired = m.reloads().record().desired_generation;
        applied = m.reloads().record().applied_generation;
      }
    }
    for (auto& job : jobs) {
      logger()->info("Switching session runtime session_id={} generation={} switch={}", job->session_id,
                     job->generation, job->switch_number);
      spawn_detached(pool->executor(), isolated_reload_worker(pool, launcher, std::move(job), state));
    }
    if (round_over) {
      // Extension resources bound to the applied generations are live everywhere now.
      if (clean && applied > 0 && launcher->services().db) {
        if (auto stored = storable_generation(applied)) {
          Status marked = co_await launcher->services().db->complete_runtime_reload(*stored);
          if (!marked) logger()->warn("Marking the runtime reload applied failed error={}", marked.error().text());
        } else {
          logger()->warn("Runtime reload generation is out of the stored range generation={}", applied);
        }
      }
      auto lock = co_await pool->lock();
      AcpConnectionManager& m = PoolRecord::of(*pool);
      // A request made during the write found the worker running and left its work to it.
      if (any_owed(m) || m.reloads().record().desired_generation != desired) continue;
      m.reload_worker_ended();
      co_return;
    }
    launcher.reset();
    if (!co_await gate_changed(rx)) {
      auto lock = co_await pool->lock();
      PoolRecord::of(*pool).reload_worker_ended();
      co_return;
    }
  }
}

void install_reload_worker(const std::shared_ptr<ConnectionLauncher>& launcher) {
  std::weak_ptr<ConnectionLauncher> weak = launcher;
  PoolRecord::of(*launcher->pool()).set_events(launcher->services().events);
  launcher->pool()->set_reload_worker(
      [weak](std::shared_ptr<AcpPool> pool) { return runtime_reload_worker(std::move(pool), weak); });
}

}  // namespace corvane::acp
