// The TFS MCP package's folder on disk: where the root of a freshly unpacked repository lies,
// how the new tree replaces the installed one (a staging and a backup sibling, the old copy
// back when the swap fails), how a failed installation is rolled back and how the package's npm
// dependencies are installed.
//
// No network and no database. Blocks on file work and npm: run it from the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "services/packages/package_installs.h"

namespace corvane::services::tfs_mcp {

inline constexpr std::string_view kCommitMarker = ".commit-sha";
inline constexpr std::string_view kNpmNotFound = "npm not found and node_modules missing. Please install Node.js";
inline constexpr std::string_view kNpmInstallFailed = "npm install failed, installation rolled back";

// The folder's siblings "<name>.tmp" and "<name>.backup".
std::filesystem::path staging_sibling(const std::filesystem::path& install_dir);
std::filesystem::path backup_sibling(const std::filesystem::path& install_dir);

// The folder holding the repository's files inside an extraction folder: its only entry when that
// is a directory; the folder itself when a marker file is at its top; else the first directory
// (name order) holding a marker; else the folder itself. The listing's error.
Result<std::filesystem::path> find_extracted_root(const std::filesystem::path& extracted);

// Puts `source` in place as `install_dir`, carrying over an installed node_modules the new tree
// lacks. The copy follows no link out of the tree (copy_package_tree). The installed copy stays
// as the backup sibling until discard_backup: a later failed step (npm) brings it back.
Status atomic_install(const std::filesystem::path& source, const std::filesystem::path& install_dir);
void discard_backup(const std::filesystem::path& install_dir);

// Undoes an installation put in place: the backup back when there is one, else the folder removed.
Status rollback_install(const std::filesystem::path& install_dir);

// Where npm comes from and how long it may take.
struct NpmSetup {
  std::optional<std::filesystem::path> node_program;
  std::optional<std::filesystem::path> guard;
  std::chrono::milliseconds timeout{std::chrono::seconds(600)};
};

// Nothing without package.json; npm missing: the present node_modules kept, else rolled back
// with kNpmNotFound; a failed or expired install rolled back with kNpmInstallFailed; npm that
// does not start: its text, the new files kept.
Status install_npm_dependencies(packages::PackageInstalls& installs, const NpmSetup& npm,
                                const std::filesystem::path& install_dir);

}  // namespace corvane::services::tfs_mcp
