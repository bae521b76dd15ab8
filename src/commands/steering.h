// The steering commands of the window. Each answers a run's SteeringView as JSON text ({"run",
// "inputs"}, as chat://steering carries it) or one error text:
//   chat_steer                 {expected_run_id, request: QueueRequest}       events after commit
//   chat_steer_queued          {session_id, expected_run_id, input_id, revision}
//   chat_steering_list         {session_id, run_id}                           no event
//   chat_steering_unresolved   {session_id} -> [view]                         no event
//   chat_steering_cancel       {session_id, run_id, input_id, revision}       chat://steering
//   chat_steering_review       {session_id, run_id, input_id, revision}       chat://steering
//   chat_steering_supported    {session_id} -> boolean, never an error, no database work
// The work is chat/steering's and the steering store's; these read the arguments and publish.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/task.h"

namespace corvane::commands {

inline constexpr const char* kSteerQueryFailed = "STEER_QUERY_FAILED: 无法核对引导交付状态，请重试查询";
inline constexpr const char* kSteerUnresolvedFailed = "STEER_QUERY_FAILED: 无法读取待核对引导";

TextCommandTask chat_steer(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_steer_queued(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_steering_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_steering_unresolved(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_steering_cancel(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_steering_review(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask chat_steering_supported(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
