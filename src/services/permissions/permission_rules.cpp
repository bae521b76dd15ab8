/*
 * Decides whether the user's rules approve a tool call. rule_subject reduces the call's JSON to a
 * tool name, an optional file path and a flag for contradicting identity; match_permission_rule
 * then tries the rules until one fits. Patterns are globs translated to anchored RE2 expressions,
 * either compiled ahead by compile() and found by index, or compiled during the match. JSON fields
 * of the wrong type in a call are passed over, not reported as errors.
 */
#include "services/permissions/permission_rules.h"

#include <re2/re2.h>

#include <array>
#include <utility>

#include "core/json_strict.h"
#include "core/text.h"

namespace corvane::services::permissions {
namespace {

using nlohmann::json;

// The first word of a text: leading white space skipped, up to the next white space.
std::string_view first_word(std::string_view s) {
  // Steps by whole code points, so Unicode spaces separate words too; an invalid sequence counts
  // as part of a word. "  Read a.txt" gives i = 2 and end = 6, hence "Read"; a text of spaces
  // alone gives an empty view.
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Scalar u = decode_utf8(s, i);
    if (!(u.valid && is_unicode_space(u.cp))) break;
    i += u.length;
  }
  std::size_t end = i;
  while (end < s.size()) {
    const Utf8Scalar u = decode_utf8(s, end);
    if (u.valid && is_unicode_space(u.cp)) break;
    end += u.length;
  }
  return s.substr(i, end - i);
}

// The ACP kind of the agent's tools whose kind is fixed; every other tool has no known kind.
std::optional<std::string_view> known_kind(std::string_view tool) {
  // The names are in lower case because the lookup uses the output of rule_tool_name, which is
  // lowered.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kKinds{{
      {"read", "read"},
      {"write", "edit"},
      {"edit", "edit"},
      {"multiedit", "edit"},
      {"notebookedit", "edit"},
      {"bash", "execute"},
      {"grep", "search"},
      {"glob", "search"},
      {"webfetch", "fetch"},
      {"websearch", "fetch"},
  }};
  for (const auto& [name, kind] : kKinds)
    if (name == tool) return kind;
  return std::nullopt;
}

// A component of a path split at both separators.
bool has_dot_component(std::string_view path) {
  std::size_t start = 0;
  // Runs one past the end so that the last component is tested as well: "/a/.." yields "", "a" and
  // "..". Whole components are compared, so "/a/..b" and "/a/.git" pass.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      const std::string_view part = path.substr(start, i - start);
      if (part == "." || part == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

bool is_absolute(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  // A drive needs its separator: "C:/x" is absolute, "C:x" depends on the drive's current folder
  // and is not.
  return path.size() >= 3 && is_ascii_alpha(path[0]) && path[1] == ':' &&
         (path[2] == '/' || path[2] == '\\');
}

// A path a pattern rule may approve at all.
bool plain_absolute_path(std::string_view path) {
  return is_absolute(path) && path.find('\0') == std::string_view::npos &&
         !has_dot_component(path);
}

// The anchored expression of a glob; null when it does not compile.
std::shared_ptr<const RE2> compile_glob(std::string_view pattern) {
  static constexpr std::string_view kSpecial = "$()+.[]\\^{}|";
  std::string expr = "^";
  for (char c : pattern) {
    if (c == '*') {
      expr += ".*";
    } else if (c == '?') {
      expr += '.';
    } else {
      if (kSpecial.find(c) != std::string_view::npos) expr += '\\';
      expr += c;
    }
  }
  expr += '$';
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, options);
  // A pattern that is not valid UTF-8 ends here, for example; callers treat null as matching
  // nothing.
  if (!re->ok()) return nullptr;
  return re;
}

bool full_match(const RE2& re, std::string_view path) {
  return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), re);
}

// `compiled` is the rule's compiled pattern when the set was compiled, else null.
bool rule_matches(const PermissionRule& rule, const RuleSubject& subject,
                  const std::shared_ptr<const RE2>* compiled) {
  // The one rule name tested as a prefix: "mcp__" approves "mcp__files__read", while a rule named
  // "mcp__files" approves only a tool of exactly that name.
  if (rule.tool_name == kMcpRuleToolName) {
    if (!subject.tool_name.starts_with(kMcpRuleToolName)) return false;
  } else if (rule.tool_name != subject.tool_name) {
    return false;
  }
  // Without a pattern the path plays no part, so a call with no file_path can still be approved.
  if (!rule.pattern) return true;
  if (!subject.file_path || !plain_absolute_path(*subject.file_path)) return false;
  // Two nulls differ here: a null `compiled` means the set was not compiled, a null behind it
  // means this rule's pattern failed, which matches nothing and is not tried again.
  if (compiled) return *compiled && full_match(**compiled, *subject.file_path);
  return glob_matches(*rule.pattern, *subject.file_path);
}

}  // namespace

Result<PermissionRule> PermissionRule::read_json(const json& v) {
  JsonObjectReader r(v, "PermissionRule");
  PermissionRule rule;
  rule.id = r.required<std::string>("id");
  rule.tool_name = r.required<std::string>("toolName");
  rule.pattern = r.optional<std::string>("pattern");
  rule.created_at = r.required<std::string>("createdAt");
  return r.finish(std::move(rule));
}

std::string rule_tool_name(const json* title) {
  if (title && title->is_string()) {
    const std::string_view word = first_word(title->get_ref<const std::string&>());
    if (!word.empty()) return to_lower(word);
  }
  return "tool";
}

void PermissionRules::compile() {
  compiled.clear();
  compiled.reserve(rules.size());
  for (const PermissionRule& rule : rules)
    compiled.push_back(rule.pattern ? compile_glob(*rule.pattern) : nullptr);
}

RuleSubject rule_subject(const json& tool_call) {
  RuleSubject s;
  const json* title = nullptr;
  if (tool_call.is_object()) {
    if (auto it = tool_call.find("title"); it != tool_call.end()) title = &*it;
    auto raw = tool_call.find("rawInput");
    // The second spelling is read only when the first key is absent; a "rawInput" of the wrong
    // type does not fall back to it.
    if (raw == tool_call.end()) raw = tool_call.find("raw_input");
    if (raw != tool_call.end() && raw->is_object()) {
      auto path = raw->find("file_path");
      if (path != raw->end() && path->is_string()) s.file_path = path->get<std::string>();
    }
  }
  s.tool_name = rule_tool_name(title);

  // `exact` first stands for the call, then for the tool name found inside it. It ends null when a
  // level is missing or of the wrong type, or the name is empty, and the title is then not checked
  // against a name.
  const json* exact = tool_call.is_object() ? &tool_call : nullptr;
  if (exact) {
    auto meta = exact->find("_meta");
    exact = nullptr;
    if (meta != tool_call.end() && meta->is_object()) {
      auto cc = meta->find("claudeCode");
      if (cc != meta->end() && cc->is_object()) {
        auto name = cc->find("toolName");
        if (name != cc->end() && name->is_string() && !name->get_ref<const std::string&>().empty())
          exact = &*name;
      }
    }
  }
  if (exact) {
    const std::string identity = to_lower(exact->get_ref<const std::string&>());
    // A title "Read a.txt" with the tool name "Bash" compares "bash" with "read" and clears the
    // flag.
    if (identity != s.tool_name) s.identity_agrees = false;
  }
  if (auto kind = known_kind(s.tool_name); kind && tool_call.is_object()) {
    auto it = tool_call.find("kind");
    if (it != tool_call.end() && it->is_string()) {
      const auto& given = it->get_ref<const std::string&>();
      // A missing kind or "other" contradicts nothing. For the title word "write" the kind "edit"
      // agrees and "execute" does not.
      if (given != "other" && given != *kind) s.identity_agrees = false;
    }
  }
  return s;
}

bool match_permission_rule(const PermissionRules& rules, const RuleSubject& subject) {
  // Comes before the identity test, so the global switch also covers calls whose title and
  // identity disagree.
  if (rules.global_allow) return true;
  if (!subject.identity_agrees) return false;
  // Equal sizes are the sign that compile() has run. Rules added later make the sizes differ, and
  // every pattern is then compiled for the match. Replacing a rule in place does not show here, so
  // compile() must run again after it.
  const bool compiled = rules.compiled.size() == rules.rules.size();
  for (std::size_t i = 0; i < rules.rules.size(); ++i)
    if (rule_matches(rules.rules[i], subject, compiled ? &rules.compiled[i] : nullptr)) return true;
  return false;
}

bool glob_matches(std::string_view pattern, std::string_view path) {
  auto re = compile_glob(pattern);
  return re && full_match(*re, path);
}

}  // namespace corvane::services::permissions
