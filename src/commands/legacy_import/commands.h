// The legacy import's commands: the sync of the older client's data and its questions in chat. A
// new command of this feature is registered in this folder (commands.cpp) and nowhere else; the
// registry lists the features.
#pragma once

#include <span>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

std::span<const CommandEntry> legacy_import_commands();

}  // namespace corvane::commands
