// What the expert editor may offer for a project: the installed skills, the project's own
// skills ("project:" ids) and the enabled MCP servers. Read-only.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/task.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}

namespace corvane::services::experts {

struct ExpertCatalogItem {
  std::string id;
  std::string name;
  std::string description;
};

struct ExpertCatalog {
  std::vector<ExpertCatalogItem> skills;
  std::vector<ExpertCatalogItem> mcps;
  nlohmann::ordered_json to_value() const;
};

// `project_path` empty: no project (installed skills and servers only).
Task<Result<ExpertCatalog>> build_expert_catalog(Database& db, Runtime& runtime, std::string project_path);

}  // namespace corvane::services::experts
