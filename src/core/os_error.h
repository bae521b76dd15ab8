// The operating system's text for an errno value. Thread-safe.
#pragma once

#include <string>

namespace corvane {

// The form the file commands show users: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The text alone: "No such file or directory".
std::string errno_text(int err);

}  // namespace corvane
