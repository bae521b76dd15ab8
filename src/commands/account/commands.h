// The account's commands: sign-in, the device record and token usage. A new command of this feature
// is registered in this folder (commands.cpp) and nowhere else; the registry lists the features.
#pragma once

#include <span>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

std::span<const CommandEntry> account_commands();
// The demonstration sign-in, which needs no identity service: only --dev and --test runs have it.
std::span<const CommandEntry> account_development_commands();

}  // namespace corvane::commands
