// The commands of the older areas (chat, sessions, projects, files, git, extensions, the
// terminal, ...): one group in the registry until each area has a folder of its own.
#pragma once

#include <span>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

std::span<const CommandEntry> core_commands();

}  // namespace corvane::commands
