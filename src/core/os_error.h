// The operating system's text for an errno value, in the form the file commands show users:
// "No such file or directory (os error 2)". Thread-safe.
#pragma once

#include <string>

namespace corvane {

std::string os_error_text(int err);

}  // namespace corvane
