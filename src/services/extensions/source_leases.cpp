/*
 * Maps a canonical path to one lock file and takes it shared or exclusive without waiting; the
 * other lease operations build on that step. A view leases a folder together with its ancestors,
 * while a change leases a single path, so changing a parent folder collides with a view of
 * something below it. Both kinds of change keep one order: resolve the path, take the exclusive
 * lease, touch the folders, and let the lease end on return. Errors carry the lease code outermost
 * and the cause beneath it.
 */
#include "services/extensions/source_leases.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/hash.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/folders.h"
#include "platform/remove_tree.h"
#include "services/extensions/config_roots.h"

namespace corvane::services::extensions {
namespace fs = std::filesystem;

namespace {

Error in_use_error() { return Error(std::string(kResourceInUse), std::string(kResourceInUseMessage)); }
Error lease_failed_error() {
  return Error(std::string(kResourceLeaseFailed), std::string(kResourceLeaseFailedMessage));
}

// Creates the folder on demand, so the first lease needs no set-up step.
StepResult<fs::path> lease_folder() {
  auto root = app_claude_dir();
  if (!root) return StepError(std::move(root).error());
  fs::path folder = *root / ".runtime-links" / ".leases";
  if (auto made = platform::ensure_dir(folder); !made) return StepError(std::move(made).error());
  return folder;
}

}  // namespace

std::string lease_file_name(const fs::path& canonical_path) {
  // to_lower replaces invalid UTF-8 first, so every path text has one name.
  return sha256_hex(to_lower(canonical_path.native())) + ".lock";
}

StepResult<ResourceLease> check_resource_leases(const fs::path& canonical_path, bool exclusive) {
  auto folder = lease_folder();
  if (!folder) return std::move(folder).error();
  const fs::path file = *folder / lease_file_name(canonical_path);
  auto lock = platform::FileLock::try_acquire(
      file, exclusive ? platform::FileLock::Sharing::exclusive : platform::FileLock::Sharing::shared);
  // The outer failure means the lock could not be tried at all. It gets its own code because the
  // path may or may not be in use then.
  if (!lock) {
    StepError e(std::move(lock).error());
    return std::move(e).context(lease_failed_error());
  }
  // An empty inner value means another holder conflicts. No errno comes with it, so EWOULDBLOCK is
  // filled in by hand as both text and number.
  if (!*lock) {
    StepError e(Error::plain(errno_text(EWOULDBLOCK)));
    e.os_error = EWOULDBLOCK;
    return std::move(e).context(in_use_error());
  }
  return ResourceLease(canonical_path, std::move(**lock), exclusive);
}

std::size_t sweep_stale_leases(const fs::path& lease_folder) {
  std::size_t removed = 0;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing: a folder that cannot be opened gives 0,
  // and a failure midway ends the loop with the count so far.
  for (fs::directory_iterator it(lease_folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->path().extension() != ".lock" || !it->is_regular_file(kind)) continue;
    auto gone = platform::remove_if_unlocked(it->path());
    // Adds one only when the call succeeded and reports a removal; a file that is held or fails is
    // passed over.
    removed += gone && *gone;
  }
  return removed;
}

StepResult<std::vector<ResourceLease>> lease_source_and_ancestors(const fs::path& canonical_dir,
                                                                  std::set<fs::path>& held) {
  std::vector<ResourceLease> leases;
  // Paths reach `held` only after the whole walk succeeded. A failure midway ends the new leases,
  // and `held` must not name paths that are no longer leased.
  std::vector<fs::path> taken;
  for (fs::path p = canonical_dir;; p = p.parent_path()) {
    // A held path is skipped but the walk goes on. With "/" and "/a" in `held`, a call for
    // "/a/b/c" leases "/a/b/c" and "/a/b" only.
    if (!held.contains(p)) {
      auto lease = check_resource_leases(p, false);
      if (!lease) return std::move(lease).error();  // the leases taken so far end here
      leases.push_back(std::move(*lease));
      taken.push_back(p);
    }
    // Tested after the lease, so the root itself is leased too. The empty-parent test ends the
    // walk for a relative path such as "a".
    if (p == p.root_path() || p.parent_path() == p || p.parent_path().empty()) break;
  }
  held.insert(taken.begin(), taken.end());
  return leases;
}

StepResult<fs::path> resolve_lease_path(const fs::path& target) {
  std::error_code ec;
  // A dangling link exists as an entry but has no canonical path; it falls through and is leased
  // as its parent plus its own name.
  if (path_entry_exists(target)) {
    fs::path canonical = fs::canonical(target, ec);
    if (!ec) return canonical;
  }
  fs::path parent = target.parent_path();
  if (parent.empty()) return StepError(Error::plain("Resource target has no parent"));
  fs::path name = target.filename();
  if (name.empty()) return StepError(Error::plain("Resource target has no name"));
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec)
    return StepError::os("Runtime resource is unavailable: " + parent.string(), ec.value());
  return canonical_parent / name;
}

StepStatus replace_resource_target(const fs::path& target, const fs::path& backup,
                                   const fs::path& staged) {
  auto lease_path = resolve_lease_path(target);
  if (!lease_path) return std::move(lease_path).error();
  auto lease = check_resource_leases(*lease_path, true);
  if (!lease) return std::move(lease).error();
  // Looked up under the lease, and remembered because the rollback and the final clean-up depend
  // on whether a backup was made.
  const bool had_target = path_entry_exists(target);
  if (had_target) {
    if (auto moved = rename_no_replace(target, backup); !moved)
      return std::move(moved).error().context(Error::plain(fmt::format(
          "Failed to move existing plugin directory {} to backup {}", target.string(),
          backup.string())));
  }
  if (auto moved = rename_no_replace(staged, target); !moved) {
    // Puts the old folder back before reporting. The caller gets the error of the failed move,
    // whatever the rollback did.
    if (had_target && path_entry_exists(backup)) (void)rename_no_replace(backup, target);
    return std::move(moved).error().context(Error::plain(fmt::format(
        "Failed to move staged plugin directory {} into {}", staged.string(), target.string())));
  }
  if (had_target) (void)platform::remove_tree(backup);
  return {};
}

StepStatus remove_resource_target(const fs::path& target, const fs::path& folder) {
  // The lease covers `target` while the deletion works on `folder`; the two may differ. If the
  // path cannot be resolved or leased, nothing is deleted.
  auto lease_path = resolve_lease_path(target);
  if (!lease_path) return std::move(lease_path).error();
  auto lease = check_resource_leases(*lease_path, true);
  if (!lease) return std::move(lease).error();
  if (auto failed = platform::remove_tree(folder)) {
    StepError cause(failed->error);
    cause.os_error = failed->os_error;
    return remove_resource_dir_error(folder, std::move(cause));
  }
  return {};
}

}  // namespace corvane::services::extensions
