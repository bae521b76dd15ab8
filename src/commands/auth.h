// Sign-in commands.
//
//   auth_login                      -> LoginStart {loginUrl, loginKey, expiresAt}
//   auth_poll_login  login_key      -> the user the relay saw scan, or null while nobody did
//   auth_complete_enterprise_login  user_info -> AuthStatus (only for the relay's user)
//   auth_complete_login  code       -> AuthStatus (development runs only)
//   auth_status, auth_get_user      -> AuthStatus / UserInfo or null, after the expiry check
//   auth_logout                     -> null
//
// The sign-ins and sign-out push "auth:state-changed" with the new AuthStatus; the token never
// leaves the native side.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask auth_login(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask auth_poll_login(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask auth_complete_enterprise_login(AppState& state, const CommandContext& ctx,
                                           const nlohmann::json& args);
CommandTask auth_complete_login(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask auth_status(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask auth_get_user(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask auth_logout(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
