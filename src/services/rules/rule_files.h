// Rule files and their scopes: the Markdown files that steer the agent, one folder in the
// user's home (global) and one in each project, and the two settings rows that switch single
// rules off without deleting them.
//
// The read side keeps no state and never creates a folder: every call reads the folder and the
// settings again. A disabled list that cannot be read or parsed is a logged warning and counts
// as empty, so every rule then shows as enabled; nothing here fails an agent start.
//
// Keys of projects in the disabled map are project_key of the project's canonical folder (the
// raw text when the folder cannot be resolved): Linux paths are case-sensitive, and the window,
// the launch and the queue name the same project through different spellings of its folder.
//
// Thread-safe; the folder work blocks on the file system, the settings reads are database jobs.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::rules {

namespace fs = std::filesystem;

inline constexpr std::string_view kGlobalScope = "global";
inline constexpr std::string_view kProjectScope = "project";
inline constexpr std::string_view kIncludeClaudeMdKey = "rules.includeClaudeMd";
inline constexpr std::string_view kIncludeAgentsMdKey = "rules.includeAgentsMd";
inline constexpr std::string_view kDisabledGlobalKey = "rules.disabledGlobalRules";
inline constexpr std::string_view kDisabledProjectKey = "rules.disabledProjectRules";
// The prefix of a project's disabled entries, and of the relative form of any rule.
inline constexpr std::string_view kRelativeRulesPrefix = ".claude/rules/";
inline constexpr const char* kRulesLogTarget = "rules";

inline constexpr std::string_view kUnknownScope = "未知规则作用域：";
inline constexpr std::string_view kProjectPathRequired = "project 作用域必须提供项目路径";
inline constexpr std::string_view kNoHomeFolder = "无法解析用户主目录";

struct ResolvedScope {
  fs::path folder;
  std::string_view scope;  // kGlobalScope or kProjectScope
};
// The rules folder of "global" or "project" (exact texts); kUnknownScope + scope otherwise.
Result<ResolvedScope> resolve_rule_scope(std::string_view scope,
                                         const std::optional<std::string>& project_path);
// The project path trimmed of white space, or kProjectPathRequired when absent or blank.
Result<std::string> require_project_path(const std::optional<std::string>& project_path);
// ~/.claude/rules, or kNoHomeFolder.
Result<fs::path> global_rules_dir();

struct RuleFile {
  std::string name;  // the whole file name, ".md" included
  fs::path path;
};
// The regular files (links followed) directly in `folder` whose UTF-8 names end in ".md",
// in byte order of their names. A missing folder is empty; an unreadable one is
// "读取目录 <folder> 失败：<error>".
Result<std::vector<RuleFile>> list_rule_files(const fs::path& folder);

// The file's modification time as RFC 3339 UTC; none when it cannot be read or lies before 1970.
std::optional<std::string> rule_modified_at(const fs::path& path);

// The path as UTF-8 text (invalid bytes replaced) with every backslash turned into "/".
std::string path_to_slash_string(const fs::path& path);
// Backslashes to "/", every trailing "/" dropped, full Unicode lower case: the form in which
// rule paths are compared.
std::string normalize_rule_path_key(std::string_view text);
// The key of a project in the disabled map (see the header comment). Blocking.
std::string rule_project_key(std::string_view trimmed_project_path);

// Whether an entry names the rule: its bare name, ".claude/rules/" + name, or its full path
// in any case and with either separator (`path_text` is path_to_slash_string of the file).
bool is_rule_disabled(std::string_view name, std::string_view path_text,
                      const std::vector<std::string>& entries);
// The shown (name, path) of a disabled entry that has no file in `folder`.
std::pair<std::string, std::string> disabled_rule_entry(const fs::path& folder,
                                                        std::string_view entry);

using DisabledProjectRules = std::map<std::string, std::vector<std::string>>;
// The stored forms: an array of texts, an object of arrays of texts (a duplicate key: the last
// wins). The parser's text when the value has another shape; nothing is taken in part.
Result<std::vector<std::string>> parse_disabled_rule_list(std::string_view text);
Result<DisabledProjectRules> parse_disabled_project_rule_map(std::string_view text);

// The stored lists, read in a database job of the caller's (on the locked connection); a
// failed read or parse is logged and gives the empty list or map.
std::vector<std::string> read_disabled_global_rules(db::Connection& conn);
DisabledProjectRules read_disabled_project_rules(db::Connection& conn);
// The same as jobs of their own.
Task<std::vector<std::string>> load_disabled_global_rules(Database& db);
Task<DisabledProjectRules> load_disabled_project_rules(Database& db);
// The parse of a stored value with the warning of a failure; `stored` none: empty.
std::vector<std::string> disabled_list_or_empty(const std::optional<std::string>& stored);
DisabledProjectRules disabled_map_or_empty(const std::optional<std::string>& stored);

// One row of rules_list.
struct RuleEntry {
  std::string name;
  std::string path;  // slash form
  std::string scope;
  bool enabled = true;
  bool exists = true;
  std::optional<std::string> modified_at;

  static constexpr auto json_fields() {
    return json_record<RuleEntry>("RuleEntry", json_field("name", &RuleEntry::name),
                                  json_field("path", &RuleEntry::path),
                                  json_field("scope", &RuleEntry::scope),
                                  json_field("enabled", &RuleEntry::enabled),
                                  json_field("exists", &RuleEntry::exists),
                                  json_field("modifiedAt", &RuleEntry::modified_at, json_null_when_absent));
  }
};

// The listing of list_rules with the disabled entries of its scope already read. Blocking.
Result<std::vector<RuleEntry>> list_rule_entries(const ResolvedScope& resolved, std::vector<std::string> disabled);
// The same for the project scope of `project_path` (the stored map gives the project's entries
// by its key): resolve_rule_scope's errors, then list_rule_entries'. Blocking.
Result<std::vector<RuleEntry>> list_project_rule_entries(const std::string& project_path,
                                                         const DisabledProjectRules& by_project);

// The rules of one scope with their enabled state: the listed files, then the disabled entries
// that have no file (each name once), all in byte order of their names. The folder is read on
// `runtime`'s blocking pool (none: in the caller's task).
Task<Result<std::vector<RuleEntry>>> list_rules(Database& db, Runtime* runtime, std::string scope,
                                                std::optional<std::string> project_path);

}  // namespace corvane::services::rules
