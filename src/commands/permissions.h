// The commands of permissions, questions and host actions.
//
// chat_respond_permission {session_id, project_path, request_id, option_id, answers?} -> null:
//   the user's answer to a pending permission or question, handed to the session's worker,
//   which keeps it in order behind a stop given before it (acp/worker/commands.h).
//   project_path is accepted and not used; answers is an object of texts (a question form's).
//   Errors: "No ACP connection for session: <id>", "Mock connection does not support
//   permissions", PERMISSION_CONNECTION_CLOSED / PERMISSION_RESULT_UNKNOWN (the worker ended
//   before / while answering), and the registry's NOT_PENDING, PERMISSION_DELIVERY_UNKNOWN,
//   PERMISSION_STATE_SAVE_FAILED.
// chat_set_mode {session_id, mode_id} -> null: the agent's own permission mode for the session
//   (session/set_mode through its worker), e.g. "default" to end "allow all edits during this
//   session". Errors: "No ACP connection for session: <id>", MODE_SWITCH_FAILED (no live agent,
//   the agent's refusal or no answer in time), RUN_RECOVERY_REQUIRED while a turn is drained.
// chat_sync_permission_rules {global_allow, rules} -> null: replaces the whole rule set.
// host_action_ack {request} -> null: the window's acknowledgement of a host action;
//   "Host action ACK status is invalid" or "Host action request is stale or does not match".
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask chat_respond_permission(AppState& state, const CommandContext& ctx,
                                         const nlohmann::json& args);
CommandTask chat_set_mode(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask chat_sync_permission_rules(AppState& state, const CommandContext& ctx,
                                            const nlohmann::json& args);
CommandTask host_action_ack(AppState& state, const CommandContext& ctx,
                                 const nlohmann::json& args);

}  // namespace corvane::commands
