// Creating, renaming and deleting entries of a project's file tree, and the entry-name rules.
//
// Links: a rename or delete whose path names a symbolic link acts on the link itself (the link
// is renamed or removed, its destination left alone); a folder is removed depth first through
// directory descriptors without following any link inside it (platform/remove_tree.h). A new
// file is created O_EXCL, so an entry that appeared after the existence test is never emptied.
//
// Every change drops the project's cached listings. Errors are one text: the path checks'
// (project_paths.h), the OS error text, or the constants below. Blocking.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "services/project_files/file_entry.h"
#include "services/project_files/project_file_state.h"

namespace corvane::services::project_files {

inline constexpr std::string_view kInvalidCreateKind = "Invalid create entry kind";
inline constexpr std::string_view kParentNotDirectory = "Parent path is not a directory";
inline constexpr std::string_view kNameEmpty = "Name cannot be empty";
inline constexpr std::string_view kInvalidFileName = "Invalid file name";
inline constexpr std::string_view kNameHasSeparator = "Name cannot contain path separators";
inline constexpr std::string_view kEntryExists = "Entry already exists";
inline constexpr std::string_view kCannotRenameRoot = "Cannot rename project root";
inline constexpr std::string_view kExtensionChange = "Renaming file extension is not allowed";
inline constexpr std::string_view kTargetExists = "Target name already exists";
inline constexpr std::string_view kCannotDeleteRoot = "Cannot delete project root";

// The trimmed name, or the first rule it breaks.
Result<std::string> check_entry_name(std::string_view name);

// The text after the last "." of a name, "" when none (".gitignore" has none).
std::string_view name_extension(std::string_view name);

// `kind` is "file" or "directory"; `parent` the project-relative folder to hold the entry.
Result<ProjectFileEntry> create_project_entry(ProjectFileState& state, std::string_view root,
                                              std::string_view parent, std::string_view name,
                                              std::string_view kind);
Result<ProjectFileEntry> rename_project_entry(ProjectFileState& state, std::string_view root,
                                              std::string_view path, std::string_view new_name);
Status delete_project_entry(ProjectFileState& state, std::string_view root, std::string_view path);

}  // namespace corvane::services::project_files
