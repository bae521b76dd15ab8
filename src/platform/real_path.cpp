/*
 * Opens the path for its location alone, reads back the name the kernel keeps for that descriptor,
 * and turns to realpath when that name is missing, cut off, not absolute or marked as deleted;
 * `ec` carries a failure and is cleared on success.
 */
#include "platform/real_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/unique_fd.h"

namespace corvane::platform {

namespace {

// realpath's own answer.
std::filesystem::path libc_real_path(const std::filesystem::path& path, std::error_code& ec) {
  // Given a null buffer, realpath allocates the result, which is freed once `out` holds its copy.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) {
    ec.assign(errno, std::generic_category());
    return {};
  }
  std::filesystem::path out(resolved);
  std::free(resolved);
  ec.clear();
  return out;
}

}  // namespace

std::filesystem::path real_path(const std::filesystem::path& path, std::error_code& ec) {
  if (path.empty()) {
    ec.assign(ENOENT, std::generic_category());
    return {};
  }
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    ec.assign(errno, std::generic_category());
    return {};
  }
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
  char buf[PATH_MAX];
  // readlink cuts a long name without an error and adds no terminator: n == PATH_MAX may mean a
  // cut name, and `n` must bound every use of `buf`.
  const ssize_t n = ::readlink(self, buf, sizeof buf);
  // The kernel's name is trusted only as an absolute path that fits and names a live entry.
  constexpr std::string_view kDeleted = " (deleted)";
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/' ||
      std::string_view(buf, static_cast<std::size_t>(n)).ends_with(kDeleted))
    return libc_real_path(path, ec);
  ec.clear();
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace corvane::platform
