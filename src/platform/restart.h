// A restart of the program onto another executable (the updater's new version): the request
// records the target and raises SIGTERM, so the ordinary exit runs its whole clean-up; the
// program's entry then replaces itself with the target, keeping its pid and its arguments.
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>

namespace corvane::platform {

void request_restart(std::filesystem::path executable);

// The target once a restart was requested.
std::optional<std::filesystem::path> restart_target();

// execve of the target with `argv` (argv[0] replaced by the target) and our environment with the
// secrets taken out of it at start back in (platform/environment.h), every descriptor but the
// standard streams closed first; returns only on failure.
void exec_restart(const std::filesystem::path& target, char** argv);

}  // namespace corvane::platform
