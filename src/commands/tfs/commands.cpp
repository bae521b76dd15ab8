/*
 * Lists the tfs commands as a table that pairs each command name with its handler and hands it out
 * as a read-only span.
 */
#include "commands/tfs/commands.h"

#include "commands/tfs/tfs.h"
#include "commands/tfs/tfs_mcp.h"

namespace corvane::commands {

std::span<const CommandEntry> tfs_commands() {
  // Static, so the span stays valid after the return; the table is set up once and shared by later
  // calls. The field position matters: tfs_mcp_delete puts its handler in the second field, the
  // other entries put theirs in the fifth after two nulls and false. A new entry must use the
  // field that fits its handler's type. Names are in alphabetical order.
  static const CommandEntry kEntries[] = {
      {"tfs_build_work_item_reference", nullptr, nullptr, false, &commands::tfs_build_work_item_reference},
      {"tfs_fetch_collections", nullptr, nullptr, false, &commands::tfs_fetch_collections},
      {"tfs_fetch_projects", nullptr, nullptr, false, &commands::tfs_fetch_projects},
      {"tfs_load", nullptr, nullptr, false, &commands::tfs_load},
      {"tfs_mcp_delete", &commands::tfs_mcp_delete, nullptr},
      {"tfs_mcp_status", nullptr, nullptr, false, &commands::tfs_mcp_status},
      {"tfs_mcp_update", nullptr, nullptr, false, &commands::tfs_mcp_update},
      {"tfs_my_tasks", nullptr, nullptr, false, &commands::tfs_my_tasks},
      {"tfs_open_bugs", nullptr, nullptr, false, &commands::tfs_open_bugs},
      {"tfs_open_work_item_external", nullptr, nullptr, false, &commands::tfs_open_work_item_external},
      {"tfs_query_shortcut_list", nullptr, nullptr, false, &commands::tfs_query_shortcut_list},
      {"tfs_query_shortcut_save", nullptr, nullptr, false, &commands::tfs_query_shortcut_save},
      {"tfs_run_wiql", nullptr, nullptr, false, &commands::tfs_run_wiql},
      {"tfs_save", nullptr, nullptr, false, &commands::tfs_save},
      {"tfs_test", nullptr, nullptr, false, &commands::tfs_test},
      {"tfs_work_item_batch", nullptr, nullptr, false, &commands::tfs_work_item_batch},
      {"tfs_work_item_get", nullptr, nullptr, false, &commands::tfs_work_item_get},
  };
  return kEntries;
}

}  // namespace corvane::commands
