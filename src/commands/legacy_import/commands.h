// The legacy import's commands: the sync of the older client's data and its questions in chat. A command of this
// area is added here alone; the registry lists the areas.
#pragma once

#include <span>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

std::span<const CommandEntry> legacy_import_commands();

}  // namespace corvane::commands
