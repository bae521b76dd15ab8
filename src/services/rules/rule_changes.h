// The write side of rules: a new rule file from the template, deleting one, and switching one
// off or on in the disabled list of its scope. The commands call these, then ask the agent
// sessions that the change touches to reload.
//
// A change of a disabled list reads, changes and writes the settings row in one database job,
// so two changes that run at the same time (two fast clicks) both land. Lists are written as
// compact JSON: the array an element was added to sorted by bytes, object keys in byte order.
// Errors are the one text the window shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/rules/rule_files.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}

namespace corvane::services::rules {

inline constexpr std::string_view kRuleNameEmpty = "规则名称不能为空";
inline constexpr std::string_view kRuleNameTooLong = "规则名称过长（最多 64 个字符）";
inline constexpr std::string_view kRuleNameDots = "规则名称不能包含 ..";
inline constexpr std::string_view kRuleNameBadChar = "规则名称包含非法字符：";
inline constexpr std::string_view kRuleNameDevice = "规则名称不能使用 Windows 保留设备名：";
inline constexpr std::size_t kMaxRuleStemChars = 64;
// The line under the heading of a new rule file.
inline constexpr std::string_view kRuleTemplateComment = "<!-- 在此编写规则内容，聊天过程中智能体会遵循这些规则 -->";

// The file name (stem + ".md") of a rule the user named, or the text of the first check that
// fails. NUL is refused as well: a file name cannot hold it.
Result<std::string> validate_rule_name(std::string_view name);

// "# <stem>", a blank line, the comment line, each ended by "\n".
std::string rule_template(std::string_view stem);

// A new rule file in the scope's folder (made with its parents when missing); never replaces
// an existing file ("规则 <file> 已存在"). Blocking.
Result<RuleEntry> create_rule(std::string_view scope, std::string_view name,
                              const std::optional<std::string>& project_path);

// The name is checked before the scope; the rule file itself is not looked at.
Task<Status> set_rule_enabled(Database& db, Runtime* runtime, std::string scope, std::string name,
                              bool enabled, std::optional<std::string> project_path);

// Removes the file (a missing one is no error), then the rule's entries from the scope's list.
Task<Status> delete_rule(Database& db, Runtime* runtime, std::string scope, std::string name,
                         std::optional<std::string> project_path);

// Drops `file_name` and ".claude/rules/" + `file_name` from the project's array (the key stays).
// Whether the array changed.
bool remove_project_disabled_entry(DisabledProjectRules& map, const std::string& project_key,
                                   const std::string& file_name);

}  // namespace corvane::services::rules
