// The export of a session to a file: the steps behind the session command that do more than
// one store call. (Creating a session and moving it, which involve its expert, live with the
// experts: services/experts/expert_sessions.h.)
//
// Blocking file-system work (export files) runs on the runtime's blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/db/registry_records.h"
#include "services/db/session_records.h"

namespace corvane {
class Runtime;
}

namespace corvane::services {

class Database;

inline constexpr std::string_view kExportPathNotAllowed =
    "EXPORT_PATH_NOT_ALLOWED: 只能导出到保存对话框选择的位置或下载文件夹";

// Where an export may write: a path the save dialog granted, or a file directly or indirectly
// inside `downloads` (an existing folder). Blocking (resolves the parent folder).
Status check_export_target(const std::filesystem::path& target,
                           const std::filesystem::path& downloads, bool granted);

// The session's markdown written to `target` (checked as above against the user's downloads
// folder) through a private temporary file renamed over it, so a failed write never leaves a
// truncated file and a link is never followed.
Task<Status> export_session_to_file(Database& db, Runtime& runtime, std::string id,
                                    std::filesystem::path target, bool granted);

}  // namespace corvane::services
