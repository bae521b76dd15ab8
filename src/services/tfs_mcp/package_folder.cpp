#include "services/tfs_mcp/package_folder.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "core/logging.h"
#include "services/extensions/package_staging.h"

namespace corvane::services::tfs_mcp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderLog = "tfs_mcp";
constexpr std::array<std::string_view, 4> kRootMarkers = {"package.json", "mcp.json", "mcp-config.template.json",
                                                          "mcp-server.js"};

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}

Status os_error(const std::error_code& ec, const fs::path& p) { return Error::plain(ec.message() + ": " + p.string()); }

fs::path sibling(const fs::path& dir, std::string_view extension) {
  return dir.parent_path() / (dir.filename().string() + "." + std::string(extension));
}

}  // namespace

fs::path staging_sibling(const fs::path& install_dir) { return sibling(install_dir, "tmp"); }
fs::path backup_sibling(const fs::path& install_dir) { return sibling(install_dir, "backup"); }

Result<fs::path> find_extracted_root(const fs::path& extracted) {
  std::error_code ec;
  fs::directory_iterator it(extracted, ec);
  if (ec) return Error::plain(ec.message());
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  if (entries.size() == 1 && is_real_dir(entries.front())) return entries.front();
  for (const fs::path& e : entries)
    for (std::string_view m : kRootMarkers)
      if (e.filename() == m) return extracted;
  for (const fs::path& e : entries) {
    if (!is_real_dir(e)) continue;
    for (std::string_view m : kRootMarkers) {
      if (exists_no_follow(e / m)) {
        log_target(kFolderLog)->info("Found wrapper directory dir={} marker={}", e.string(), m);
        return e;
      }
    }
  }
  log_target(kFolderLog)->warn("Unexpected zip structure: no repo-root markers found at any level count={}",
                               entries.size());
  return extracted;
}

Status atomic_install(const fs::path& source, const fs::path& install_dir) {
  std::error_code ec;
  if (!exists_no_follow(install_dir)) {
    fs::create_directories(install_dir.parent_path(), ec);
    if (ec) return os_error(ec, install_dir.parent_path());
    return extensions::copy_package_tree(source, install_dir);
  }
  const fs::path staging = staging_sibling(install_dir);
  const fs::path backup = backup_sibling(install_dir);
  // What an earlier failed run left would mix into the new tree.
  fs::remove_all(staging, ec);
  if (ec) return os_error(ec, staging);
  if (Status copied = extensions::copy_package_tree(source, staging); !copied) {
    fs::remove_all(staging, ec);
    return copied;
  }
  if (is_real_dir(install_dir / "node_modules") && !exists_no_follow(staging / "node_modules")) {
    if (Status kept = extensions::copy_package_tree(install_dir / "node_modules", staging / "node_modules"); !kept) {
      fs::remove_all(staging, ec);
      return kept;
    }
  }
  fs::remove_all(backup, ec);
  fs::rename(install_dir, backup, ec);
  if (ec) {
    const Status failed = os_error(ec, install_dir);
    fs::remove_all(staging, ec);
    return failed;
  }
  fs::rename(staging, install_dir, ec);
  if (ec) {
    log_target(kFolderLog)->warn("Atomic rename failed, restoring backup: {}", ec.message());
    const Status failed = os_error(ec, staging);
    std::error_code ignored;
    fs::rename(backup, install_dir, ignored);
    fs::remove_all(staging, ignored);
    return failed;
  }
  return {};
}

void discard_backup(const fs::path& install_dir) {
  std::error_code ignored;
  fs::remove_all(backup_sibling(install_dir), ignored);
}

Status rollback_install(const fs::path& install_dir) {
  std::error_code ec;
  const fs::path backup = backup_sibling(install_dir);
  if (exists_no_follow(backup)) {
    fs::remove_all(install_dir, ec);
    fs::rename(backup, install_dir, ec);
    if (ec) return os_error(ec, backup);
    log_target(kFolderLog)->info("Rolled back to previous version");
    return {};
  }
  fs::remove_all(install_dir, ec);
  log_target(kFolderLog)->info("Removed failed installation");
  return {};
}

Status install_npm_dependencies(packages::PackageInstalls& installs, const NpmSetup& npm, const fs::path& install_dir) {
  if (!exists_no_follow(install_dir / "package.json")) {
    log_target(kFolderLog)->info("No package.json present, skipping npm install (zero-dependency MCP)");
    return {};
  }
  auto command = packages::find_npm(npm.node_program);
  bool usable = false;
  if (command) usable = installs.run_npm(*command, {"--version"}, install_dir, npm.timeout, npm.guard).success();
  if (!usable) {
    if (is_real_dir(install_dir / "node_modules")) {
      log_target(kFolderLog)->info("npm not available, using existing node_modules");
      return {};
    }
    if (Status back = rollback_install(install_dir); !back) return back;
    return Error::plain(std::string(kNpmNotFound));
  }
  if (Status removed = packages::remove_package_npmrc(install_dir); !removed) return removed;
  log_target(kFolderLog)->info("Running npm install --production");
  const packages::NpmRun run = installs.run_npm(*command, packages::npm_install_args(), install_dir, npm.timeout, npm.guard);
  if (!run.started) return Error::plain(run.start_error);
  if (!run.success()) {
    if (Status back = rollback_install(install_dir); !back) return back;
    return Error::plain(std::string(kNpmInstallFailed));
  }
  return {};
}

}  // namespace corvane::services::tfs_mcp
