// Announcement commands of the main window (services/cloud_announcements/announcement_watch.h):
//
//   cloud_announcement_start  reattach?  -> the generation (a number)
//   cloud_announcement_stop               -> null
//
// Both refuse any window but "main" with a Chinese text; the watch's events go to "main" only.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask cloud_announcement_start(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask cloud_announcement_stop(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
