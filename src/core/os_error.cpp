#include "core/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace corvane {

std::string os_error_text(int err) {
  // strerror gives a static text for every errno value on glibc.
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace corvane
