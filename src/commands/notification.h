// notification_show (sync, title + body, from the calling window): a desktop notification.
//
// Only the main window may raise one ("仅主窗口可发送通知", checked first). The title must not
// be blank and may have at most 80 characters, the body at most 120 (Unicode scalar values);
// otherwise "通知内容长度无效". Title and body are shown exactly as received. When the desktop's
// notification service cannot take it (no session bus, no service, an error of the service)
// the command fails with "系统提醒未能提交": it never reports a notification that was not
// submitted. Blocks for the session bus round trip: the dispatcher runs it on the blocking
// pool.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/context/dispatcher.h"
#include "core/error.h"

namespace corvane::commands {

inline constexpr std::string_view kNotificationNotMainWindow = "仅主窗口可发送通知";
inline constexpr std::string_view kNotificationLengthInvalid = "通知内容长度无效";
inline constexpr std::string_view kNotificationNotSubmitted = "系统提醒未能提交";
inline constexpr std::size_t kNotificationTitleMaxChars = 80;
inline constexpr std::size_t kNotificationBodyMaxChars = 120;

using NotificationSender = Status (*)(const std::string& title, const std::string& body);

// The command's checks and answer around `send` (platform::show_notification in the command).
Result<nlohmann::json> show_notification_checked(std::string_view window_label,
                                                 const std::string& title,
                                                 const std::string& body,
                                                 NotificationSender send);

Result<nlohmann::json> notification_show(AppState& state, const CommandContext& ctx,
                                         const nlohmann::json& args);

}  // namespace corvane::commands
