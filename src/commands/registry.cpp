// The table of application commands. Each area's commands are added here as they are built.
#include "app/dispatcher.h"
#include "commands/lumidex.h"
#include "commands/session.h"

namespace corvane::app {

std::span<const CommandEntry> command_table() {
  static const CommandEntry kTable[] = {
      {"__placeholder_never_matches__", nullptr, nullptr},
      {"lumidex_get_web_base_url", nullptr, &commands::lumidex_get_web_base_url},
      {"session_archive", &commands::session_archive, nullptr},
      {"session_create", &commands::session_create, nullptr},
      {"session_delete", &commands::session_delete, nullptr},
      {"session_export_markdown", &commands::session_export_markdown, nullptr},
      {"session_export_to_file", &commands::session_export_to_file, nullptr},
      {"session_get", &commands::session_get, nullptr},
      {"session_list", &commands::session_list, nullptr},
      {"session_list_archived", &commands::session_list_archived, nullptr},
      {"session_list_paginated", &commands::session_list_paginated, nullptr},
      {"session_restore", &commands::session_restore, nullptr},
      {"session_search", &commands::session_search, nullptr},
      {"session_toggle_pin", &commands::session_toggle_pin, nullptr},
      {"session_update_project_path", &commands::session_update_project_path, nullptr},
      {"session_update_title", &commands::session_update_title, nullptr},
  };
  // The first entry only keeps the array non-empty while areas are being added.
  return std::span<const CommandEntry>(kTable).subspan(1);
}

}  // namespace corvane::app
