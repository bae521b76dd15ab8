// Where the extension registry keeps and finds things on disk: the application's agent
// configuration root (~/.corvane/.claude, with the installed skills and plugins, the archive
// staging folder, the runtime views and the per-run views with their leases), the user's own
// agent configuration folder, the folder of the built-in bundle; and the one-time move of the
// extension folders of the older layout (~/.corvane/skills, ...) into the root.
//
// The home folder is platform::home_dir() ($HOME, else the user database). Without one there
// is no root: app_claude_dir fails rather than falling back to a folder relative to the
// process's working folder, so nothing is ever written where the program happens to run.
//
// The path rules only read the environment and create nothing. The migration blocks (renames):
// run it on the blocking pool. Thread-safe as far as getenv is.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace corvane::services::extensions {

// <home>/.corvane/.claude; the home folder's error when there is none.
Result<std::filesystem::path> app_claude_dir();

// <home>/.claude, the user's own agent configuration folder (empty list without a home).
std::vector<std::filesystem::path> user_claude_dirs();

// The folder "builtin" of the bundled resources (platform::resource_root()) when it is a
// directory (links followed).
std::optional<std::filesystem::path> builtin_resource_root();
// The same below a given resource folder (the application's, as set-up chose it).
std::optional<std::filesystem::path> builtin_resource_root(const std::filesystem::path& resource_root);

// <home>/.corvane/mcp/quenmark-tfs-2018-mcp, where the TFS MCP package is installed; the home
// folder's error when there is none.
Result<std::filesystem::path> tfs_mcp_install_dir();

// "settings.json" and "settings.local.json" of an agent configuration folder, in this order.
std::vector<std::filesystem::path> claude_settings_files(const std::filesystem::path& dir);

// A folder of skills the user keeps, with the tags its skills are registered with.
struct SkillRoot {
  std::filesystem::path path;
  std::vector<std::string> tags;
};

// <home>/.agents/skills and <home>/.corvane/skills (["installed"]), then every non-blank text of
// "userSkillsDirs" in <app_data_dir>/user-skills.json (["user", "project"]); a root whose text
// equals an earlier one with ASCII case folded is dropped. A file that is missing or does not
// read adds nothing. Blocking (one small read).
std::vector<SkillRoot> user_skill_roots(const std::filesystem::path& app_data_dir);

// user_skill_roots again without reading the file while the home folder, the application data
// folder and user-skills.json's metadata (device, inode, size, change and modification times)
// are those of the last read. A file changed within the last two seconds of a read is read again
// next time: a second write in the same clock tick can leave its times as they were.
// Thread-safe; blocking (one metadata read, sometimes the small read).
class UserSkillRootsCache {
 public:
  std::vector<SkillRoot> roots(const std::filesystem::path& app_data_dir);

 private:
  std::mutex mu_;
  std::optional<std::string> key_;
  std::vector<SkillRoot> roots_;
};

// Moves <home>/.corvane/skills, plugins and tmp, in this order, into app_claude_dir() by one
// rename each that never replaces: when the target already exists both folders stay as they
// are (a warning; it is tried again at the next start) and nothing is merged. Every failure is
// logged under the target "extensions" and skipped; nothing is reported to the caller.
void migrate_legacy_extension_dirs();

}  // namespace corvane::services::extensions
