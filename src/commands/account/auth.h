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
//
// In the desktop window auth_login opens the QR page itself, in the labelled sign-in window
// (the page's own window.open comes after the command's answer, too late to count as the
// person's click, and WebKit refuses it); a headless run's page opens a browser popup instead.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

// Opens, or points the open one at `url`, the desktop's sign-in window, closed by itself when
// the key expires; false when no desktop window runs.
bool open_sign_in_window(const std::string& url);

CommandTask auth_login(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask auth_poll_login(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask auth_complete_enterprise_login(AppState& state, const CommandContext& ctx,
                                           const nlohmann::json& args);
CommandTask auth_complete_login(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask auth_status(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask auth_get_user(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask auth_logout(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
