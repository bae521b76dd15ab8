// Token usage commands.
//
//   usage_status  -> {unsentCount, uploading (always false), lastError}
//   usage_flush   -> {success, uploadedCount, remainingCount, error}; waits for a flush that
//                    runs already, then uploads what is still unsent
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask usage_status(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask usage_flush(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
