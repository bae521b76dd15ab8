// Files outside a project that a chat link opened for preview, and the check every read and
// checked save of a project file passes first.
//
// A relative path passes unchanged (the caller's own path checks apply). An absolute path
// passes only when it is already canonical (no ".", "..", doubled "/" or link on the way),
// names a regular file, and was admitted for this very project root; it then comes back as
// the file's folder (used as the root) and its name (used as the path). Admissions live in
// ProjectFileState until exit; nothing else about the file is remembered.
//
// Blocking (canonicalisation). Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "services/project_files/project_file_state.h"

namespace corvane::services::project_files {

inline constexpr std::string_view kExternalFileNotOpened =
    "此项目尚未打开该外部文件，请重新点击聊天中的文件路径";
inline constexpr std::string_view kNotFileCode = "not_file";

// The `path` the window uses next for `file` (an absolute path): its project-relative text when
// it lies inside the project, else its canonical path, which is admitted for the project.
Result<std::string> prepare_chat_file_preview(ProjectFileState& state, std::string_view root,
                                              std::string_view file);

// The (root, path) pair the caller goes on with, or the refusal.
Result<std::pair<std::string, std::string>> check_preview_access(const ProjectFileState& state,
                                                                 std::string_view root,
                                                                 std::string_view path);

}  // namespace corvane::services::project_files
