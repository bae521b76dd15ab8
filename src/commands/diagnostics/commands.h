// The diagnostics commands: error and projection reports, and the export. A command of this
// area is added here alone; the registry lists the areas.
#pragma once

#include <span>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

std::span<const CommandEntry> diagnostics_commands();

}  // namespace corvane::commands
