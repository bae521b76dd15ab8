/*
 * Lists the rule files of a scope and combines them with the stored lists of disabled rules. A
 * scope resolves to a folder, the folder's files are read and sorted, and list_rule_entries marks
 * each as enabled or not, then adds disabled entries that have no file. A setting that cannot be
 * read or parsed counts as an empty list with a warning, whereas a folder that exists but cannot
 * be read is an error. list_rules awaits the database first and then does the file work in one
 * job, on the runtime when there is one.
 */
#include "services/rules/rule_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "core/logging.h"
#include "core/os_error.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time_util.h"
#include "platform/folders.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"
#include "services/project_files/project_paths.h"

namespace corvane::services::rules {
namespace {

using nlohmann::json;

void warn(const std::string& text) { log_target(kRulesLogTarget)->warn("{}", text); }

// Removes forward slashes only, so callers convert backslashes first. A text made up of slashes
// alone becomes empty.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The stored value of `key`, or none (the warning logged) when it cannot be read.
std::optional<std::string> read_setting_or_warn(db::Connection& conn, std::string_view key) {
  auto v = db::query_setting(conn, key);
  if (v) return std::move(*v);
  warn("读取设置 " + std::string(key) + " 失败，按空名单降级：" + v.error().text());
  return std::nullopt;
}

Result<json> parse_json(std::string_view text) {
  // The library throws on malformed text. The exception is turned into an error here so that
  // callers can fall back to an empty list.
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return Error::plain(e.what());
  }
}

Result<std::vector<std::string>> texts_of(const json& v) {
  if (!v.is_array()) return Error::plain("expected an array of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // One element of another type rejects the whole array: ["a.md", 1] is an error, not a list
    // with "a.md".
    if (!e.is_string()) return Error::plain("expected a string in the array");
    out.push_back(e.get<std::string>());
  }
  return out;
}

template <class T>
T or_empty(const std::optional<std::string>& stored, std::string_view key,
           Result<T> (*parse)(std::string_view)) {
  // No stored text is the normal state before anything was disabled, so it gives an empty value
  // without a warning. Only text that fails to parse is logged.
  if (!stored) return T{};
  auto parsed = parse(*stored);
  if (parsed) return std::move(*parsed);
  warn("停用名单解析失败（" + std::string(key) + "），按空名单降级：" + parsed.error().text());
  return T{};
}

}  // namespace

Result<std::string> require_project_path(const std::optional<std::string>& project_path) {
  if (!project_path) return Error::plain(std::string(kProjectPathRequired));
  // The trimmed text is what callers build the folder and the key from, so surrounding blanks do
  // not lead to a different project.
  std::string_view trimmed = trim(*project_path);
  if (trimmed.empty()) return Error::plain(std::string(kProjectPathRequired));
  return std::string(trimmed);
}

Result<fs::path> global_rules_dir() {
  auto home = platform::home_dir();
  if (!home) return Error::plain(std::string(kNoHomeFolder));
  return *home / ".claude" / "rules";
}

Result<ResolvedScope> resolve_rule_scope(std::string_view scope,
                                         const std::optional<std::string>& project_path) {
  if (scope == kGlobalScope) {
    auto dir = global_rules_dir();
    if (!dir) return std::move(dir).error();
    // The result carries the constant rather than the caller's text, and later code compares it
    // with the same constants.
    return ResolvedScope{std::move(*dir), kGlobalScope};
  }
  if (scope == kProjectScope) {
    auto project = require_project_path(project_path);
    if (!project) return std::move(project).error();
    return ResolvedScope{fs::path(*project) / ".claude" / "rules", kProjectScope};
  }
  return Error::plain(std::string(kUnknownScope) + std::string(scope));
}

Result<std::vector<RuleFile>> list_rule_files(const fs::path& folder) {
  struct stat st {};
  // A folder that is missing, or a path that is not a folder, means no rules yet and gives an
  // empty list. The unique_ptr below closes the directory on every return.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::vector<RuleFile>{};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir)
    return Error::plain("读取目录 " + folder.string() + " 失败：" + os_error_text(errno));
  std::vector<RuleFile> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return Error::plain(os_error_text(errno));
      break;
    }
    const std::string_view name = e->d_name;
    // The suffix test is case-sensitive, so "A.MD" is not listed. Names that are not valid UTF-8
    // are passed over, which keeps the names in the entries valid text.
    if (name == "." || name == ".." || !name.ends_with(".md") || !is_valid_utf8(name)) continue;
    fs::path path = folder / std::string(name);
    // The listing's own type spares a stat for a plain file; a link (followed) or a file
    // system that gives no type is asked.
    if (e->d_type != DT_REG) {
      struct stat fst {};
      if (::stat(path.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
    }
    out.push_back(RuleFile{std::string(name), std::move(path)});
  }
  // readdir promises no order, so the names are sorted by bytes to give the same list each time.
  std::sort(out.begin(), out.end(), [](const RuleFile& a, const RuleFile& b) { return a.name < b.name; });
  return out;
}

std::optional<std::string> rule_modified_at(const fs::path& path) {
  struct stat st {};
  // A file that cannot be examined, or one dated before 1970, has no time instead of failing the
  // listing.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return format_rfc3339(SysTime(std::chrono::duration_cast<SysTime::duration>(since_epoch)));
}

std::string path_to_slash_string(const fs::path& path) {
  // Made for display and comparison: invalid bytes are replaced and backslashes turned into
  // slashes, so the text need not open the same file. File access keeps using the fs::path.
  return replace_all(from_utf8_lossy(path.native()), "\\", "/");
}

std::string normalize_rule_path_key(std::string_view text) {
  // Backslashes are converted first so that trailing ones are stripped too: "C:\Work\A.md\"
  // becomes "c:/work/a.md". Lower-casing makes paths that differ only in case compare equal.
  return to_lower(strip_trailing_slashes(replace_all(text, "\\", "/")));
}

std::string rule_project_key(std::string_view trimmed_project_path) {
  // Resolving the folder lets different spellings of one project share a key. When it cannot be
  // resolved, for instance because it was deleted, the given text is used so that its list can
  // still be found. This does blocking file work.
  auto root = project_files::canonical_project_dir(fs::path(std::string(trimmed_project_path)));
  return project_key(root ? root->native() : std::string(trimmed_project_path));
}

bool is_rule_disabled(std::string_view name, std::string_view path_text,
                      const std::vector<std::string>& entries) {
  const std::string relative = std::string(kRelativeRulesPrefix) + std::string(name);
  const std::string path_key = normalize_rule_path_key(path_text);
  // An entry may be a bare name, a relative path or a full path. The first two must match exactly,
  // while the full path is compared in normalised form: "/P/.claude/rules/A.md/" disables
  // "/p/.claude/rules/a.md".
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
    return e == name || e == relative || normalize_rule_path_key(e) == path_key;
  });
}

std::pair<std::string, std::string> disabled_rule_entry(const fs::path& folder,
                                                        std::string_view entry) {
  // With folder "/p/.claude/rules", the entry ".claude/rules/sub/a.md" gives the name "a.md" and
  // the path "/p/.claude/rules/sub/a.md". "/q/a.md" keeps its own path, and plain "a.md" is placed
  // in the folder. The prefix is tested first because such an entry also contains slashes.
  const std::string k = strip_trailing_slashes(replace_all(entry, "\\", "/"));
  auto after_last_slash = [](std::string_view s) {
    const auto at = s.rfind('/');
    return std::string(at == std::string_view::npos ? s : s.substr(at + 1));
  };
  if (k.starts_with(kRelativeRulesPrefix)) {
    const std::string rest = k.substr(kRelativeRulesPrefix.size());
    return {after_last_slash(rest), path_to_slash_string(folder / rest)};
  }
  if (k.find('/') != std::string::npos) return {after_last_slash(k), k};
  return {k, path_to_slash_string(folder / k)};
}

Result<std::vector<std::string>> parse_disabled_rule_list(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::move(v).error();
  return texts_of(*v);
}

Result<DisabledProjectRules> parse_disabled_project_rule_map(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::move(v).error();
  if (!v->is_object()) return Error::plain("expected an object of string arrays");
  DisabledProjectRules out;
  for (const auto& [key, value] : v->items()) {
    auto list = texts_of(value);
    // One malformed array fails the whole map, so disabled_map_or_empty then treats every project
    // as having nothing disabled.
    if (!list) return std::move(list).error();
    out[key] = std::move(*list);
  }
  return out;
}

std::vector<std::string> disabled_list_or_empty(const std::optional<std::string>& stored) {
  return or_empty(stored, kDisabledGlobalKey, &parse_disabled_rule_list);
}

DisabledProjectRules disabled_map_or_empty(const std::optional<std::string>& stored) {
  return or_empty(stored, kDisabledProjectKey, &parse_disabled_project_rule_map);
}

std::vector<std::string> read_disabled_global_rules(db::Connection& conn) {
  return disabled_list_or_empty(read_setting_or_warn(conn, kDisabledGlobalKey));
}

DisabledProjectRules read_disabled_project_rules(db::Connection& conn) {
  return disabled_map_or_empty(read_setting_or_warn(conn, kDisabledProjectKey));
}

Task<std::vector<std::string>> load_disabled_global_rules(Database& db) {
  // An unreadable setting is already turned into an empty list inside the job, so the error
  // handled below is a failure of the job itself.
  auto job = [](db::Connection& c) { return Result<std::vector<std::string>>(read_disabled_global_rules(c)); };
  auto list = co_await db.run(std::move(job));
  if (list) co_return std::move(*list);
  warn("读取设置 " + std::string(kDisabledGlobalKey) + " 失败，按空名单降级：" + list.error().text());
  co_return std::vector<std::string>{};
}

Task<DisabledProjectRules> load_disabled_project_rules(Database& db) {
  auto job = [](db::Connection& c) { return Result<DisabledProjectRules>(read_disabled_project_rules(c)); };
  auto map = co_await db.run(std::move(job));
  if (map) co_return std::move(*map);
  warn("读取设置 " + std::string(kDisabledProjectKey) + " 失败，按空名单降级：" + map.error().text());
  co_return DisabledProjectRules{};
}

Result<std::vector<RuleEntry>> list_rule_entries(const ResolvedScope& resolved, std::vector<std::string> disabled) {
  auto files = list_rule_files(resolved.folder);
  if (!files) return std::move(files).error();
  const std::string scope_name(resolved.scope);
  std::vector<RuleEntry> out;
  // Holds the names already listed, the real files first. The second loop therefore adds only
  // entries without a file, and two spellings of one missing rule appear once, with the path of
  // the first.
  std::set<std::string> seen;
  for (const RuleFile& f : *files) {
    seen.insert(f.name);
    RuleEntry e;
    e.name = f.name;
    e.path = path_to_slash_string(f.path);
    e.scope = scope_name;
    e.enabled = !is_rule_disabled(e.name, e.path, disabled);
    e.modified_at = rule_modified_at(f.path);
    out.push_back(std::move(e));
  }
  for (const std::string& entry : disabled) {
    auto [name, path] = disabled_rule_entry(resolved.folder, entry);
    if (!seen.insert(name).second) continue;
    RuleEntry e;
    // Moving is fine here because the insert above stored its own copy of the name.
    e.name = std::move(name);
    e.path = std::move(path);
    e.scope = scope_name;
    e.enabled = false;
    e.exists = false;
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const RuleEntry& a, const RuleEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<RuleEntry>> list_project_rule_entries(const std::string& project_path,
                                                         const DisabledProjectRules& by_project) {
  auto resolved = resolve_rule_scope(kProjectScope, project_path);
  if (!resolved) return std::move(resolved).error();
  const std::string project = *require_project_path(project_path);
  std::vector<std::string> disabled;
  // A project without a key has nothing disabled, so its existing rules are all listed as enabled.
  if (auto it = by_project.find(rule_project_key(project)); it != by_project.end()) disabled = it->second;
  return list_rule_entries(*resolved, std::move(disabled));
}

Task<Result<std::vector<RuleEntry>>> list_rules(Database& db, Runtime* runtime, std::string scope,
                                                std::optional<std::string> project_path) {
  // Scope and path are checked before the database is touched. Success for the project scope also
  // means the path is present and not blank, which the dereference further down relies on.
  auto resolved = resolve_rule_scope(scope, project_path);
  if (!resolved) co_return std::move(resolved).error();
  std::vector<std::string> disabled;
  DisabledProjectRules by_project;
  std::optional<std::string> project;
  if (resolved->scope == kProjectScope) {
    project = *require_project_path(project_path);
    by_project = co_await load_disabled_project_rules(db);
  } else {
    disabled = co_await load_disabled_global_rules(db);
  }

  // The closure owns all it needs, since it may run on another thread while this coroutine is
  // suspended. It is mutable because the list is moved out of its captures.
  auto read_folder = [resolved = *resolved, disabled = std::move(disabled), by_project = std::move(by_project),
                      project = std::move(project)]() mutable -> Result<std::vector<RuleEntry>> {
    // The project's key resolves its folder: file work, done in the same job as the listing.
    if (project)
      if (auto it = by_project.find(rule_project_key(*project)); it != by_project.end()) disabled = std::move(it->second);
    return list_rule_entries(resolved, std::move(disabled));
  };
  if (runtime) co_return co_await runtime->blocking(std::move(read_folder));
  co_return read_folder();
}

}  // namespace corvane::services::rules
