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

#include "commands/context/dispatcher.h"
#include "core/task.h"

namespace corvane::commands {

// Wakes the queue dispatcher set-up built (its first wake-up starts it); nothing without one.
Task<void> wake_queue_dispatcher(AppState& state);

TextCommandTask chat_queue_enqueue(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_queue_edit(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_queue_cancel(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_queue_review(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_queue_pause(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_queue_resume_configuration(AppState& state, const CommandContext& ctx,
                                                     const nlohmann::json& args);
TextCommandTask chat_queue_configuration_changed(AppState& state, const CommandContext& ctx,
                                                      const nlohmann::json& args);
TextCommandTask chat_queue_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_queue_list_all(AppState& state, const CommandContext& ctx,
                                         const nlohmann::json& args);

}  // namespace corvane::commands
