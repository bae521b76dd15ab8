/*
 * Builds the table through which the registry finds the Lumidex and inbox handlers by command
 * name, pairing a name with the slot that fits its handler's return type.
 */
#include "commands/lumidex/commands.h"

#include "commands/lumidex/lumidex.h"
#include "commands/lumidex/lumidex_notifications.h"

namespace corvane::commands {

std::span<const CommandEntry> lumidex_commands() {
  // Each row fills one handler slot: the second member takes a CommandTask, the third a
  // synchronous Result and the last a TextCommandTask. The table is static because the returned
  // span only points at it.
  static const CommandEntry kEntries[] = {
      {"lumidex_generate_sso_url", &commands::lumidex_generate_sso_url, nullptr},
      {"lumidex_get_conversations", nullptr, nullptr, false, &commands::lumidex_get_conversations},
      {"lumidex_get_projects", nullptr, nullptr, false, &commands::lumidex_get_projects},
      {"lumidex_get_web_base_url", nullptr, &commands::lumidex_get_web_base_url},
      {"lumidex_mcp_config_get", nullptr, nullptr, false, &commands::lumidex_mcp_config_get},
      {"lumidex_mcp_project_set", nullptr, nullptr, false, &commands::lumidex_mcp_project_set},
      {"lumidex_notification_cancel", &commands::lumidex_notification_cancel, nullptr},
      {"lumidex_notification_observe", nullptr, &commands::lumidex_notification_observe},
      {"lumidex_notification_start", &commands::lumidex_notification_start, nullptr},
      {"lumidex_notification_stop", &commands::lumidex_notification_stop, nullptr},
      {"lumidex_save_download", &commands::lumidex_save_download, nullptr},
  };
  return kEntries;
}

}  // namespace corvane::commands
