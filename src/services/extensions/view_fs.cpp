/*
 * Gives runtime views their file-system steps: linking, deleting, listing and renaming, plus a
 * lock whose wait can be cancelled. Failures are StepErrors that grow outward, each caller adding
 * a message in front of the earlier ones. Work that may take long polls RuntimeWork and stops with
 * its cancellation error. Linking and renaming leave the test for an existing entry to the system
 * call itself, so nothing can appear between a check and the action.
 */
#include "services/extensions/view_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/remove_tree.h"
#include "platform/unique_fd.h"

namespace corvane::services::extensions {
namespace fs = std::filesystem;

namespace {

// Also bounds how late a waiting thread notices a cancellation: about one such pause.
constexpr std::chrono::milliseconds kLockPoll{5};

StepError from_remove_error(const platform::RemoveTreeError& failed) {
  StepError e(failed.error);
  e.os_error = failed.os_error;
  return e;
}

}  // namespace

StepError StepError::os(std::string message, int err) {
  StepError e(Error::plain(std::move(message)));
  e.causes.push_back(errno_text(err));
  e.os_error = err;
  return e;
}

// The former message becomes the first cause: "A" with cause "x", wrapped in "B", reads "B: A: x"
// in full_text(). os_error stays, so the original number survives any wrapping.
StepError StepError::context(Error outer) && {
  causes.insert(causes.begin(), error.text());
  error = std::move(outer);
  return std::move(*this);
}

std::string StepError::full_text() const {
  std::string text = error.text();
  for (const auto& cause : causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

// lstat does not follow links, so a dangling link exists here. Every lstat failure reads as
// absent, not just a missing entry.
bool path_entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

StepStatus create_resource_link(const fs::path& resource_dir, const fs::path& destination) {
  std::error_code ec;
  // The link stores the resolved path, so a later change to a link inside `resource_dir` does not
  // redirect the view.
  fs::path canonical = fs::canonical(resource_dir, ec);
  if (ec)
    return StepError::os("Runtime resource is unavailable: " + resource_dir.string(), ec.value());
  if (!fs::is_directory(canonical, ec))
    return StepError(Error::plain("Runtime resource is not a directory: " + canonical.string()));
  const fs::path parent = destination.parent_path();
  if (parent.empty() || destination.filename().empty())
    return StepError(Error::plain("Runtime view destination has no parent"));
  fs::create_directories(parent, ec);
  if (ec)
    return StepError::os(fmt::format("Failed to map runtime resource {} into {}", canonical.string(),
                                     destination.string()),
                         ec.value());
  // The link is made relative to a descriptor of the parent as it is now, so a parent swapped
  // for a link after the check above cannot redirect where the entry lands.
  platform::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir)
    return StepError::os(fmt::format("Failed to map runtime resource {} into {}", canonical.string(),
                                     destination.string()),
                         errno);
  return link_resolved_resource(canonical, dir.get(), destination);
}

// The entry is created in `parent_fd`, which stays the caller's to close; of `destination` only
// the last component is used, the rest serves the messages.
StepStatus link_resolved_resource(const fs::path& canonical, int parent_fd, const fs::path& destination) {
  const fs::path name = destination.filename();
  if (name.empty()) return StepError(Error::plain("Runtime view destination has no parent"));
  auto mapping = [&] {
    return Error::plain(fmt::format("Failed to map runtime resource {} into {}", canonical.string(),
                                    destination.string()));
  };
  // PATH_MAX counts the terminating zero and NAME_MAX does not, hence ">=" and ">". With Linux's
  // 4096 and 255, a path of 4095 bytes and a name of 255 still pass.
  if (canonical.native().size() >= PATH_MAX || name.native().size() > NAME_MAX) {
    StepError e(Error::plain("runtime resource path is too long"));
    e.os_error = ENAMETOOLONG;
    return std::move(e).context(mapping());
  }
  // The link's own refusal is the existence check: anything at the name (a dangling link too)
  // stays as it is, and no separate look beforehand can race the one that counts.
  if (::symlinkat(canonical.c_str(), parent_fd, name.c_str()) == 0) return {};
  // Saved at once, because building the messages below may change errno.
  const int err = errno;
  if (err == EEXIST)
    return StepError(
        Error::plain("Runtime view destination already exists: " + destination.string()));
  return StepError::os(mapping().message, err);
}

StepError remove_resource_dir_error(const fs::path& path, StepError cause) {
  return std::move(cause).context(Error::plain("Failed to remove " + path.string()));
}

StepStatus remove_tree_cancellable(const fs::path& path, RuntimeWork& work) {
  if (work.cancelled()) return StepError(RuntimeWork::cancelled_error());
  platform::RemoveTreeControl control;
  // The callbacks hold `work` by reference, which is sound because `control` does not outlive this
  // call.
  control.stop = [&work] { return work.cancelled(); };
  control.on_entry = [&work] {
    work.add_entries(1);
    work.mark_progress();
  };
  auto failed = platform::remove_tree(path, control);
  if (!failed) {
    work.mark_progress();
    return {};
  }
  // A stop is reported as the plain cancellation error, the same as from the check on entry, and
  // not as a failed removal.
  if (failed->stopped) return StepError(RuntimeWork::cancelled_error());
  return remove_resource_dir_error(path, from_remove_error(*failed));
}

StepResult<std::vector<fs::path>> read_dir_cancellable(RuntimeWork& work, const fs::path& dir) {
  if (work.cancelled()) return StepError(RuntimeWork::cancelled_error());
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return StepError::os("Failed to read directory " + dir.string(), errno);
  std::vector<fs::path> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. The
    // loop body may set it, so it is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(listing);
    if (!e) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // The listing is closed by hand, so a new return inside this loop has to close it as well.
    if (work.cancelled()) {
      ::closedir(listing);
      return StepError(RuntimeWork::cancelled_error());
    }
    entries.push_back(dir / std::string(name));
    work.add_entries(1);
    work.mark_progress();
  }
  // Read before closedir, which may overwrite it.
  const int err = errno;
  ::closedir(listing);
  if (err != 0) return StepError::os("Failed to read directory " + dir.string(), err);
  // An empty folder never reaches the check in the loop, and a cancellation may come after the
  // last entry.
  if (work.cancelled()) return StepError(RuntimeWork::cancelled_error());
  work.mark_progress();
  return entries;
}

StepStatus rename_no_replace(const fs::path& from, const fs::path& to) {
  // A plain rename would silently replace an existing file or empty folder; with this flag it
  // fails with EEXIST. A move to another file system fails too, as rename never copies.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return StepError::os(fmt::format("Failed to rename {} to {}", from.string(), to.string()),
                         errno);
  return {};
}

RuntimeResourceMutex::Guard::Guard(RuntimeResourceMutex* owner)
    : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

RuntimeResourceMutex::Guard::~Guard() {
  if (!owner_) return;
  // Compares with the count at locking, not with zero: a guard taken during unwinding (1, still 1)
  // does not poison, while one ended by a new exception (0, now 1) does. The flag is set before
  // the unlock so that the next holder sees it.
  if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
  owner_->mu_.unlock();
}

bool RuntimeResourceMutex::poisoned() const { return poisoned_.load(); }

StepResult<RuntimeResourceMutex::Guard> lock_runtime_resource_mutex(RuntimeWork& work,
                                                                    RuntimeResourceMutex& mutex) {
  for (;;) {
    // Checked before each attempt, so cancelled work does not take the lock even when it is free.
    if (work.cancelled()) return StepError(RuntimeWork::cancelled_error());
    if (mutex.mu_.try_lock()) break;
    std::this_thread::sleep_for(kLockPoll);
  }
  // Tested only once the lock is held, since the previous holder may poison it while we wait. No
  // Guard exists yet, so the unlock is by hand.
  if (mutex.poisoned()) {
    mutex.mu_.unlock();
    return StepError(Error::plain("Runtime resource lock is poisoned"));
  }
  return RuntimeResourceMutex::Guard(&mutex);
}

}  // namespace corvane::services::extensions
