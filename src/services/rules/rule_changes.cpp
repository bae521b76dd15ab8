/*
 * Creates and deletes rule files and edits the stored lists that switch rules off. Callers' names
 * pass through validate_rule_name, which yields the file name used both on disk and in the lists.
 * The two change_* helpers run a small edit function inside a database job and write only when it
 * returns true. Project lists are keyed by a resolved folder path, worked out on the runtime when
 * one is given. Deleting removes the file first and touches the list only after that succeeded.
 */
#include "services/rules/rule_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/os_error.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/unique_fd.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"

namespace corvane::services::rules {
namespace {

using nlohmann::json;

// Refusing both slashes keeps a name to a single path component. All of these are ASCII, so a
// byte-wise search cannot hit the middle of a multi-byte UTF-8 character.
constexpr std::string_view kRefusedChars = "\"*/:<>?\\|";
constexpr std::string_view kDeviceNames[] = {"con", "prn", "aux", "nul"};

bool is_device_name(std::string_view stem) {
  // Windows reserves these names whatever extension follows, so only the part before the first dot
  // counts: "CON.notes" is refused through "con". "com1" to "com9" are refused, while "com0" and
  // "com10" pass.
  std::string head = ascii_lowercase(stem.substr(0, stem.find('.')));
  if (std::find(std::begin(kDeviceNames), std::end(kDeviceNames), head) != std::end(kDeviceNames)) return true;
  return head.size() == 4 && (head.starts_with("com") || head.starts_with("lpt")) && head[3] >= '1' &&
         head[3] <= '9';
}

// The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw out
// of the database job.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

void add_sorted(std::vector<std::string>& list, const std::string& entry) {
  if (std::find(list.begin(), list.end(), entry) != list.end()) return;
  list.push_back(entry);
  std::sort(list.begin(), list.end());
}

// The result says whether anything was removed. delete_rule passes it on as the answer to "write
// the list?", so deleting a rule that was not listed leaves the setting alone.
bool remove_all(std::vector<std::string>& list, const std::string& entry) {
  const auto before = list.size();
  std::erase(list, entry);
  return list.size() != before;
}

// Reads a disabled list, lets `change` change it and writes it back when `change` says so,
// all in one database job: a second change waits for the first instead of overwriting it.
template <class F>
Task<Status> change_global_list(Database& db, F change) {
  // The edit function is moved into the job and owns its captured values, so it does not depend on
  // the caller's variables. An unchanged list returns an empty Status, which counts as success.
  auto job = [change = std::move(change)](db::Connection& c) -> Status {
    std::vector<std::string> list = read_disabled_global_rules(c);
    if (!change(list)) return {};
    return db::upsert_setting(c, kDisabledGlobalKey, compact(json(list)));
  };
  co_return co_await db.run(std::move(job));
}
template <class F>
Task<Status> change_project_map(Database& db, F change) {
  auto job = [change = std::move(change)](db::Connection& c) -> Status {
    DisabledProjectRules map = read_disabled_project_rules(c);
    if (!change(map)) return {};
    return db::upsert_setting(c, kDisabledProjectKey, compact(json(map)));
  };
  co_return co_await db.run(std::move(job));
}

// Enabling removes the entry, disabling adds it; the list is written either way.
bool toggle(std::vector<std::string>& list, const std::string& entry, bool enabled) {
  if (enabled)
    remove_all(list, entry);
  else
    add_sorted(list, entry);
  return true;
}

// The key of the trimmed project path, resolved off the caller's task.
Task<std::string> project_key_of(Runtime* runtime, std::string project) {
  // The closure owns the path because it may run on another thread. Without a runtime the same
  // work runs directly in the caller.
  auto key = [project = std::move(project)] { return rule_project_key(project); };
  if (runtime) co_return co_await runtime->blocking(std::move(key));
  co_return key();
}

}  // namespace

Result<std::string> validate_rule_name(std::string_view name) {
  std::string_view stem = trim(name);
  // The suffix is taken off before the checks and put back at the end, so "notes" and " notes.md "
  // both give "notes.md", and ".md" alone is refused as empty. The match is case-sensitive:
  // "notes.MD" becomes "notes.MD.md".
  if (stem.size() >= 3 && stem.ends_with(".md")) stem.remove_suffix(3);
  if (stem.empty()) return Error::plain(std::string(kRuleNameEmpty));
  if (char_count(stem) > kMaxRuleStemChars) return Error::plain(std::string(kRuleNameTooLong));
  // Two dots are refused anywhere in the stem, so "a..b" fails as well as "..".
  if (stem.find("..") != std::string_view::npos) return Error::plain(std::string(kRuleNameDots));
  for (char c : stem)
    if (c == '\0' || kRefusedChars.find(c) != std::string_view::npos)
      return Error::plain(std::string(kRuleNameBadChar) + c);
  if (is_device_name(stem)) return Error::plain(std::string(kRuleNameDevice) + std::string(stem));
  return std::string(stem) + ".md";
}

std::string rule_template(std::string_view stem) {
  return "# " + std::string(stem) + "\n\n" + std::string(kRuleTemplateComment) + "\n";
}

Result<RuleEntry> create_rule(std::string_view scope, std::string_view name,
                              const std::optional<std::string>& project_path) {
  auto resolved = resolve_rule_scope(scope, project_path);
  if (!resolved) return std::move(resolved).error();
  auto file_name = validate_rule_name(name);
  if (!file_name) return std::move(file_name).error();

  std::error_code ec;
  fs::create_directories(resolved->folder, ec);
  if (ec) return Error::plain("创建规则目录 " + resolved->folder.string() + " 失败：" + os_error_text(ec.value()));

  const fs::path path = resolved->folder / *file_name;
  // O_EXCL also refuses a link left at the name: nothing outside the folder is written.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) {
    if (errno == EEXIST) return Error::plain("规则 " + *file_name + " 已存在");
    return Error::plain("创建规则文件 " + path.string() + " 失败：" + os_error_text(errno));
  }
  // validate_rule_name always ends its result with ".md", so cutting 3 bytes gives back the stem
  // for the heading.
  const std::string text = rule_template(std::string_view(*file_name).substr(0, file_name->size() - 3));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 does not set errno, so EIO stands in for it rather than a stale
      // code from an earlier call.
      const int err = n < 0 ? errno : EIO;
      return Error::plain("写入规则文件 " + path.string() + " 失败：" + os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  fd.reset();

  RuleEntry entry;
  entry.name = *file_name;
  entry.path = path_to_slash_string(path);
  entry.scope = std::string(resolved->scope);
  entry.modified_at = rule_modified_at(path);
  return entry;
}

Task<Status> set_rule_enabled(Database& db, Runtime* runtime, std::string scope, std::string name,
                              bool enabled, std::optional<std::string> project_path) {
  auto file_name = validate_rule_name(name);
  if (!file_name) co_return std::move(file_name).error();
  if (scope == kGlobalScope) {
    co_return co_await change_global_list(
        db, [file = *file_name, enabled](std::vector<std::string>& list) { return toggle(list, file, enabled); });
  }
  if (scope != kProjectScope) co_return Error::plain(std::string(kUnknownScope) + scope);
  auto project = require_project_path(project_path);
  if (!project) co_return std::move(project).error();
  std::string key = co_await project_key_of(runtime, std::move(*project));
  // Project entries carry the relative folder prefix, while global ones are bare file names.
  // `map[key]` creates the project's array when it has none, even when the rule is being enabled.
  co_return co_await change_project_map(
      db, [key = std::move(key), entry = std::string(kRelativeRulesPrefix) + *file_name,
           enabled](DisabledProjectRules& map) { return toggle(map[key], entry, enabled); });
}

Task<Status> delete_rule(Database& db, Runtime* runtime, std::string scope, std::string name,
                         std::optional<std::string> project_path) {
  auto resolved = resolve_rule_scope(scope, project_path);
  if (!resolved) co_return std::move(resolved).error();
  auto file_name = validate_rule_name(name);
  if (!file_name) co_return std::move(file_name).error();

  auto remove_file = [path = resolved->folder / *file_name]() -> Status {
    struct stat st {};
    // A rule that survives only as a list entry has no file; returning success here lets the list
    // cleanup below still remove that entry.
    if (::stat(path.c_str(), &st) != 0) return {};
    if (::unlink(path.c_str()) != 0)
      return Error::plain("删除规则文件 " + path.string() + " 失败：" + os_error_text(errno));
    return {};
  };
  Status removed = runtime ? co_await runtime->blocking(std::move(remove_file)) : remove_file();
  // When the file could not be removed the list stays as it was, so a rule that was switched off
  // does not come back on because of a failed delete.
  if (!removed) co_return removed;

  if (resolved->scope == kGlobalScope) {
    co_return co_await change_global_list(
        db, [file = *file_name](std::vector<std::string>& list) { return remove_all(list, file); });
  }
  // Dereferenced without a check because resolve_rule_scope already accepted the same path for the
  // project scope.
  std::string key = co_await project_key_of(runtime, *require_project_path(project_path));
  co_return co_await change_project_map(db, [key = std::move(key), file = *file_name](DisabledProjectRules& map) {
    return remove_project_disabled_entry(map, key, file);
  });
}

bool remove_project_disabled_entry(DisabledProjectRules& map, const std::string& project_key,
                                   const std::string& file_name) {
  // Looks the key up with find, as operator[] would add an empty array for an unknown project.
  auto it = map.find(project_key);
  if (it == map.end()) return false;
  // Both removals run before the results are combined; joining the calls with || would skip the
  // second form once the first was found.
  const bool bare = remove_all(it->second, file_name);
  const bool relative = remove_all(it->second, std::string(kRelativeRulesPrefix) + file_name);
  return bare || relative;
}

}  // namespace corvane::services::rules
