// Resource discovery: brings the registry in line with what lies on disk (the built-in bundle,
// the TFS MCP package, the MCP servers of the user's agent settings files, the skills of the
// user's agent configuration folders and skill roots), measures with the runtime fingerprint
// what that changed, and caches the outcome until a watched input changes.
//
// One scan at a time per process: every refresh holds the scan state's asynchronous lock from
// start to end, so a second caller waits and then takes the first one's outcome (scanned false)
// unless something changed since. A refresh with nothing changed does no file or database work.
//
// What a scan registers: settings-file MCP servers are inserted disabled and never replace a row
// (the user's own edits of a server survive every scan); built-in and TFS registrations change
// only rows of their own source; skills are upserted as local resources (an existing row keeps
// its switch). A failing source never stops the others: the outcome carries the first error (and
// a line for every skipped skill folder) and the next refresh scans again.
//
// Thread-safe; the file and database work runs on the blocking pool and the database thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/extensions/scan_outcome.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}

namespace corvane::services::extensions {

class ProjectSkillsState;
struct SkillRoot;

inline constexpr std::string_view kTfsMcpMissingServers = "mcp.json missing mcpServers";
inline constexpr std::string_view kFingerprintUnavailable = "Resource fingerprint unavailable";
inline constexpr std::string_view kSkillFolderSkipped = "技能文件夹未注册：";

// Where a scan looks, besides the inputs it watches.
struct ScanSources {
  std::optional<std::filesystem::path> builtin_root;
  std::vector<std::filesystem::path> user_claude_dirs;
  std::filesystem::path app_data_dir;
  std::optional<std::filesystem::path> tfs_package_dir;
};

// The paths whose changes make a scan stale: user-skills.json, the TFS package's mcp.json, the
// built-in root, each agent configuration folder's skills, skill and settings files, the user
// skill roots (user_skill_roots of sources.app_data_dir), the application's skills and plugins
// folders and `storage_paths`.
std::vector<std::filesystem::path> resource_scan_inputs(const ScanSources& sources,
                                                        const std::vector<std::string>& storage_paths,
                                                        const std::vector<SkillRoot>& skill_roots);

// The skills of `roots` (find_skill_directories; a folder that does not read as a package is
// read in the older SKILL.md form with `tags`), `tags` appended, validated, upserted as local
// resources. A folder that reads as no valid skill is skipped and the rest registered; the
// answer then names every skipped folder, one line each (kSkillFolderSkipped + folder + "：" +
// why). A root that cannot be searched, or a failed write, ends the call; rows written before
// it stay.
Task<Status> sync_skill_roots(Runtime& runtime, Database& db, std::vector<std::filesystem::path> roots,
                              std::vector<std::string> tags);

// The one scan entry (see above). `called_at_count` is the state's scan count when the caller's
// refresh began: a forced refresh takes the outcome of a scan that ended after it. Never fails
// as a whole: failures end up in the outcome.
Task<ScanOutcome> refresh_resource_scan(ProjectSkillsState& state, Runtime& runtime, Database& db,
                                        std::vector<std::filesystem::path> inputs, ScanSources sources,
                                        bool force, std::uint64_t called_at_count);

// The outcome's error text, else kFingerprintUnavailable without a result, else the result.
Result<RescanResult> take_scan_fingerprint(const ScanOutcome& outcome);

}  // namespace corvane::services::extensions
