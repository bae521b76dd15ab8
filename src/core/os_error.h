// The operating system's text for an errno value. Thread-safe.
#pragma once

#include <string>

#include "core/error.h"

namespace corvane {

// The reason an os error carries for ENOENT, by which callers read "not there".
inline constexpr ErrorReason kNoSuchFileReason{"no_such_file"};

// The form the file commands show users: "No such file or directory (os error 2)".
std::string os_error_text(int err);
// An error with that text; ENOENT carries kNoSuchFileReason.
Error os_error(int err);

// The text alone: "No such file or directory".
std::string errno_text(int err);

}  // namespace corvane
