// The diagnostics commands: error and projection reports, and the export. A new command of this
// feature is registered in this folder (commands.cpp) and nowhere else; the registry lists the
// features.
#pragma once

#include <span>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

std::span<const CommandEntry> diagnostics_commands();

}  // namespace corvane::commands
