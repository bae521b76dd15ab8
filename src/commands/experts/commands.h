// The experts' commands: experts, expert teams and hand-offs between them. A command of this
// area is added here alone; the registry lists the areas.
#pragma once

#include <span>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

std::span<const CommandEntry> experts_commands();

}  // namespace corvane::commands
