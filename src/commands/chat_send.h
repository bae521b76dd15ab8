// The commands that hand a user input to a session's agent:
//   chat_send       {session_id, project_path, content, blocks?, model_id, endpoint_id,
//                    auto_endpoint_id?, user_message_id?, input_id?}
//                   -> the run's execution view {run, execution, runtimeActive} (managed: the
//                      saved message `user_message_id` is the input), or null (unmanaged: the
//                      text and blocks go out without a run record)
//   chat_run_retry  {session_id, lease {runId, legId, instanceId}, model_id?}
//                   -> the run's execution view after the retry decision
// auto_endpoint_id asks for Auto on that endpoint, which must be endpoint_id itself.
// chat_send returns once the prompt was queued for the agent; the turn reaches the window as
// events. Errors are one text; "RUN_NOT_SENT: " marks an input that certainly did not reach the
// agent. The handlers read the arguments, hand the work to chat/dispatch (window_send.h,
// auto_retry.h) and answer the run's view.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/task.h"

namespace corvane::chat::dispatch {
struct DispatchServices;
}
namespace corvane::services::run_store {
struct RunCheckpoint;
}

namespace corvane::commands {

// The dispatch road's services of the application state.
chat::dispatch::DispatchServices dispatch_services(AppState& state);

// The execution view of a run ({run, execution, runtimeActive}), as the window's send answers.
Task<nlohmann::json> view_json(AppState& state, services::run_store::RunCheckpoint run);

CommandTask chat_send(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask chat_run_retry(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
