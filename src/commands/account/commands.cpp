/*
 * Ties command names to their handlers in two fixed tables and hands each out as a span. The
 * demonstration sign-in has a table of its own, so a caller can leave it out simply by not asking
 * for it.
 */
#include "commands/account/commands.h"

#include "commands/account/auth.h"
#include "commands/account/device.h"
#include "commands/account/usage.h"

namespace corvane::commands {

std::span<const CommandEntry> account_commands() {
  // The table must be static: the span only points at it, and a local array would be gone once the
  // function returned.
  static const CommandEntry kEntries[] = {
      {"auth_complete_enterprise_login", &commands::auth_complete_enterprise_login, nullptr},
      {"auth_get_user", &commands::auth_get_user, nullptr},
      {"auth_login", &commands::auth_login, nullptr},
      {"auth_logout", &commands::auth_logout, nullptr},
      {"auth_poll_login", &commands::auth_poll_login, nullptr},
      {"auth_status", &commands::auth_status, nullptr},
      {"device_info", &commands::device_info, nullptr},
      {"device_install_id", &commands::device_install_id, nullptr},
      {"device_is_user_logged_in", &commands::device_is_user_logged_in, nullptr},
      {"device_send_report", &commands::device_send_report, nullptr},
      {"device_user_info", &commands::device_user_info, nullptr},
      {"usage_flush", &commands::usage_flush, nullptr},
      {"usage_status", &commands::usage_status, nullptr},
  };
  return kEntries;
}

std::span<const CommandEntry> account_development_commands() {
  // Kept out of the table above, since adding it there would offer it wherever the ordinary
  // account commands are registered.
  static const CommandEntry kEntries[] = {
      {"auth_complete_login", &commands::auth_complete_login, nullptr},
  };
  return kEntries;
}

}  // namespace corvane::commands
