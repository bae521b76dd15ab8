/*
 * Copies a package folder recursively into a temporary sibling of its target, then hands the
 * finished copy to replace_resource_target for the swap. The source is resolved once, and that
 * root goes down unchanged through the recursion, because links at every depth are judged against
 * it. The first error ends the copy and travels up as a Status; the staging step adds context to
 * it and clears up the partial copy.
 */
#include "services/extensions/package_staging.h"

#include <sys/stat.h>

#include <system_error>

#include "core/logging.h"
#include "core/uuid.h"
#include "platform/remove_tree.h"
#include "services/extensions/source_leases.h"

namespace corvane::services::extensions {
namespace {

namespace fs = std::filesystem;

auto logger() { return log_target("extensions"); }

// Compares whole components, not characters: /p/ab is not within /p/a, while /p/a/b and /p/a
// itself are.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// True when the link at `link` (inside the package at `root`, canonical) names a place inside
// the package however it is resolved: its text is relative, the lexical join stays inside and so
// does the real path of what it names (when that exists).
bool link_stays_inside(const fs::path& link, const fs::path& target, const fs::path& root) {
  if (target.empty() || target.is_absolute()) return false;
  // For a link /p/a/l in package /p, the target ../b joins to /p/b and passes; ../../x joins to /x
  // and is refused.
  const fs::path joined = (link.parent_path() / target).lexically_normal();
  if (!within(joined, root)) return false;
  std::error_code ec;
  // The lexical check cannot see links in the middle of the path, so the real path is tested too.
  // weakly_canonical accepts a missing tail, so a dangling link that stays inside passes.
  const fs::path real = fs::weakly_canonical(joined, ec);
  return !ec && within(real, root);
}

Status copy_tree(const fs::path& source, const fs::path& dest, const fs::path& root) {
  std::error_code ec;
  fs::create_directory(dest, ec);
  if (ec) return fail_plain(fmt::format("Failed to create {}: {}", dest.string(), ec.message()));
  fs::permissions(dest, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, ec);
  fs::directory_iterator it(source, ec);
  if (ec) return fail_plain(fmt::format("Failed to read {}: {}", source.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_plain(fmt::format("Failed to read {}: {}", source.string(), ec.message()));
    const fs::path from = it->path();
    const fs::path to = dest / from.filename();
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
      return fail_plain(fmt::format("Failed to read {}: {}", from.string(), std::generic_category().message(errno)));
    if (S_ISDIR(st.st_mode)) {
      if (Status s = copy_tree(from, to, root); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail_plain(fmt::format("Failed to copy {}: {}", from.string(), ec.message()));
    } else if (S_ISLNK(st.st_mode)) {
      const fs::path target = fs::read_symlink(from, ec);
      if (ec) return fail_plain(fmt::format("Failed to read {}: {}", from.string(), ec.message()));
      if (!link_stays_inside(from, target, root)) {
        logger()->warn("Skipped package link that leaves the package path={}", from.string());
        continue;
      }
      fs::create_symlink(target, to, ec);
      if (ec) return fail_plain(fmt::format("Failed to copy {}: {}", from.string(), ec.message()));
    } else {
      logger()->warn("Skipped special file in package path={}", from.string());
    }
  }
  // A failed increment turns the iterator into the end iterator, so a read error midway ends the
  // loop and is caught here.
  if (ec) return fail_plain(fmt::format("Failed to read {}: {}", source.string(), ec.message()));
  return ok_status();
}

}  // namespace

Status copy_package_tree(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  // Must be canonical, since link_stays_inside compares it with resolved real paths.
  const fs::path root = fs::canonical(source, ec);
  if (ec) return fail_plain(fmt::format("Failed to read {}: {}", source.string(), ec.message()));
  if (!fs::is_directory(root, ec)) return fail_plain(fmt::format("Failed to read {}: Not a directory", source.string()));
  return copy_tree(root, dest, root);
}

StepStatus stage_package_directory(const fs::path& source, const fs::path& target) {
  const fs::path parent = target.parent_path();
  // The temporary names are built beside the target, so it needs a parent and a last component: x
  // has no parent, /store/x/ has no filename.
  if (parent.empty() || !target.has_filename())
    return StepError(Error::plain("Invalid plugin target path " + target.string()));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return StepError::os(fmt::format("Failed to create {}", parent.string()), ec.value());
  const fs::path staging = parent / (".installing-" + new_uuid_v4());
  const fs::path backup = parent / (".backup-" + new_uuid_v4());

  StepStatus outcome{};
  if (Status copied = copy_package_tree(source, staging); !copied) {
    outcome = StepError(std::move(copied).error())
                  .context(Error::plain(fmt::format("Failed to stage plugin directory {} into {}", source.string(),
                                                    staging.string())));
  } else {
    outcome = replace_resource_target(target, backup, staging);
    // Success leaves here, so the cleanup below runs only after a failed copy or swap.
    if (outcome) return outcome;
  }
  (void)platform::remove_tree(staging);
  // The backup goes back only when the target's place is empty. symlink_status looks at the entry
  // itself, so a dangling link counts as present.
  if (fs::exists(fs::symlink_status(backup, ec)) && !fs::exists(fs::symlink_status(target, ec)))
    fs::rename(backup, target, ec);
  return outcome;
}

}  // namespace corvane::services::extensions
