#include "commands/session_execution.h"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "commands/context/app_state.h"
#include "commands/context/feature_flags.h"
#include "core/event_sink.h"
#include "core/json_write.h"
#include "services/db/database.h"
#include "services/run_store/admission.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/recovery_marks.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_queries.h"
#include "services/run_store/run_store.h"
#include "services/run_store/terminal.h"
#include "services/run_store/turn_event_log.h"
#include "services/trace_store/closed_run_projection.h"
#include "services/trace_store/input_trace.h"
#include "services/trace_store/trace_store.h"

namespace corvane::commands {
namespace {

using nlohmann::json;
using services::db::Connection;
using services::run_store::PoolMarkGuard;
using services::run_store::RunAdmission;
using services::run_store::RunCheckpoint;
using services::run_store::RunLease;
using services::run_store::RunOrigin;
using services::run_store::RunPhase;

Status need_services(const ExecutionServices& s) {
  if (!s.db || !s.store) return Error::plain("database is not open");
  if (!s.pool) return Error::plain("connection pool is not available");
  return {};
}

bool owned_by_window(const RunCheckpoint& run, const std::string& session_id) {
  return run.session_id == session_id && run.origin == RunOrigin::local_ui;
}

json view_answer(const ExecutionView& view) {
  return to_sorted_json(serialize_execution_view_json(view));
}

// `live`: the turn runs in this process; else the events are the copy stored with the run
// before this process started (or before its turn went away), and no more will come.
json turn_events_answer(const services::run_store::TurnEvents& events, bool live) {
  json out = json::object();
  out["events"] = events.events;
  out["complete"] = events.complete;
  out["startedAtMs"] = events.started_at_ms;
  out["live"] = live;
  return out;
}

// The run's events: the running turn's own, else the copy stored with the run.
Task<Result<json>> run_turn_events(const ExecutionServices& s, std::string run_id) {
  if (auto log = services::run_store::find_turn_event_log(run_id)) {
    co_return turn_events_answer(log->snapshot(), true);
  }
  auto job = [run_id = std::move(run_id)](Connection& c) {
    return services::run_store::load_stored_turn_events(c, run_id);
  };
  auto stored = co_await s.db->run(std::move(job));
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return json();
  co_return turn_events_answer(**stored, false);
}

}  // namespace

nlohmann::ordered_json serialize_execution_view_json(const ExecutionView& view) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["run"] = view.run.serialize();
  out["execution"] = view.execution ? view.execution->serialize() : nlohmann::ordered_json();
  out["runtimeActive"] = view.runtime_active;
  return out;
}

ExecutionServices execution_services(AppState& state) {
  ExecutionServices s;
  s.db = state.db;
  s.store = state.run_store;
  if (!s.store && s.db) s.store = std::make_shared<services::run_store::RunStore>(s.db);
  s.pool = state.execution_pool;
  s.trace = state.trace_store;
  s.events = state.events.get();
  s.queue_feature_on = FeatureFlags::get().queue;
  return s;
}

Task<Result<RunCheckpoint>> load_run(const ExecutionServices& s, std::string run_id) {
  co_return co_await s.store->load(std::move(run_id));
}

Task<ExecutionView> build_execution_view(const ExecutionServices& s, RunCheckpoint run) {
  services::request_projection_if_recovered(s.trace.get(), run);
  ExecutionView view;
  {
    auto lock = co_await s.pool->lock();
    if (run.phase == RunPhase::closed) s.pool->finish_run(run.session_id, run.run_id);
    view.runtime_active = s.pool->session_runtime_active(run.session_id);
  }
  view.execution = run.event_context();
  view.run = std::move(run);
  co_return view;
}

Task<void> publish_queue(const ExecutionServices& s, const std::string& session_id) {
  if (!s.events || !s.db) co_return;
  co_await services::run_store::publish_queue_state(*s.events, s.db, session_id);
}

Task<void> report_run_steering(const ExecutionServices& s, RunCheckpoint run) {
  if (!s.db) co_return;
  auto job = [run = std::move(run)](Connection& c) {
    return services::run_store::run_steering_inputs(c, run);
  };
  auto view = co_await s.db->run(std::move(job));
  if (!view) co_return;
  if (s.trace && s.events) {
    services::record_input_trace(*s.trace, *s.events, *view);
  } else if (s.events) {
    s.events->emit(services::kSteeringEventName, to_sorted_json(view->serialize()));
  }
}

Task<Result<json>> chat_execution_list_with(const ExecutionServices& s) {
  if (Status ok = need_services(s); !ok) co_return std::move(ok).error();
  bool blocked = false;
  {
    auto lock = co_await s.pool->lock();
    blocked = s.pool->admissions_blocked();
  }
  std::vector<RunCheckpoint> runs;
  if (blocked) {
    // The start-up reconciliation did not complete: it is repeated, and its runs are the list.
    auto report =
        co_await services::run_store::reconcile_startup_executions_reported(s.db, *s.pool);
    if (report.queues_not_paused) co_return Error::from_text(kQueueStartupRecoveryFailed);
    if (report.error) co_return std::move(*report.error);
    runs = std::move(report.runs);
  } else {
    auto open = co_await services::run_store::list_open_runs(s.db);
    if (!open) co_return std::move(open).error();
    runs = std::move(*open);
  }
  json out = json::array();
  for (auto& run : runs) {
    if (run.origin == RunOrigin::gateway) continue;
    out.push_back(view_answer(co_await build_execution_view(s, std::move(run))));
  }
  co_return out;
}

Task<Result<json>> chat_execution_state_with(const ExecutionServices& s, const json& json_args) {
  CommandArgs args("chat_execution_state", json_args);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto run_id = args.required<std::string>("run_id");
  if (!run_id) co_return std::move(run_id).error();
  auto with_events = args.optional<bool>("with_events");
  if (!with_events) co_return std::move(with_events).error();
  if (Status ok = need_services(s); !ok) co_return std::move(ok).error();

  auto run = co_await load_run(s, *run_id);
  if (!run) co_return std::move(run).error();
  if (!owned_by_window(*run, *session_id)) co_return Error::from_text(kRunOwnerMismatch);
  json answer = view_answer(co_await build_execution_view(s, std::move(*run)));
  if (with_events->value_or(false)) {
    auto events = co_await run_turn_events(s, std::move(*run_id));
    if (!events) co_return std::move(events).error();
    answer["turnEvents"] = std::move(*events);
  }
  co_return answer;
}

Task<Result<json>> chat_execution_input_state_with(const ExecutionServices& s,
                                                   const json& json_args) {
  CommandArgs args("chat_execution_input_state", json_args);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto input_id = args.required<std::string>("input_id");
  if (!input_id) co_return std::move(input_id).error();
  if (Status ok = need_services(s); !ok) co_return std::move(ok).error();
  const std::string& session = *session_id;
  const std::string& input = *input_id;

  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<Error> refusal;
  // The session's gate while this check holds it; given back however the command ends.
  std::optional<PoolMarkGuard> gate;
  {
    auto lock = co_await s.pool->lock();
    Status pending = s.pool->check_pending_input(session);
    if (pending) {
      s.pool->hold_session_gate(session);
      gate.emplace(executor, s.pool, PoolMarkGuard::session_gate(session));
    } else {
      refusal = std::move(pending).error();
    }
  }

  std::optional<RunCheckpoint> run;
  std::optional<Error> failure;
  auto found = co_await services::run_store::resolve_run_for_input(s.db, input, session);
  if (!found) {
    failure = Error::from_text(kInputLookupFailed);
  } else if (*found) {
    run = std::move(**found);
  } else if (gate) {
    std::optional<RunAdmission> admission;
    {
      auto lock = co_await s.pool->lock();
      admission = s.pool->input_reservation(session, input);
    }
    if (!admission) {
      failure = Error::from_text(kInputStateUnknown);
    } else {
      // The pool admitted the input but the store never recorded its run: it is recorded
      // now and closed as never sent.
      auto ensured = co_await services::run_store::ensure_run_for_input(s.db, *admission,
                                                                        s.queue_feature_on);
      if (ensured) {
        run = std::move(ensured->run);
      } else {
        failure = Error::from_text(kInputRecordFailed);
      }
    }
  }

  if (gate) {
    auto lock = co_await s.pool->lock();
    gate->release_locked();
    if (run) {
      s.pool->release_input_admission(session, input);
      if (run->phase != RunPhase::closed) {
        Status reserved = s.pool->reserve_startup_run(session, run->run_id);
        if (!reserved) {
          failure = std::move(reserved).error();
          run.reset();
        }
      }
    }
  }

  if (run) co_return view_answer(co_await build_execution_view(s, std::move(*run)));
  if (failure) co_return std::move(*failure);
  if (refusal) co_return std::move(*refusal);
  co_return Error::from_text(kInputStateUnknown);
}

Task<Result<json>> chat_run_finalize_with(const ExecutionServices& s, const json& json_args) {
  CommandArgs args("chat_run_finalize", json_args);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto lease = args.required<RunLease>("lease");
  if (!lease) co_return std::move(lease).error();
  auto terminal_event_id = args.required<std::string>("terminal_event_id");
  if (!terminal_event_id) co_return std::move(terminal_event_id).error();
  if (Status ok = need_services(s); !ok) co_return std::move(ok).error();

  auto loaded = co_await load_run(s, lease->run_id);
  if (!loaded) co_return std::move(loaded).error();
  if (!owned_by_window(*loaded, *session_id)) co_return Error::from_text(kFinalizeOwnerMismatch);

  auto closed =
      co_await services::run_store::finalize_run(s.db, *lease, std::move(*terminal_event_id));
  if (!closed) co_return std::move(closed).error();
  const std::string run_id = closed->run_id;

  // The turn is saved: its events are of no more use to a page or to recovery.
  if (auto log = services::run_store::find_turn_event_log(run_id)) log->close();
  auto forget = [run_id](Connection& c) {
    return services::run_store::delete_stored_turn_events(c, run_id);
  };
  (void)co_await s.db->run(std::move(forget));

  co_await report_run_steering(s, *closed);
  {
    auto lock = co_await s.pool->lock();
    s.pool->finish_run(*session_id, run_id);
  }
  s.pool->wake_session_waiters();
  co_await publish_queue(s, *session_id);
  co_return to_sorted_json(closed->serialize());
}

CommandTask chat_execution_list(AppState& state, const CommandContext&,
                                     const json&) {
  co_return co_await chat_execution_list_with(execution_services(state));
}

CommandTask chat_execution_state(AppState& state, const CommandContext&,
                                      const json& args) {
  co_return co_await chat_execution_state_with(execution_services(state), args);
}

CommandTask chat_execution_input_state(AppState& state, const CommandContext&,
                                            const json& args) {
  co_return co_await chat_execution_input_state_with(execution_services(state), args);
}

CommandTask chat_run_finalize(AppState& state, const CommandContext&,
                                   const json& args) {
  co_return co_await chat_run_finalize_with(execution_services(state), args);
}

}  // namespace corvane::commands
