// How an installer puts a downloaded package tree in place of an installed package folder: the
// new tree is copied into the folder's work-copy sibling, the installed folder renamed to its
// backup sibling, the work copy renamed into place. The backup stays until the install is
// through (a later failed step, npm or the registration, brings it back) and is then removed.
//
// The siblings replace the folder name's extension ("weather" -> "weather.tmp" and
// "weather.backup"; "tools.beta" -> "tools.tmp" and "tools.backup"), so "tools.alpha" and
// "tools.beta" share them: the folder lock is keyed by the siblings' common stem, which keeps
// such installs apart.
//
// Blocking file work: run it on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::services::packages {

// The installed commit inside a package folder: the commit text exactly, no line end.
inline constexpr std::string_view kCommitMarker = ".commit-sha";
inline constexpr std::string_view kInvalidInstallFolder = "Invalid package install folder name: ";

// Whether something is at `p` / a directory is at `p`, links not followed (a link is itself).
bool entry_exists(const std::filesystem::path& p);
bool is_real_directory(const std::filesystem::path& p);

std::filesystem::path work_copy_sibling(const std::filesystem::path& target);
std::filesystem::path backup_sibling(const std::filesystem::path& target);

// The key of the folder lock of `target`: its name without the extension its siblings replace.
std::string folder_lock_key(const std::filesystem::path& target);

// A name that would address a sibling of its own (ending in ".tmp" or ".backup") or the parent
// folder (only dots, or empty) is refused with kInvalidInstallFolder + the name.
Status check_install_folder_name(std::string_view name);

// Puts a copy of `package_root` in place of `target`, carrying over an installed node_modules
// the new tree lacks; the copy follows no link out of the tree (copy_package_tree). A stale work
// copy is removed first. On a failed swap the installed folder is put back.
Status replace_package_dir(const std::filesystem::path& package_root, const std::filesystem::path& target);

// Undoes replace_package_dir: the backup back in place, or (first install) the target removed.
Status restore_package_backup(const std::filesystem::path& target);

// Removes the backup; never fails.
void remove_package_backup(const std::filesystem::path& target);

// The marker's whole text, or none.
std::optional<std::string> read_commit_marker(const std::filesystem::path& dir);
Status write_commit_marker(const std::filesystem::path& dir, const std::string& commit);

}  // namespace corvane::services::packages
