/*
 * Answers the window's questions about runs and closes a run on its request. Each command comes in
 * two layers: the outer handler collects the services it needs from AppState through
 * execution_services, and the matching function ending in _with does the work on that bundle
 * alone, so it can run without an AppState. Results from the run store are turned into JSON with
 * sorted keys before they are returned.
 */
#include "commands/session_execution.h"

#include <utility>

#include "commands/context/app_state.h"
#include "commands/context/feature_flags.h"
#include "core/json_write.h"
#include "services/run_store/run_store.h"
#include "services/run_store/window_runs.h"

namespace corvane::commands {
namespace {

using nlohmann::json;
namespace rs = services::run_store;
using rs::ExecutionServices;

json view_answer(const rs::ExecutionView& view) {
  return to_sorted_json(rs::serialize_execution_view_json(view));
}

json turn_events_answer(const rs::RunTurnEvents& turn) {
  json out = json::object();
  out["events"] = turn.events.events;
  out["complete"] = turn.events.complete;
  out["startedAtMs"] = turn.events.started_at_ms;
  out["live"] = turn.live;
  return out;
}

}  // namespace

ExecutionServices execution_services(AppState& state) {
  ExecutionServices s;
  s.db = state.db;
  s.store = state.run_store;
  // Without a shared store, a new one over the same database is made for this bundle. It is not
  // put back into AppState, so the next call makes another. With no database either, the store
  // stays null.
  if (!s.store && s.db) s.store = std::make_shared<rs::RunStore>(s.db);
  s.pool = state.execution_pool;
  s.trace = state.trace_store;
  // A raw pointer taken from the owner in AppState, so the bundle must not outlive that state.
  s.events = state.events.get();
  s.queue_feature_on = FeatureFlags::get().queue;
  return s;
}

Task<Result<json>> chat_execution_list_with(const ExecutionServices& s) {
  auto views = co_await rs::list_window_executions(s);
  if (!views) co_return std::move(views).error();
  // Starts as an array so that no executions answer [] and not null.
  json out = json::array();
  for (const auto& view : *views) out.push_back(view_answer(view));
  co_return out;
}

Task<Result<json>> chat_execution_state_with(const ExecutionServices& s, const json& json_args) {
  auto in = CommandArgs("chat_execution_state", json_args)
                .all<std::string, std::string, std::optional<bool>>("session_id", "run_id", "with_events");
  if (!in) co_return std::move(in).error();
  auto& [session_id, run_id, with_events] = *in;

  // run_id is passed without a move because the events lookup below uses it again.
  auto view = co_await rs::window_execution(s, session_id, run_id);
  if (!view) co_return std::move(view).error();
  json answer = view_answer(*view);
  if (with_events.value_or(false)) {
    auto events = co_await rs::run_turn_events(s, std::move(run_id));
    if (!events) co_return std::move(events).error();
    // The window can tell three cases apart: no "turnEvents" key when events were not asked for,
    // null when they were but the run has none to give, and an object otherwise. A failed lookup
    // fails the whole command, even though the view was read.
    answer["turnEvents"] = *events ? turn_events_answer(**events) : json();
  }
  co_return answer;
}

Task<Result<json>> chat_execution_input_state_with(const ExecutionServices& s,
                                                   const json& json_args) {
  auto in = CommandArgs("chat_execution_input_state", json_args)
                .all<std::string, std::string>("session_id", "input_id");
  if (!in) co_return std::move(in).error();
  auto view = co_await rs::input_execution(s, std::get<0>(*in), std::get<1>(*in));
  if (!view) co_return std::move(view).error();
  co_return view_answer(*view);
}

Task<Result<json>> chat_run_finalize_with(const ExecutionServices& s, const json& json_args) {
  auto in = CommandArgs("chat_run_finalize", json_args)
                .all<std::string, rs::RunLease, std::string>("session_id", "lease", "terminal_event_id");
  if (!in) co_return std::move(in).error();
  auto& [session_id, lease, terminal_event_id] = *in;
  auto closed = co_await rs::finalize_window_run(s, session_id, lease, std::move(terminal_event_id));
  if (!closed) co_return std::move(closed).error();
  co_return to_sorted_json(closed->serialize());
}

CommandTask chat_execution_list(AppState& state, const CommandContext&, const json&) {
  // The bundle is a temporary that the inner coroutine takes by reference. It lives until this
  // co_await finishes, so the task must be awaited in the same expression and not stored for
  // later.
  co_return co_await chat_execution_list_with(execution_services(state));
}

CommandTask chat_execution_state(AppState& state, const CommandContext&, const json& args) {
  co_return co_await chat_execution_state_with(execution_services(state), args);
}

CommandTask chat_execution_input_state(AppState& state, const CommandContext&, const json& args) {
  co_return co_await chat_execution_input_state_with(execution_services(state), args);
}

CommandTask chat_run_finalize(AppState& state, const CommandContext&, const json& args) {
  co_return co_await chat_run_finalize_with(execution_services(state), args);
}

}  // namespace corvane::commands
