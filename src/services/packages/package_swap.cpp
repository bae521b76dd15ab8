/*
 * Swaps a package folder by building the new tree beside it and then renaming. replace_package_dir
 * leaves the previous folder as the backup, and the caller then ends the install with either
 * restore_package_backup or remove_package_backup. The sibling paths are derived from the target
 * alone and no state is kept between calls, so the caller must hold the folder's lock throughout.
 */
#include "services/packages/package_swap.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/logging.h"
#include "services/extensions/package_staging.h"

namespace corvane::services::packages {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSwapLog = "packages";

Status os_error(const std::error_code& ec, const fs::path& p) { return Error::plain(ec.message() + ": " + p.string()); }

fs::path with_extension(const fs::path& target, std::string_view extension) {
  fs::path p = target;
  return p.replace_extension(std::string(extension));
}

}  // namespace

// A dangling link counts as present, so a swap moves it aside like any installed folder. A failed
// lookup reads as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}

fs::path work_copy_sibling(const fs::path& target) { return with_extension(target, ".tmp"); }
fs::path backup_sibling(const fs::path& target) { return with_extension(target, ".backup"); }

// A leading dot starts no extension: ".tools" has the key ".tools" and the work copy ".tools.tmp".
std::string folder_lock_key(const fs::path& target) { return target.filename().stem().string(); }

Status check_install_folder_name(std::string_view name) {
  // all_of is true for an empty range, which is how the empty name gets refused.
  const bool only_dots = std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; });
  if (only_dots || name.ends_with(".tmp") || name.ends_with(".backup"))
    return Error::plain(std::string(kInvalidInstallFolder) + std::string(name));
  return {};
}

Status replace_package_dir(const fs::path& package_root, const fs::path& target) {
  if (Status name = check_install_folder_name(target.filename().string()); !name) return name;
  std::error_code ec;
  const fs::path work = work_copy_sibling(target);
  const fs::path backup = backup_sibling(target);
  // What an earlier failed run left would mix into the new tree.
  fs::remove_all(work, ec);
  if (ec) return os_error(ec, work);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return os_error(ec, target.parent_path());
  // The tree is completed in the work copy before the target is touched, so a failed copy leaves
  // the installed folder as it was.
  if (Status copied = extensions::copy_package_tree(package_root, work); !copied) {
    fs::remove_all(work, ec);
    return copied;
  }
  if (is_real_directory(target / "node_modules") && !entry_exists(work / "node_modules")) {
    // The modules are copied, not moved, so the backup keeps its own set for a rollback.
    if (Status kept = extensions::copy_package_tree(target / "node_modules", work / "node_modules"); !kept) {
      fs::remove_all(work, ec);
      return kept;
    }
  }
  if (!entry_exists(target)) {
    fs::rename(work, target, ec);
    if (ec) {
      const Status failed = os_error(ec, work);
      std::error_code ignored;
      fs::remove_all(work, ignored);
      return failed;
    }
    return {};
  }
  // A rename cannot replace a directory that has entries, so an old backup has to go first.
  fs::remove_all(backup, ec);
  fs::rename(target, backup, ec);
  if (ec) {
    // The error text is built before ec is reused by the clean-up.
    const Status failed = os_error(ec, target);
    fs::remove_all(work, ec);
    return failed;
  }
  fs::rename(work, target, ec);
  if (ec) {
    log_target(kSwapLog)->warn("Atomic rename failed, restoring backup: {}", ec.message());
    const Status failed = os_error(ec, work);
    std::error_code ignored;
    fs::remove_all(target, ignored);
    fs::rename(backup, target, ignored);
    fs::remove_all(work, ignored);
    return failed;
  }
  return {};
}

Status restore_package_backup(const fs::path& target) {
  std::error_code ec;
  const fs::path backup = backup_sibling(target);
  // No backup is taken to mean a first install, and the target is deleted. Calling this after
  // remove_package_backup would therefore delete a good installation.
  if (!entry_exists(backup)) {
    fs::remove_all(target, ec);
    log_target(kSwapLog)->info("Removed failed installation path={}", target.string());
    return {};
  }
  fs::remove_all(target, ec);
  ec.clear();
  fs::rename(backup, target, ec);
  if (ec) return os_error(ec, backup);
  log_target(kSwapLog)->info("Rolled back to previous version path={}", target.string());
  return {};
}

void remove_package_backup(const fs::path& target) {
  std::error_code ignored;
  fs::remove_all(backup_sibling(target), ignored);
}

std::optional<std::string> read_commit_marker(const fs::path& dir) {
  std::ifstream in(dir / kCommitMarker, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty marker file gives an empty text, not none.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return text;
}

Status write_commit_marker(const fs::path& dir, const std::string& commit) {
  const fs::path file = dir / kCommitMarker;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << commit;
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still seen
  // by the check below.
  out.close();
  if (!out) return Error::plain("Failed to write " + file.string());
  return {};
}

}  // namespace corvane::services::packages
