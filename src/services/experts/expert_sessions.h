// The session steps that involve a session's expert: creating a session (with its expert bound
// to the project, its endpoint and model), and moving a session to another project folder.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "services/db/registry_records.h"
#include "services/db/session_records.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}

namespace corvane::services::experts {

inline constexpr std::string_view kExpertSessionNeedsProject = "专家会话必须选择项目";

// What the window asks a new session to be; every member may be left out.
struct SessionCreateRequest {
  std::optional<std::string> title;
  std::optional<std::string> project_path;
  std::optional<std::string> model;
  std::optional<std::string> expert_id;
  std::optional<std::string> endpoint_id;
  std::optional<ExpertHandoffReference> handoff;
};

// The expert (bound to the project, its snapshot built so that every skill and MCP server it
// names is still usable), then the endpoint and model (the request's, else the expert's, else
// the settings' defaults; an endpoint and model both named must still be offered), then one
// write of the session with its frozen expert and endpoint. Answers the stored session.
Task<Result<Session>> create_session(Database& db, Runtime& runtime, SessionCreateRequest request);

// Moves the session to another project folder. An expert session stays bound to its project:
// the same folder is accepted unchanged, another refused. True when the row changed (the
// session's agent connection is then of the old folder).
Task<Result<bool>> move_session_project(Database& db, Runtime& runtime, const std::string& id,
                                        std::string project_path);

}  // namespace corvane::services::experts
