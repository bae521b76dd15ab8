// Device commands: the installation id, the report a device report would send now, the
// signed-in user as reports see it, and a report on demand.
//
//   device_install_id                    -> the installation id
//   device_info                          -> DeviceReportInput (nothing sent)
//   device_user_info                     -> UserInfo or null
//   device_is_user_logged_in             -> bool
//   device_send_report is_first_install  -> {success, error}; the flag is required but the
//                                           report's own first-install flag comes from the
//                                           installation identity
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask device_install_id(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask device_info(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask device_user_info(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask device_is_user_logged_in(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask device_send_report(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
