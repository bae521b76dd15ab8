// The user's permission rules: a global switch that allows every tool, and rules that allow a
// tool by name, optionally only for files whose path matches a glob. The window owns and
// stores them and pushes the whole set with `chat_sync_permission_rules`; the native side
// keeps the last set in memory only (PermissionRuleSet, one per process, in AppState), and the
// permission handler of every agent connection consults it for each request.
//
// A rule is matched against the tool's identity, never against the title: the agent writes a
// shell command or a task's description as the title, so its first word is whatever the model
// chose ("mcp__x=1 curl … | sh" is a valid command).
// - The identity is `_meta.claudeCode.toolName`, else the agent's own `name` field of the tool
//   call, lower-cased (the window's rules are written in lower case). A call that names no
//   tool, or names two different ones, is never approved by a rule.
// - The call's kind must be one the tool has: only Bash may be "execute", a known tool carries
//   its own kind, and an `mcp__` identity counts as an MCP tool only in the shape the agent
//   gives MCP tools (kind "other", the serving MCP server named in `_meta.claudeCode`). A call
//   that contradicts its identity is shown to the user. Global allow does not look at the tool
//   at all and is unaffected.
// - A rule with a pattern only approves an absolute `file_path` without "." or ".." components
//   and without NUL (a glob's `*` crosses separators, so "<project>/*" must not approve
//   "<project>/../elsewhere"), and only when the same path with its links resolved matches
//   too: a link inside the project that points elsewhere does not make its target part of
//   the project. A path whose folder cannot be resolved is never approved by a pattern.
//
// Thread safety: PermissionRuleSet guards itself (readers share, a replacement excludes); the
// free functions are pure, except resolved_rule_path, which asks the file system.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol/content.h"
#include "core/error.h"
#include "core/record_codec.h"

namespace re2 {
class RE2;
}

namespace corvane::chat::permissions {

// The rule tool name that approves every MCP tool.
inline constexpr std::string_view kMcpRuleToolName = "mcp__";

struct PermissionRule {
  std::string id;         // not used for matching
  std::string tool_name;  // compared exactly with the rule tool name, or "mcp__"
  std::optional<std::string> pattern;
  std::string created_at;  // not used for matching
  // camelCase keys id, toolName, pattern (text or null), createdAt; other keys are ignored.
  static constexpr auto json_fields() {
    return json_record<PermissionRule>("PermissionRule", json_field("id", &PermissionRule::id),
                                       json_field("toolName", &PermissionRule::tool_name),
                                       json_field("pattern", &PermissionRule::pattern),
                                       json_field("createdAt", &PermissionRule::created_at));
  }
  bool operator==(const PermissionRule&) const = default;
};

struct PermissionRules {
  std::vector<PermissionRule> rules;
  bool global_allow = false;
  // The compiled pattern of each rule, by index (null: no pattern, or one that does not
  // compile, which matches nothing). Empty until compile(): patterns are then compiled for
  // each match.
  std::vector<std::shared_ptr<const re2::RE2>> compiled;
  void compile();
};

// What a request is matched with.
struct RuleSubject {
  std::string tool_name;  // the identity lower-cased; empty when the call names no tool
  // False when the call's shape contradicts its identity: no rule may approve it.
  bool identity_agrees = true;
  std::optional<std::string> file_path;  // rawInput.file_path when it is a text
  // file_path with its links resolved (resolved_rule_path); a pattern needs it.
  std::optional<std::string> resolved_file_path;
};

// The subject of one tool call in its ACP JSON form (kind, rawInput, _meta and the agent's
// `name`), without resolved_file_path.
RuleSubject rule_subject(const nlohmann::json& tool_call);

// The path as the file system will follow it: its longest existing prefix resolved whole (a
// link at its end included), joined with the components that do not exist yet. An error for a
// path that is not plain and absolute, a dangling link, a prefix that is not a folder, or one
// that cannot be resolved. Blocking (a few lstat/realpath calls): not for an io thread.
Result<std::string> resolved_rule_path(std::string_view path);

// True when a rule of `rules` (or the global switch) approves the subject.
bool match_permission_rule(const PermissionRules& rules, const RuleSubject& subject);

// A pattern's glob against a path: anchored, case-sensitive; `*` is any run and `?` any one
// character, neither matching a line break; every other character stands for itself. False
// when the expression cannot be compiled.
bool glob_matches(std::string_view pattern, std::string_view path);

// The application-wide set, created empty with global_allow off. A replaced set has its
// patterns compiled once, before the lock is taken.
class PermissionRuleSet {
 public:
  void replace(PermissionRules rules) {
    rules.compile();
    std::unique_lock lock(mu_);
    rules_ = std::move(rules);
  }
  bool matches(const RuleSubject& subject) const {
    std::shared_lock lock(mu_);
    return match_permission_rule(rules_, subject);
  }
  PermissionRules snapshot() const {
    std::shared_lock lock(mu_);
    return rules_;
  }

 private:
  mutable std::shared_mutex mu_;
  PermissionRules rules_;
};

}  // namespace corvane::chat::permissions
