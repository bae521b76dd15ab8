// An advisory lock on a file, held for the lifetime of a FileLock object: exclusive, or (when
// taken without waiting) shared with other shared holders.
//
// The lock is flock(2) on a descriptor of our own (opened O_CLOEXEC and O_NOFOLLOW, so a link
// planted at the path is refused rather than followed; created 0600 when missing): it coordinates separate processes and separate acquisitions inside one process
// (each acquisition opens its own file description), it is never inherited by a program we
// start, and it is released when the object is destroyed or released, or when the process
// dies. The file itself is left in place, unless a holder of the exclusive lock removes it
// (remove_and_release) or a sweep removes a file that nobody holds (remove_if_unlocked): a lock
// taken on a file that was removed meanwhile is let go and taken anew on the path, so the lock
// an acquirer ends up with is always the one on the file the path names. flock, not fcntl record
// locks, because fcntl locks belong to the process and would be dropped when any descriptor of
// the file is closed.
//
// A FileLock is movable, not copyable, and not thread-safe itself; acquiring is thread-safe.
// acquire blocks until the lock is free: call it from the blocking pool, never from an
// io_context thread.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace corvane::platform {

class FileLock {
 public:
  enum class Sharing { exclusive, shared };
  // Takes the lock if it is free (a shared lock: unless someone holds it exclusively). Empty
  // when a conflicting holder has it; an error when the file cannot be opened or locked for
  // another reason.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path,
                                                     Sharing sharing = Sharing::exclusive);
  // Waits until the lock is free, then takes it.
  static Result<FileLock> acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // closing the descriptor releases the lock

  bool held() const { return fd_.valid(); }
  void release() { fd_.reset(); }
  // Held exclusively: removes the file, then lets the lock go (the file would mean nothing any
  // more). A failure to remove is left to the next sweep.
  void remove_and_release();
  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  static Result<std::optional<FileLock>> take(const std::filesystem::path& path, int operation);

  std::filesystem::path path_;
  UniqueFd fd_;
};

// Locks `fd`, a file just created at `path`, exclusively (waiting): false when `path` no longer
// names that file (a sweep removed it before the lock was taken), and then nothing is held.
Result<bool> lock_created_file(int fd, const std::filesystem::path& path);

// Removes the file at `path` when nobody holds a lock on it (a live process of ours keeps its
// file locked): whether it was removed. A missing file is not removed and is no error; a link is
// never followed.
Result<bool> remove_if_unlocked(const std::filesystem::path& path);

}  // namespace corvane::platform
