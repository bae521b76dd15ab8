/*
 * Lists the four update commands with their handlers for the registry.
 */
#include "commands/updates/commands.h"

#include "commands/updates/updater.h"

namespace corvane::commands {

std::span<const CommandEntry> updates_commands() {
  // Static, because the returned span only points at the entries; a local array would be gone once
  // the function returns.
  static const CommandEntry kEntries[] = {
      {"update_check", nullptr, nullptr, false, &commands::update_check},
      {"update_download", nullptr, nullptr, false, &commands::update_download},
      {"update_install", nullptr, nullptr, false, &commands::update_install},
      {"update_status", nullptr, nullptr, false, &commands::update_status},
  };
  return kEntries;
}

}  // namespace corvane::commands
