// The user's permission rules: a global switch that allows every tool, and rules that allow a
// tool by name, optionally only for files whose path matches a glob. The window owns and
// stores them and pushes the whole set with `chat_sync_permission_rules`; the native side
// keeps the last set in memory only (PermissionRuleSet, one per process, in AppState), and the
// permission handler of every agent connection consults it for each request.
//
// What a rule is matched against is the tool's identity, not just the text the agent chose as
// the call's title:
// - the rule tool name is the first word of the title, lower-cased ("tool" without one), which
//   is the vocabulary the window's rules are written in;
// - when the agent names the tool exactly (`_meta.claudeCode.toolName`), that name lower-cased
//   must be the same word, and a tool whose kind is known must carry the kind the tool has
//   (a "read" title on an "execute" call is not the Read tool). A call whose title disagrees
//   with its identity is never approved by a rule: it is shown to the user. Global allow does
//   not look at the tool at all and is unaffected.
// - a rule with a pattern only approves an absolute `file_path` without "." or ".."
//   components and without NUL: a glob's `*` crosses separators, so "<project>/*" must not
//   approve "<project>/../elsewhere".
//
// Thread safety: PermissionRuleSet guards itself (readers share, a replacement excludes); the
// free functions are pure.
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

namespace re2 {
class RE2;
}

namespace corvane::services::permissions {

// The rule tool name that approves every MCP tool.
inline constexpr std::string_view kMcpRuleToolName = "mcp__";

struct PermissionRule {
  std::string id;         // not used for matching
  std::string tool_name;  // compared exactly with the rule tool name, or "mcp__"
  std::optional<std::string> pattern;
  std::string created_at;  // not used for matching
  // camelCase keys id, toolName, pattern (text or null), createdAt; other keys are ignored.
  static Result<PermissionRule> read_json(const nlohmann::json& v);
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
  std::string tool_name;  // rule_tool_name of the title
  // False when the call's exact identity contradicts its title: no rule may approve it.
  bool identity_agrees = true;
  std::optional<std::string> file_path;  // rawInput.file_path when it is a text
};

// The first white-space separated word of a text title, lower-cased; "tool" otherwise.
std::string rule_tool_name(const nlohmann::json* title);

// The subject of one tool call in its ACP JSON form (title, kind, rawInput, _meta).
RuleSubject rule_subject(const nlohmann::json& tool_call);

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

}  // namespace corvane::services::permissions
