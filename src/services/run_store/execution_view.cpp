/*
 * Turns a stored run into the answer form and publishes the state around it. build_execution_view
 * takes the pool lock once, for the repair and the activity question together. publish_queue and
 * report_run_steering work from the database and return no result, quietly doing nothing when a
 * service they need is null.
 */
#include "services/run_store/execution_view.h"

#include <utility>

#include "core/event_sink.h"
#include "core/json_write.h"
#include "services/db/database.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_store.h"
#include "services/trace_store/closed_run_projection.h"
#include "services/trace_store/input_trace.h"
#include "services/trace_store/trace_store.h"

namespace corvane::services::run_store {

nlohmann::ordered_json serialize_execution_view_json(const ExecutionView& view) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["run"] = view.run.serialize();
  out["execution"] = view.execution ? view.execution->serialize() : nlohmann::ordered_json();
  out["runtimeActive"] = view.runtime_active;
  return out;
}

Task<Result<RunCheckpoint>> load_run(const ExecutionServices& s, std::string run_id) {
  co_return co_await s.store->load(std::move(run_id));
}

Task<ExecutionView> build_execution_view(const ExecutionServices& s, RunCheckpoint run) {
  request_projection_if_recovered(s.trace.get(), run);
  ExecutionView view;
  {
    auto lock = co_await s.pool->lock();
    // Releasing comes first, so the activity read next reflects the pool after the repair.
    if (run.phase == RunPhase::closed) s.pool->finish_run(run.session_id, run.run_id);
    view.runtime_active = s.pool->session_runtime_active(run.session_id);
  }
  // The context is taken while run is still whole; the next line moves it away.
  view.execution = run.event_context();
  view.run = std::move(run);
  co_return view;
}

Task<void> publish_queue(const ExecutionServices& s, const std::string& session_id) {
  if (!s.events || !s.db) co_return;
  co_await publish_queue_state(*s.events, s.db, session_id);
}

Task<void> report_run_steering(const ExecutionServices& s, RunCheckpoint run) {
  if (!s.db) co_return;
  auto job = [run = std::move(run)](db::Connection& c) { return run_steering_inputs(c, run); };
  auto view = co_await s.db->run(std::move(job));
  if (!view) co_return;
  // Emitting directly is the fallback without a trace store; with a trace store but no event sink,
  // nothing is recorded or sent.
  if (s.trace && s.events) {
    record_input_trace(*s.trace, *s.events, *view);
  } else if (s.events) {
    s.events->emit(kSteeringEventName, to_sorted_json(view->serialize()));
  }
}

}  // namespace corvane::services::run_store
