// The cloud announcements' commands. A command of this
// area is added here alone; the registry lists the areas.
#pragma once

#include <span>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

std::span<const CommandEntry> announcements_commands();

}  // namespace corvane::commands
