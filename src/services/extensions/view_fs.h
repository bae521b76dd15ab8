// The file-system operations the runtime views are built and torn down with: linking one
// resource folder into a view, removing a tree without ever following a link into a resource's
// real folder, listing a folder, publishing a folder by a rename that never replaces, and the
// polled locks of the view steps. Every operation that can run long takes the RuntimeWork of
// its step and stops with kWorkCancelled as soon as the work is cancelled.
//
// A view entry is a symbolic link to the canonical path of the resource folder, made with
// symlinkat after the folder was resolved and checked; "exists" always means the entry itself
// (lstat), so a dangling link counts as existing and is never replaced by accident.
//
// Errors are StepErrors: the step's own message, the messages of its causes and the errno of
// the file-system cause, which the mapping diagnostics report without paths.
//
// Everything here blocks the calling thread: run it on the blocking pool. Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/extensions/runtime_work.h"

namespace corvane::services::extensions {

// A failed step of runtime-resource file work, with the chain of what it failed on.
struct StepError {
  Error error;                      // the outermost message: what a command answers
  std::vector<std::string> causes;  // the messages below it, outermost first
  int os_error = 0;                 // errno of the file-system cause, 0 when there is none

  StepError() = default;
  StepError(Error e) : error(std::move(e)) {}  // NOLINT(implicit): a step error without causes

  // An OS failure: `message`, caused by the errno's text.
  static StepError os(std::string message, int err);
  // `outer` becomes the error; the present text becomes its first cause.
  StepError context(Error outer) &&;
  // The message followed by each cause, joined by ": ".
  std::string full_text() const;
  bool is(std::string_view code) const { return error.is(code); }
};

template <class T>
using StepResult = Result<T, StepError>;
using StepStatus = Result<void, StepError>;

// Makes `destination` a symbolic link to the canonical path of `resource_dir`. Fails with
// "Runtime resource is unavailable: P" (cannot be resolved), "Runtime resource is not a
// directory: P", "Runtime view destination already exists: D" (anything there, a dangling link
// included; it is left alone), "Runtime view destination has no parent", or "Failed to map
// runtime resource T into D" (the link could not be made; "runtime resource path is too long"
// beneath it when a path exceeds the system's limits). Missing parents are created.
StepStatus create_resource_link(const std::filesystem::path& resource_dir,
                                const std::filesystem::path& destination);
// The link step of create_resource_link for a caller that resolved and checked the folder
// itself and holds the destination's parent open as `parent_fd` (a view filled with many links
// opens each kind's folder once): the same texts, no folder created.
StepStatus link_resolved_resource(const std::filesystem::path& canonical, int parent_fd,
                                  const std::filesystem::path& destination);

// True when the entry itself exists (lstat): a dangling link is an existing entry.
bool path_entry_exists(const std::filesystem::path& path);

// Removes whatever lies at `path` without following any link (a link goes, its target stays).
// A missing path is success. kWorkCancelled between entries; what was not removed stays and a
// repeat continues. Other failures: "Failed to remove P" with the step's error as its cause.
StepStatus remove_tree_cancellable(const std::filesystem::path& path, RuntimeWork& work);

// The entries of `dir` (full paths) in the order the system lists them; one added to
// `entries` and the progress marked for each. kWorkCancelled before, between and after.
StepResult<std::vector<std::filesystem::path>> read_dir_cancellable(RuntimeWork& work,
                                                                    const std::filesystem::path& dir);

// Renames `from` to `to` only when nothing exists at `to` (renameat2 RENAME_NOREPLACE): a
// folder published by someone else is never replaced, two folders never merge. The error
// carries the errno (EEXIST when `to` exists).
StepStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// "Failed to remove " followed by the path, over `cause`.
StepError remove_resource_dir_error(const std::filesystem::path& path, StepError cause);

// A process-wide lock of a view step, held on a blocking thread while it works on files. A
// holder whose scope unwinds by an exception poisons it: the work it guarded may be half done.
class RuntimeResourceMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), exceptions_(other.exceptions_) {
      other.owner_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    ~Guard();  // unlocks; poisons the mutex when an exception unwinds the holder's scope

   private:
    friend StepResult<Guard> lock_runtime_resource_mutex(RuntimeWork&, RuntimeResourceMutex&);
    explicit Guard(RuntimeResourceMutex* owner);
    RuntimeResourceMutex* owner_;
    int exceptions_;  // std::uncaught_exceptions() when taken
  };

  bool poisoned() const;

 private:
  friend StepResult<Guard> lock_runtime_resource_mutex(RuntimeWork& work,
                                                       RuntimeResourceMutex& mutex);
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// Takes `mutex` by trying it every 5 ms until the work is cancelled (kWorkCancelled); a
// poisoned mutex is released again and fails with "Runtime resource lock is poisoned". Blocks
// only the calling blocking thread.
StepResult<RuntimeResourceMutex::Guard> lock_runtime_resource_mutex(RuntimeWork& work,
                                                                    RuntimeResourceMutex& mutex);

}  // namespace corvane::services::extensions
