/*
 * Takes flock locks on files that another process may unlink while someone waits for them. A lock
 * counts only if, once granted, the descriptor and the path still agree on device and inode. On a
 * mismatch FileLock::take starts over with a fresh open, while lock_created_file and
 * remove_if_unlocked report false. Removal happens with the lock still held, so whoever locks the
 * old file next notices it.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace corvane::platform {
namespace {

Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  // Without O_EXCL competing acquirers open the same file and meet in flock.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!fd)
    return fail_plain(fmt::format("cannot open lock file {}: {}", path.string(),
                                  std::generic_category().message(errno)));
  return fd;
}

Error lock_error(const std::filesystem::path& path, int err) {
  return Error::plain(fmt::format("cannot lock {}: {}", path.string(), std::generic_category().message(err)));
}

// Whether `fd` is still the file at `path`.
bool names_file(int fd, const std::filesystem::path& path) {
  // lstat, so a link at the path is compared as itself and does not match. The open descriptor
  // keeps the inode number from being reused meanwhile.
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

int flock_retrying(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Result<std::optional<FileLock>> FileLock::take(const std::filesystem::path& path, int operation) {
  // Say we wait on inode 7 and its holder unlinks it: we get the lock on 7, but the path names
  // inode 8 or nothing. The descriptor closes at the end of the round, dropping that lock, and the
  // next open finds or creates the current file.
  for (;;) {
    auto fd = open_lock_file(path);
    if (!fd) return std::move(fd).error();
    if (const int err = flock_retrying(fd->get(), operation); err != 0) {
      if (err == EWOULDBLOCK) return std::optional<FileLock>();
      return lock_error(path, err);
    }
    // Removed by the holder before us or by a sweep: the path names another file (or none).
    if (names_file(fd->get(), path)) return std::optional<FileLock>(FileLock(path, std::move(*fd)));
  }
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path,
                                                      Sharing sharing) {
  return take(path, (sharing == Sharing::shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  auto taken = take(path, LOCK_EX);
  if (!taken) return std::move(taken).error();
  // Without LOCK_NB flock waits instead of failing with EWOULDBLOCK, so the inner optional is
  // filled here.
  return std::move(**taken);
}

void FileLock::remove_and_release() {
  if (!fd_.valid()) return;
  // Unlinking after the release could delete a file that someone else has just locked.
  if (names_file(fd_.get(), path_)) ::unlink(path_.c_str());
  fd_.reset();
}

// The lock lives on the caller's descriptor, which stays open, hence the explicit unlock on a
// mismatch.
Result<bool> lock_created_file(int fd, const std::filesystem::path& path) {
  if (const int err = flock_retrying(fd, LOCK_EX); err != 0) return lock_error(path, err);
  if (names_file(fd, path)) return true;
  ::flock(fd, LOCK_UN);
  return false;
}

Result<bool> remove_if_unlocked(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return false;
    return fail_plain(fmt::format("cannot open {}: {}", path.string(), std::generic_category().message(errno)));
  }
  // Asking for the exclusive lock makes shared holders count as well.
  if (const int err = flock_retrying(fd.get(), LOCK_EX | LOCK_NB); err != 0) {
    if (err == EWOULDBLOCK) return false;
    return lock_error(path, err);
  }
  // Unlinked while held: an acquirer that opened it before sees the path name another file and
  // takes its lock anew.
  if (!names_file(fd.get(), path)) return false;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail_plain(fmt::format("cannot remove {}: {}", path.string(), std::generic_category().message(errno)));
  return true;
}

}  // namespace corvane::platform
