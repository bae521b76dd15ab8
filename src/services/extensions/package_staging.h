// Puts a package folder (a skill or plugin the user picked, or an unpacked archive) into its
// place in Corvane's own extension store so that the old content is replaced only once the new
// copy is complete, and comes back when the swap fails.
//
// The copy never follows a link out of the package: entries are looked at with lstat; a
// symbolic link is copied as a link only when its target is relative and, resolved, stays
// inside the package; other links and special files (FIFOs, sockets, devices) are skipped with
// a warning. So a package folder with `data -> ~/.ssh` does not bring the user's keys into
// every agent's view.
//
// Blocks on file work: run it on the blocking pool. Thread-safe (fresh random names per call;
// the swap holds an exclusive source lease on the target).
#pragma once

#include <filesystem>

#include "services/extensions/view_fs.h"

namespace corvane::services::extensions {

// Copies the tree at `source` into the empty or missing folder `dest` as told above; errors
// carry the system's text.
Status copy_package_tree(const std::filesystem::path& source, const std::filesystem::path& dest);

// Copies `source` into a sibling ".installing-<uuid>" of `target`, then swaps it in under a lease
// (replace_resource_target, with a ".backup-<uuid>" sibling). Errors: "Invalid plugin target path
// T", "Failed to stage plugin directory S into STAGING" over the copy error, or the swap's
// (RUNTIME_RESOURCE_IN_USE, ...); on failure the staging folder is removed and a moved-away
// target restored.
StepStatus stage_package_directory(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace corvane::services::extensions
