// The chat commands that act on a session's agent connection rather than send to it:
//   chat_active_sessions {}                                       -> [session id] (no order)
//   chat_set_model {session_id, project_path, model_id, endpoint_id} -> null
//   chat_stop {session_id, project_path, input_id?}                -> null
//
// chat_active_sessions lists the sessions whose connection is in a turn, leaving out those a
// compaction holds, so that a reloaded window restores their streaming state.
//
// chat_set_model moves a session to another endpoint and model. It refuses "__auto__" and a
// model the endpoint does not offer as active, takes the session's model-switch admission (a
// turn, a recovery or a reload of the session refuses it with the pool's text), claims the
// session's preparation, pauses a queue holding pending inputs ("configuration_changed") and
// tells the window ("chat://queue"). A move to a smaller window of a session whose agent holds a
// conversation is a context transition (chat/context_transition/transition_start.h): compacted
// natively, checked against the target and applied by the transition itself, or refused with its
// reason and the old selection kept. Otherwise it stores the selection through the endpoints'
// model selection (capacity check, the agent's model switched in place where it can be, bounded
// by "acp.set_model"; otherwise the old connection is removed and its end awaited). Whatever
// happens after the admission, the session is released at the end.
//
// chat_stop stops the turn the window follows: without `input_id` the session's connection
// (its unbound model-switch preparation, or the stop command queued on its worker, waiting for
// room at most "acp.stop_send"); with one, the run bound to that input (queue paused "user";
// a run that never reached the agent is closed as not sent, else the stop is queued without
// waiting) or, while the input is still being prepared, that preparation (its run stored as
// not sent). It never waits for the agent: the turn's end comes through the event stream.
// Run and session stops leave a "stop_command" connection diagnostic.
//
// Errors are single texts (the constants below, and those of the services called).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "acp/connection/session_controls.h"
#include "commands/context/dispatcher.h"

namespace corvane::commands {

inline constexpr std::string_view kAutoModelRefused = "Auto 模型不能直接发送给 ACP";
inline constexpr std::string_view kModelSwitchPauseReason = "configuration_changed";

inline constexpr std::string_view kStopLookupFailed =
    "RUN_STOP_LOOKUP_FAILED: 无法核对原输入，请重试核对";
inline constexpr std::string_view kStopOwnerUnknown =
    "RUN_STOP_OWNER_UNKNOWN: 原输入尚未绑定执行，请重试核对";
inline constexpr std::string_view kStopOwnerUnknownBare = "RUN_STOP_OWNER_UNKNOWN";
inline constexpr std::string_view kStopInputRecordFailed =
    "RUN_INPUT_RECORD_FAILED: 停止已生效，但输入状态保存失败，请重试核对";
inline constexpr std::string_view kStopConnectionMissing =
    "RUN_STOP_CONNECTION_MISSING: 原运行连接不存在，请核对执行结果";

using acp::kStopSend;
using acp::kStopSendName;

CommandTask chat_active_sessions(AppState& state, const CommandContext& ctx,
                                      const nlohmann::json& args);
CommandTask chat_set_model(AppState& state, const CommandContext& ctx,
                                const nlohmann::json& args);
CommandTask chat_stop(AppState& state, const CommandContext& ctx,
                           const nlohmann::json& args);

}  // namespace corvane::commands
