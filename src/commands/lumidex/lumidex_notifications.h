// The Lumidex to-do inbox commands and the download save: thin handlers over
// services/lumidex/inbox.h.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/error.h"
#include "core/task.h"

namespace corvane::commands {

inline constexpr std::string_view kDownloadPathInvalid = "下载保存路径无效";

// lumidex_notification_start {}: the new generation; "未登录" (nothing changes) without a user.
CommandTask lumidex_notification_start(AppState& state, const CommandContext& context, const nlohmann::json& args);
// lumidex_notification_stop {}: null, always.
CommandTask lumidex_notification_stop(AppState& state, const CommandContext& context, const nlohmann::json& args);
// lumidex_notification_cancel {interaction_id}: null once the platform accepted the cancel.
CommandTask lumidex_notification_cancel(AppState& state, const CommandContext& context, const nlohmann::json& args);
// lumidex_notification_observe {generation, phase, observed_at_ms, interaction_ids, event_id?}
// (synchronous): null; a receipt out of bounds or of another generation is dropped.
Result<nlohmann::json> lumidex_notification_observe(AppState& state, const CommandContext& context,
                                                    const nlohmann::json& args);
// lumidex_save_download {filename, data (byte values) or data_base64}: writes the bytes to the
// path the save dialog granted (used up by the write) through a temporary file renamed into
// place, and answers the path; any other path is kDownloadPathInvalid.
CommandTask lumidex_save_download(AppState& state, const CommandContext& context, const nlohmann::json& args);

// The sign-out's stop of the inbox (nothing when the state has none).
Task<void> stop_lumidex_notifications(AppState& state);

}  // namespace corvane::commands
