// Update commands: the window's only way to the application's own updates (the framework's
// plugin:updater names stay unanswered, so nothing bypasses the confirmation and the record).
// Each answers the status view it stored (services/updater/updater_state.h); refusals and
// failures are error views, never command errors.
//
//   update_status                              -> the stored view
//   update_check                               -> checking, then available / upToDate / error
//   update_download   (update://progress)      -> downloading, then downloaded / error
//   update_install    request {confirmRestart} -> installing, then installed and a restart on
//                                                 the new version (no answer), or error
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask update_status(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask update_check(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask update_download(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask update_install(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
