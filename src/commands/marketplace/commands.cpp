/*
 * Lists the marketplace handlers by command name for the registry.
 */
#include "commands/marketplace/commands.h"

#include "commands/marketplace/marketplace.h"

namespace corvane::commands {

std::span<const CommandEntry> marketplace_commands() {
  // Rows with a TextCommandTask use the last slot, while the skill description, a CommandTask,
  // uses the second. The storage is static since the caller receives a view of it, not a copy.
  static const CommandEntry kEntries[] = {
      {"pellora_marketplace_check_updates", nullptr, nullptr, false, &commands::pellora_marketplace_check_updates},
      {"pellora_marketplace_install", nullptr, nullptr, false, &commands::pellora_marketplace_install},
      {"pellora_marketplace_list", nullptr, nullptr, false, &commands::pellora_marketplace_list},
      {"pellora_marketplace_reinstall", nullptr, nullptr, false, &commands::pellora_marketplace_reinstall},
      {"pellora_marketplace_skill_description", &commands::pellora_marketplace_skill_description, nullptr},
      {"pellora_marketplace_update", nullptr, nullptr, false, &commands::pellora_marketplace_update},
  };
  return kEntries;
}

}  // namespace corvane::commands
