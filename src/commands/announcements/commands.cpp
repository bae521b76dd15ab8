#include "commands/announcements/commands.h"

#include "commands/announcements/cloud_announcements.h"

namespace corvane::commands {

std::span<const CommandEntry> announcements_commands() {
  static const CommandEntry kEntries[] = {
      {"cloud_announcement_start", &commands::cloud_announcement_start, nullptr},
      {"cloud_announcement_stop", &commands::cloud_announcement_stop, nullptr},
  };
  return kEntries;
}

}  // namespace corvane::commands
