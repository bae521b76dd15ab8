#include "core/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace corvane {

// strerror gives a static text for every errno value on glibc.
std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

Error os_error(int err) {
  if (err == ENOENT) return Error::plain(os_error_text(err), kNoSuchFileReason);
  return Error::plain(os_error_text(err));
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace corvane
