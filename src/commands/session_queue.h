// The session queue's commands. Each answers the session's QueueSnapshot as JSON text (keys in
// the snapshot's own order, as chat://queue carries it) or one error text; a success publishes
// the snapshot (trace records and chat://queue), a failure publishes nothing.
//   chat_queue_enqueue                {request: QueueRequest}            wakes the dispatcher
//   chat_queue_edit                   {session_id, input_id, revision, content, blocks?}   wakes
//   chat_queue_cancel                 {session_id, input_id, revision}   wakes
//   chat_queue_review                 {session_id, input_id, revision}
//   chat_queue_pause                  {session_id, revision, paused}     wakes
//   chat_queue_resume_configuration   {session_id, revision, requests: [QueueRequest]}  wakes
//   chat_queue_configuration_changed  {session_id}
//   chat_queue_list                   {session_id}                       no event
//   chat_queue_list_all               {} -> [QueueSnapshot]              no event
// The work is services/session_queue's; these read the arguments and publish.
#pragma once

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/task.h"

namespace corvane::commands {

// Starts the queue dispatcher on first use and signals it.
Task<void> wake_queue_dispatcher(app::AppState& state);

app::TextCommandTask chat_queue_enqueue(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask chat_queue_edit(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask chat_queue_cancel(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask chat_queue_review(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask chat_queue_pause(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask chat_queue_resume_configuration(app::AppState& state, const app::CommandContext& ctx,
                                                     const nlohmann::json& args);
app::TextCommandTask chat_queue_configuration_changed(app::AppState& state, const app::CommandContext& ctx,
                                                      const nlohmann::json& args);
app::TextCommandTask chat_queue_list(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask chat_queue_list_all(app::AppState& state, const app::CommandContext& ctx,
                                         const nlohmann::json& args);

}  // namespace corvane::commands
