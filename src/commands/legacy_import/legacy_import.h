// The offer to bring over an older installation's data.
//
//   legacy_sync_status                         -> LegacySyncStatus
//   legacy_sync_retry                          -> LegacySyncStatus (checks the sources again)
//   legacy_sync_skip   source_fingerprint      -> null (the offer is declined for it)
//   legacy_sync_reset                          -> LegacySyncStatus after every decision is removed
//   legacy_sync_apply  options {replaceTfs}    -> LegacySyncReport of the offered source
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask legacy_sync_status(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask legacy_sync_retry(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask legacy_sync_skip(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask legacy_sync_apply(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask legacy_sync_reset(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
