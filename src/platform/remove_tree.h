// Removes whatever lies at a path without ever following a symbolic link: a link is removed
// itself (its target is left alone), a file is unlinked, a directory is emptied depth first
// and then removed. A path that does not exist counts as removed. The first step that fails
// ends the work; its error names the step and carries the OS error (errno).
//
// Blocks the calling thread. Works through directory descriptors (openat with O_NOFOLLOW,
// unlinkat), so a link swapped in while the walk runs is never followed either.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace corvane::platform {

struct RemoveTreeError {
  Error error;         // "failed to remove DIR: Permission denied" and the like
  int os_error = 0;    // errno of the step that failed
  bool stopped = false;  // the control's stop answered true (os_error 0)
};

// Lets the caller stop a long removal between steps and see it advance.
struct RemoveTreeControl {
  std::function<bool()> stop;      // asked before each entry is removed and after each one listed
  std::function<void()> on_entry;  // called for every directory entry listed
};

// Empty on success.
std::optional<RemoveTreeError> remove_tree(const std::filesystem::path& path);
// The same, asking `control` between steps; what was not yet removed when it stops stays.
std::optional<RemoveTreeError> remove_tree(const std::filesystem::path& path,
                                           const RemoveTreeControl& control);
// The same for the entry `name` of the folder open at `dir_fd` (any folder descriptor, O_PATH
// too; AT_FDCWD for a path), so the folder is the one the caller checked; `shown` names the
// entry in errors.
std::optional<RemoveTreeError> remove_tree_at(int dir_fd, const std::string& name,
                                              const std::string& shown);

}  // namespace corvane::platform
