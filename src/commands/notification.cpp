/*
 * Checks a notification request and hands it to the desktop. notification_show reads the two texts
 * and passes the platform's sender to show_notification_checked, which tests the window, then the
 * lengths, and calls the sender only when both hold.
 */
#include "commands/notification.h"

#include "core/logging.h"
#include "core/text.h"
#include "platform/window/window.h"

namespace corvane::commands {

Result<nlohmann::json> show_notification_checked(std::string_view window_label,
                                                 const std::string& title,
                                                 const std::string& body,
                                                 NotificationSender send) {
  if (window_label != "main") return Error::plain(std::string(kNotificationNotMainWindow));
  // Characters are counted, not bytes: 80 Chinese characters fit the title though they take 240
  // bytes in UTF-8. An empty body passes, since only the title is tested for blank.
  if (is_blank(title) || char_count(title) > kNotificationTitleMaxChars ||
      char_count(body) > kNotificationBodyMaxChars)
    return Error::plain(std::string(kNotificationLengthInvalid));
  Status shown = send(title, body);
  if (!shown) {
    // The reason is the bus's or the service's own text; title and body stay out of the log.
    log_target(kShellTarget)
        ->warn("Desktop notification not submitted error={}", shown.error().message);
    return Error::plain(std::string(kNotificationNotSubmitted));
  }
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> notification_show(AppState&, const CommandContext& ctx,
                                         const nlohmann::json& json) {
  auto in = CommandArgs("notification_show", json).all<std::string, std::string>("title", "body");
  if (!in) return std::move(in).error();
  const auto& [title, body] = *in;
  return show_notification_checked(ctx.window_label, title, body, &platform::show_notification);
}

}  // namespace corvane::commands
