// The enabled skills and plugins an agent run may see, as the registry lists them: the rows
// that are enabled, valid and neither invalid nor blocked, with their storage folders, and
// the ids of the legacy project skills among them; and the filter that keeps the ones whose
// folder is really there.
//
// list_enabled_runtime_resources reads the registry on the connection it is given (call it in a
// database job); retain_existing_resource_dirs reads the file system (blocking pool).
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/db/sqlite.h"
#include "services/extensions/view_fs.h"

namespace corvane::services::extensions {

struct RuntimeResourceRef {
  std::string id;
  std::optional<std::string> storage_path;  // as stored
  bool enabled = true;
};

// The canonical folders a digest walked (compute_resource_hash), one per ref in list order: the
// path whose metadata read found a directory (not a link), or empty where the ref had none (no
// storage path, a missing folder, a file). The view built from the same refs links these
// without resolving and reading each again.
using WalkedFolders = std::vector<std::filesystem::path>;

struct RuntimeResourceSet {
  std::vector<RuntimeResourceRef> skills;   // ascending id (byte order)
  std::vector<RuntimeResourceRef> plugins;  // ascending id (byte order)
  std::set<std::string> legacy_project_skill_ids;
};

// A skill row that an older release imported from a project's .claude/skills: source
// "local", tagged "legacy" and "project" (and neither "user" nor "global"), stored in an
// absolute folder without ".." whose parent ends in "/.claude/skills" and is not the
// application's own skills folder. An unreadable manifest is not one.
bool is_legacy_project_skill(std::string_view source, std::string_view manifest_json,
                             const std::optional<std::string>& storage_path,
                             const std::filesystem::path& app_skills_dir);

Result<RuntimeResourceSet> list_enabled_runtime_resources(db::Connection& conn,
                                                          const std::filesystem::path& app_skills_dir);

// Keeps, in order, the refs whose storage path is present, not blank and an existing
// directory (links followed). kWorkCancelled before a ref or after the filter.
StepResult<RuntimeResourceSet> retain_existing_resource_dirs(RuntimeResourceSet set,
                                                             RuntimeWork& work);

}  // namespace corvane::services::extensions
