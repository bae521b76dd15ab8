// The run commands the window asks about the state of its turns, and the one that ends a turn.
//
// The window never keeps the state of a run on its own: after a start, a reconnect or any doubt
// it asks here, and every answer is the execution view of a run:
//   chat_execution_list         {}                        -> [ExecutionView]  open window runs,
//                                                            oldest first; while the start-up
//                                                            reconciliation is pending it pauses
//                                                            interrupted queues and repeats it
//   chat_execution_state        {session_id, run_id, with_events?}
//                                                         -> ExecutionView; with with_events
//                                                            true it also carries turnEvents:
//                                                            {events, complete, startedAtMs,
//                                                            live}: the run's events while it
//                                                            runs (live), else the copy stored
//                                                            with it, else null
//                                                            (turn_event_log.h)
//   chat_execution_input_state  {session_id, input_id}    -> ExecutionView of the input's run;
//                                                            records a run the pool admitted but
//                                                            the store never saw (closed unsent)
//   chat_run_finalize           {session_id, lease, terminal_event_id}
//                                                         -> the closed RunCheckpoint; reports the
//                                                            run's steering inputs, releases the
//                                                            session in the pool, publishes the
//                                                            session's queue; frees the run's
//                                                            turn events and their stored copy
//
// Answers are one JSON value or one error text ("CODE: 说明" or a bare code). The dispatcher
// carries answers as nlohmann::json, which sorts object keys, so the member order of the view
// (run, execution, runtimeActive) and of the run record is not kept on the wire; the window
// reads them by name.
//
// The steps behind them are services/run_store/window_runs.h and execution_view.h.
//
// The *_with functions hold the behaviour and take their services explicitly (tests drive them
// with a fake pool); the command handlers take the services from AppState.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/context/dispatcher.h"
#include "core/error.h"
#include "core/task.h"
#include "services/run_store/execution_view.h"

namespace corvane::commands {

// The services of the application state; the run store is AppState::run_store, or one made
// over AppState::db when the state has none; the queue switch is the process's feature flag.
services::run_store::ExecutionServices execution_services(AppState& state);

Task<Result<nlohmann::json>> chat_execution_list_with(
    const services::run_store::ExecutionServices& services);
Task<Result<nlohmann::json>> chat_execution_state_with(
    const services::run_store::ExecutionServices& services, const nlohmann::json& args);
Task<Result<nlohmann::json>> chat_execution_input_state_with(
    const services::run_store::ExecutionServices& services, const nlohmann::json& args);
Task<Result<nlohmann::json>> chat_run_finalize_with(
    const services::run_store::ExecutionServices& services, const nlohmann::json& args);

CommandTask chat_execution_list(AppState& state, const CommandContext& ctx,
                                const nlohmann::json& args);
CommandTask chat_execution_state(AppState& state, const CommandContext& ctx,
                                 const nlohmann::json& args);
CommandTask chat_execution_input_state(AppState& state, const CommandContext& ctx,
                                       const nlohmann::json& args);
CommandTask chat_run_finalize(AppState& state, const CommandContext& ctx,
                              const nlohmann::json& args);

}  // namespace corvane::commands
