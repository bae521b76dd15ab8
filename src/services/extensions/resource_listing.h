// The registered skills and plugins as the window lists them, and the reads and checks the
// installs share: one skill by id, the refusal to install over a built-in resource, and the
// mark of a resource whose folder is gone.
//
// The listing keeps two resources whose ids differ only in letter case apart (so the user can
// see and switch off the one a mapping conflict names); other duplicates (one id twice, or two
// skills with one name) fold into the best one: an existing folder first, then marketplace over
// built-in over local, then the status. Skills come before plugins, then by lower-cased name,
// then by id.
//
// collapse_duplicate_resources, mark_missing_extension_paths and collect_extension_state look
// up folders (blocking metadata reads, one per folder); the coroutines run their database work
// on the database thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/project_files/composer_drops.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::extensions {

inline constexpr std::string_view kSkillNotFound = "Skill not found: ";
inline constexpr std::string_view kInstalledPathUnavailable = "已安装资源路径不可用";
inline constexpr std::string_view kSkillEntryMissing = "智能体无法加载此技能：文件夹中没有 SKILL.md（智能体不读取 skill.json）";

std::vector<ExtensionResource> collapse_duplicate_resources(std::vector<ExtensionResource> list);

// Resources (skills and plugins) whose folder is not an existing directory: status "invalid"
// and kInstalledPathUnavailable among the validation errors (once); a skill whose folder holds
// no SKILL.md, which the agent cannot load: kSkillEntryMissing among the errors, and unless it
// is switched off, "invalid" with runtime state "failed". Only the answer changes.
void mark_missing_extension_paths(std::vector<ExtensionResource>& list);

// The registered skill whose id equals `id` exactly; kSkillNotFound + id otherwise.
Task<Result<ExtensionResource>> get_skill_resource(Database& db, std::string id);

// The enabled skills of the registry, as a composer drop may name them.
Task<Result<std::vector<project_files::SkillCandidate>>> drop_skill_candidates(Database& db);

// Before a local or marketplace install of `kind` ("skill" or "plugin") `id`: the id rules
// (services/db/resource_identity.h), then "Built-in <kind> <id> cannot be overwritten by a local install"
// when the stored row of that id comes with the application.
Task<Status> ensure_not_builtin(Database& db, std::string kind, std::string id);

// The registry rows the extension view lists, as read (never changed afterwards).
struct RegistryListing {
  std::vector<ExtensionResource> resources;
  std::vector<McpServerConfig> mcp_servers;
};

// The last listing read, handed out again while the database's write stamp has not moved, so
// that a look at an unchanged registry decodes no row. Used only inside database jobs, which run
// one at a time.
class RegistryListingCache {
 public:
  Result<std::shared_ptr<const RegistryListing>> read(db::Connection& conn);

 private:
  std::optional<db::WriteStamp> stamp_;
  std::shared_ptr<const RegistryListing> listing_;
};

Task<Result<std::shared_ptr<const RegistryListing>>> read_registry_listing(Database& db, RegistryListingCache& cache);

// The stored folders of a listing (the inputs a resource refresh watches), in listing order.
std::vector<std::string> listing_storage_paths(const RegistryListing& listing);

// What the extension view lists: the collapsed resources with the missing folders marked, and
// every MCP server by id.
struct ExtensionState {
  std::vector<ExtensionResource> resources;
  std::vector<McpServerConfig> mcp_servers;
  std::vector<std::string> load_errors;
};
ExtensionState collect_extension_state(const RegistryListing& listing);

}  // namespace corvane::services::extensions
