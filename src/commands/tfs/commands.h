// The TFS commands: the connection, work items and the TFS MCP server. A command of this
// area is added here alone; the registry lists the areas.
#pragma once

#include <span>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

std::span<const CommandEntry> tfs_commands();

}  // namespace corvane::commands
