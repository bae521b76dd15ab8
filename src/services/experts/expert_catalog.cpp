/*
 * Collects the skills and MCP servers an expert can be given and turns them into JSON. The builder
 * is a coroutine that alternates between database queries and file system work sent to the
 * blocking pool. A failed query or scan fails the whole catalog, while an installed skill without
 * its file is just left out.
 */
#include "services/experts/expert_catalog.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/runtime.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/db/registry_records.h"
#include "services/project_files/project_skill_scan.h"

namespace corvane::services::experts {

namespace {

nlohmann::ordered_json items_value(const std::vector<ExpertCatalogItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& i : items)
    out.push_back(nlohmann::ordered_json{{"id", i.id}, {"name", i.name}, {"description", i.description}});
  return out;
}

// Lists the refused states, so any other status, including one added later, is offered.
bool offered_status(ExtensionStatus s) {
  return s != ExtensionStatus::disabled && s != ExtensionStatus::invalid && s != ExtensionStatus::blocked;
}

}  // namespace

nlohmann::ordered_json ExpertCatalog::to_value() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["skills"] = items_value(skills);
  out["mcps"] = items_value(mcps);
  return out;
}

Task<Result<ExpertCatalog>> build_expert_catalog(Database& db, Runtime& runtime, std::string project_path) {
  // Later steps use the path returned by the validation, not the caller's spelling.
  if (!project_path.empty()) {
    auto dir = co_await runtime.blocking([p = project_path] { return validate_project_dir(p); });
    if (!dir) co_return std::move(dir).error();
    project_path = std::move(*dir);
  }
  auto resources = co_await db.list_extension_resources();
  if (!resources) co_return std::move(resources).error();
  std::vector<ExtensionResource> candidates;
  // The path must be present and not empty, because the file test below dereferences it unchecked.
  for (auto& r : *resources)
    if (r.kind == ExtensionKind::skill && offered_status(r.status) && r.storage_path_summary &&
        !r.storage_path_summary->empty())
      candidates.push_back(std::move(r));
  // The SKILL.md tests and the project scan touch the file system.
  auto files = [candidates = std::move(candidates), project_path]() -> Result<std::vector<ExpertCatalogItem>> {
    std::vector<ExpertCatalogItem> skills;
    for (const auto& r : candidates) {
      struct stat st {};
      const auto file = std::filesystem::path(*r.storage_path_summary) / "SKILL.md";
      // stat follows links, so a linked SKILL.md counts as long as it ends at a regular file.
      if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      skills.push_back({r.id, r.name, r.description.value_or("")});
    }
    if (!project_path.empty()) {
      auto listed = project_files::list_project_skills(project_path);
      if (!listed) return std::move(listed).error();
      // The prefix sets project ids apart from installed ones: relative path a/b becomes
      // "project:a/b".
      for (const auto& s : *listed)
        skills.push_back({"project:" + s.relative_path, s.name, "项目 Skill · " + s.description});
    }
    return skills;
  };
  auto skills = co_await runtime.blocking(std::move(files));
  if (!skills) co_return std::move(skills).error();
  auto servers = co_await db.list_mcp_servers();
  if (!servers) co_return std::move(servers).error();
  ExpertCatalog catalog;
  catalog.skills = std::move(*skills);
  for (const auto& s : *servers) {
    if (!s.enabled) continue;
    // Id fs with display name Files shows as "Files（fs）"; with no display name, or one equal to
    // the id, it shows as "fs".
    std::string name = s.display_name && *s.display_name != s.id ? *s.display_name + "（" + s.id + "）" : s.id;
    catalog.mcps.push_back({s.id, std::move(name), ""});
  }
  co_return catalog;
}

}  // namespace corvane::services::experts
