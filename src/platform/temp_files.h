// A per-user private folder for the files that would otherwise go to a shared temp folder,
// and a safe way to open files in it.
//
// The folder is $XDG_RUNTIME_DIR/corvane when XDG_RUNTIME_DIR is an absolute path to a real
// folder (not a link) that we own with mode 0700, else <app data>/tmp. It is created with mode
// 0700; an existing one that is a symbolic link or belongs to another user is refused (an
// error, nothing opened), and one of ours with wider permissions is narrowed to 0700.
// Files are opened relative to the folder's descriptor with O_NOFOLLOW | O_CLOEXEC and created
// with mode 0600, so a link planted at a name is never followed and no child inherits the file.
// Only regular files are opened. Thread-safe; every call checks the folder again.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace corvane::platform {

// Finds (and creates) the private folder.
Result<std::filesystem::path> private_temp_dir();

// A plain file name: not empty, no '/', no NUL, and not "." or "..".
bool is_plain_file_name(std::string_view name);

// Opens `name` in the private folder. `flags` are open(2) flags (O_RDONLY, O_WRONLY | O_CREAT
// | O_APPEND, ...); O_NOFOLLOW and O_CLOEXEC are always added. A name that is not a plain file
// name, a link, or something other than a regular file is an error.
Result<UniqueFd> open_private_file(std::string_view name, int flags);

// Appends `text` to `name` in the private folder, creating it (0600) when missing.
Status append_private_file(std::string_view name, std::string_view text);

// Renames `from` to `to` inside the private folder (both plain names), replacing `to`; a link
// at `from` is renamed itself, never followed. False when `from` does not exist.
Result<bool> rename_private_file(std::string_view from, std::string_view to);

}  // namespace corvane::platform
