/*
 * Looks up, repairs and closes runs for the window, combining the checkpoints in the database with
 * the pool's in-memory state. The pool's lock is held only in short scopes that end before the
 * next database call; input_execution bridges the time between two such scopes with a session
 * gate. The calls that answer with views build them last, through build_execution_view.
 * finalize_window_run closes the run in the database first and only then takes down its event log,
 * its stored events and its place in the pool.
 */
#include "services/run_store/window_runs.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "services/db/database.h"
#include "services/run_store/admission.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/run_queries.h"
#include "services/run_store/run_store.h"
#include "services/run_store/terminal.h"

namespace corvane::services::run_store {
namespace {

Status need_services(const ExecutionServices& s) {
  if (!s.db || !s.store) return Error::plain("database is not open");
  if (!s.pool) return Error::plain("connection pool is not available");
  return {};
}

// Both parts must match: a run of the same session with another origin, such as a gateway run, is
// refused like another session's.
bool owned_by_window(const RunCheckpoint& run, const std::string& session_id) {
  return run.session_id == session_id && run.origin == RunOrigin::local_ui;
}

}  // namespace

Task<Result<std::vector<ExecutionView>>> list_window_executions(const ExecutionServices& s) {
  if (Status ok = need_services(s); !ok) co_return std::move(ok).error();
  bool blocked = false;
  {
    auto lock = co_await s.pool->lock();
    blocked = s.pool->admissions_blocked();
  }
  std::vector<RunCheckpoint> runs;
  if (blocked) {
    auto report = co_await reconcile_startup_executions_reported(s.db, *s.pool);
    if (report.queues_not_paused) co_return Error::from_text(kQueueStartupRecoveryFailed);
    if (report.error) co_return std::move(*report.error);
    runs = std::move(report.runs);
  } else {
    auto open = co_await list_open_runs(s.db);
    if (!open) co_return std::move(open).error();
    runs = std::move(*open);
  }
  std::vector<ExecutionView> out;
  for (auto& run : runs) {
    if (run.origin == RunOrigin::gateway) continue;
    out.push_back(co_await build_execution_view(s, std::move(run)));
  }
  co_return out;
}

Task<Result<ExecutionView>> window_execution(const ExecutionServices& s,
                                             const std::string& session_id, std::string run_id) {
  if (Status ok = need_services(s); !ok) co_return std::move(ok).error();
  auto run = co_await load_run(s, std::move(run_id));
  if (!run) co_return std::move(run).error();
  if (!owned_by_window(*run, session_id)) co_return Error::from_text(kRunOwnerMismatch);
  co_return co_await build_execution_view(s, std::move(*run));
}

Task<Result<std::optional<RunTurnEvents>>> run_turn_events(const ExecutionServices& s,
                                                          std::string run_id) {
  // The live log comes first because the stored row can lag behind it by a write period or more.
  if (auto log = find_turn_event_log(run_id)) co_return RunTurnEvents{log->snapshot(), true};
  auto job = [run_id = std::move(run_id)](db::Connection& c) {
    return load_stored_turn_events(c, run_id);
  };
  auto stored = co_await s.db->run(std::move(job));
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return std::optional<RunTurnEvents>();
  co_return RunTurnEvents{std::move(**stored), false};
}

Task<Result<ExecutionView>> input_execution(const ExecutionServices& s,
                                            const std::string& session,
                                            const std::string& input) {
  if (Status ok = need_services(s); !ok) co_return std::move(ok).error();

  auto executor = co_await boost::asio::this_coro::executor;
  // A refusal does not end the check: a run already recorded for the input is still answered, and
  // the refusal is returned only when there is neither a run nor a failure.
  std::optional<Error> refusal;
  // The session's gate while this check holds it; given back however the check ends.
  std::optional<PoolMarkGuard> gate;
  {
    auto lock = co_await s.pool->lock();
    Status pending = s.pool->check_pending_input(session);
    if (pending) {
      // Held and guarded under the same lock as the check, so no other lock holder can get in
      // between.
      s.pool->hold_session_gate(session);
      gate.emplace(executor, s.pool, PoolMarkGuard::session_gate(session));
    } else {
      refusal = std::move(pending).error();
    }
  }

  std::optional<RunCheckpoint> run;
  std::optional<Error> failure;
  auto found = co_await resolve_run_for_input(s.db, input, session);
  if (!found) {
    failure = Error::from_text(kInputLookupFailed);
  } else if (*found) {
    run = std::move(**found);
  } else if (gate) {
    std::optional<RunAdmission> admission;
    {
      auto lock = co_await s.pool->lock();
      // With no stored run, the pool's reservation is the only proof that the input was admitted;
      // lacking it, the answer is unknown rather than never sent.
      admission = s.pool->input_reservation(session, input);
    }
    if (!admission) {
      failure = Error::from_text(kInputStateUnknown);
    } else {
      // The pool admitted the input but the store never recorded its run: it is recorded
      // now and closed as never sent.
      auto ensured = co_await ensure_run_for_input(s.db, *admission, s.queue_feature_on);
      if (ensured) {
        run = std::move(ensured->run);
      } else {
        failure = Error::from_text(kInputRecordFailed);
      }
    }
  }

  if (gate) {
    auto lock = co_await s.pool->lock();
    // Gate, admission and reservation change under one lock, so no other lock holder sees the gate
    // open with the rest still to do. With no run to show for the input, its admission is left in
    // place.
    gate->release_locked();
    if (run) {
      s.pool->release_input_admission(session, input);
      // A run that is still open is reserved for the session, a closed one needs no reservation.
      // When reserving fails the run is dropped, so the caller gets that error instead of a view.
      if (run->phase != RunPhase::closed) {
        Status reserved = s.pool->reserve_startup_run(session, run->run_id);
        if (!reserved) {
          failure = std::move(reserved).error();
          run.reset();
        }
      }
    }
  }

  if (run) co_return co_await build_execution_view(s, std::move(*run));
  if (failure) co_return std::move(*failure);
  if (refusal) co_return std::move(*refusal);
  co_return Error::from_text(kInputStateUnknown);
}

Task<Result<RunCheckpoint>> finalize_window_run(const ExecutionServices& s,
                                                const std::string& session_id,
                                                const RunLease& lease,
                                                std::string terminal_event_id) {
  if (Status ok = need_services(s); !ok) co_return std::move(ok).error();
  auto loaded = co_await load_run(s, lease.run_id);
  if (!loaded) co_return std::move(loaded).error();
  if (!owned_by_window(*loaded, session_id)) co_return Error::from_text(kFinalizeOwnerMismatch);

  auto closed = co_await finalize_run(s.db, lease, std::move(terminal_event_id));
  if (!closed) co_return std::move(closed).error();
  // From here on the run is closed in the database, and no later step turns the answer into an
  // error.
  const std::string run_id = closed->run_id;

  // The turn is saved: its events are of no more use to a page or to recovery.
  if (auto log = find_turn_event_log(run_id)) log->close();
  // Deleted after close(): database jobs run one at a time, so a row written earlier is removed
  // here and a write job that comes later finds the log closed.
  auto forget = [run_id](db::Connection& c) { return delete_stored_turn_events(c, run_id); };
  (void)co_await s.db->run(std::move(forget));

  co_await report_run_steering(s, *closed);
  {
    auto lock = co_await s.pool->lock();
    s.pool->finish_run(session_id, run_id);
  }
  // Waiters are woken after finish_run and outside the lock, so one that wakes can take the lock
  // and find the run finished.
  s.pool->wake_session_waiters();
  co_await publish_queue(s, session_id);
  co_return std::move(*closed);
}

}  // namespace corvane::services::run_store
