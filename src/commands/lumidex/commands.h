// Lumidex's commands and its notifications. A command of this
// area is added here alone; the registry lists the areas.
#pragma once

#include <span>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

std::span<const CommandEntry> lumidex_commands();

}  // namespace corvane::commands
