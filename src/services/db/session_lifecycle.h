// The steps behind the session commands that do more than one store call: creating a session
// (its expert, resources, endpoint and model), moving it to another project folder, and
// exporting it to a file.
//
// Blocking file-system work (project folders, skill files, export files) runs on the runtime's
// blocking pool.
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

inline constexpr std::string_view kEndpointModelUnavailable = "所选端点或模型已不可用，请重新选择";
inline constexpr std::string_view kExportPathNotAllowed =
    "EXPORT_PATH_NOT_ALLOWED: 只能导出到保存对话框选择的位置或下载文件夹";

// What the window asks a new session to be; every member may be left out.
struct SessionCreateRequest {
  std::optional<std::string> title;
  std::optional<std::string> project_path;
  std::optional<std::string> model;
  std::optional<std::string> expert_id;
  std::optional<std::string> endpoint_id;
  std::optional<ExpertHandoffReference> handoff;
};

// The expert (bound to the project, its skills and MCP servers still usable), then the endpoint
// and model (the request's, else the expert's, else the settings' defaults; an endpoint and
// model both named must still be offered), then one write of the session with its expert and
// endpoint. Answers the stored session.
Task<Result<Session>> create_session(Database& db, Runtime& runtime, SessionCreateRequest request);

// The endpoint exists and offers the model as active; else kEndpointModelUnavailable (or the
// read's error). Checked before a session is given a new endpoint and model.
Task<Status> ensure_expert_endpoint_model(Database& db, const std::string& endpoint_id,
                                          const std::string& model_id);

// Moves the session to another project folder. An expert session stays bound to its project:
// the same folder is accepted unchanged, another refused. True when the row changed (the
// session's agent connection is then of the old folder).
Task<Result<bool>> move_session_project(Database& db, Runtime& runtime, const std::string& id,
                                        std::string project_path);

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
