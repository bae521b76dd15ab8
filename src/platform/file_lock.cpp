#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace corvane::platform {
namespace {

Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!fd)
    return fail_plain(fmt::format("cannot open lock file {}: {}", path.string(),
                                  std::generic_category().message(errno)));
  return fd;
}

Error lock_error(const std::filesystem::path& path, int err) {
  return Error::plain(fmt::format("cannot lock {}: {}", path.string(), std::generic_category().message(err)));
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path,
                                                      Sharing sharing) {
  auto fd = open_lock_file(path);
  if (!fd) return std::move(fd).error();
  const int op = (sharing == Sharing::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (::flock(fd->get(), op) == 0)
      return std::optional<FileLock>(FileLock(path, std::move(*fd)));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return lock_error(path, errno);
  }
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return std::move(fd).error();
  for (;;) {
    if (::flock(fd->get(), LOCK_EX) == 0) return FileLock(path, std::move(*fd));
    if (errno == EINTR) continue;
    return lock_error(path, errno);
  }
}

}  // namespace corvane::platform
