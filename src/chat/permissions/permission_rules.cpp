#include "chat/permissions/permission_rules.h"

#include <re2/re2.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <utility>

#include "core/json_strict.h"
#include "core/text.h"
#include "services/project_files/project_paths.h"

namespace corvane::chat::permissions {
namespace {

using nlohmann::json;

// The kinds the agent gives its tools whose kind is fixed. MultiEdit and NotebookEdit have no
// rendering of their own in the agent's plain (non-AIR) form and come as "other".
std::optional<std::array<std::string_view, 2>> known_kinds(std::string_view tool) {
  static constexpr std::array<std::pair<std::string_view, std::array<std::string_view, 2>>, 10> kKinds{{
      {"read", {"read", "read"}},
      {"write", {"edit", "edit"}},
      {"edit", {"edit", "edit"}},
      {"multiedit", {"edit", "other"}},
      {"notebookedit", {"edit", "other"}},
      {"bash", {"execute", "execute"}},
      {"grep", {"search", "search"}},
      {"glob", {"search", "search"}},
      {"webfetch", {"fetch", "fetch"}},
      {"websearch", {"fetch", "fetch"}},
  }};
  for (const auto& [name, kinds] : kKinds)
    if (name == tool) return kinds;
  return std::nullopt;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* nonempty_text(const json* v) {
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return nullptr;
  return &v->get_ref<const std::string&>();
}

// The kind the call carries; ACP's default when it has none.
std::string_view kind_of(const json& tool_call) {
  const json* kind = member(tool_call, "kind");
  if (kind && kind->is_string()) return kind->get_ref<const std::string&>();
  return "other";
}

// True when `kind` is one the tool named `tool` (lower-cased) has; `claude_code` is the call's
// `_meta.claudeCode` when it is an object.
bool kind_fits(std::string_view tool, std::string_view kind, const json* claude_code) {
  if (tool.starts_with(kMcpRuleToolName)) {
    // What the agent sends for a tool of an MCP server: the generic "other" kind, with the
    // server it came from.
    const json* server = claude_code ? member(*claude_code, "mcpServer") : nullptr;
    return kind == "other" && server && nonempty_text(member(*server, "name"));
  }
  if (auto kinds = known_kinds(tool)) return kind == (*kinds)[0] || kind == (*kinds)[1];
  // Only the shell runs commands.
  return kind != "execute";
}

// A component of a path split at both separators.
bool has_dot_component(std::string_view path) {
  std::size_t start = 0;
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
  if (!re->ok()) return nullptr;
  return re;
}

bool full_match(const RE2& re, std::string_view path) {
  return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), re);
}

// `compiled` is the rule's compiled pattern when the set was compiled, else null.
bool rule_matches(const PermissionRule& rule, const RuleSubject& subject,
                  const std::shared_ptr<const RE2>* compiled) {
  if (rule.tool_name == kMcpRuleToolName) {
    if (!subject.tool_name.starts_with(kMcpRuleToolName)) return false;
  } else if (rule.tool_name != subject.tool_name) {
    return false;
  }
  if (!rule.pattern) return true;
  if (!subject.file_path || !plain_absolute_path(*subject.file_path)) return false;
  if (!subject.resolved_file_path) return false;
  // The written path and the one the file system follows must both lie where the rule says.
  for (const std::string* path : {&*subject.file_path, &*subject.resolved_file_path}) {
    const bool hit = compiled ? *compiled && full_match(**compiled, *path) : glob_matches(*rule.pattern, *path);
    if (!hit) return false;
  }
  return true;
}

}  // namespace

void PermissionRules::compile() {
  compiled.clear();
  compiled.reserve(rules.size());
  for (const PermissionRule& rule : rules)
    compiled.push_back(rule.pattern ? compile_glob(*rule.pattern) : nullptr);
}

RuleSubject rule_subject(const json& tool_call) {
  RuleSubject s;
  if (const json* raw = member(tool_call, "rawInput"); raw && raw->is_object()) {
    const json* path = member(*raw, "file_path");
    if (path && path->is_string()) s.file_path = path->get<std::string>();
  }
  const json* meta = member(tool_call, "_meta");
  const json* claude_code = meta ? member(*meta, "claudeCode") : nullptr;
  if (claude_code && !claude_code->is_object()) claude_code = nullptr;
  const std::string* exact = claude_code ? nonempty_text(member(*claude_code, "toolName")) : nullptr;
  const std::string* named = nonempty_text(member(tool_call, "name"));
  if (exact && named && *exact != *named) {
    s.identity_agrees = false;
    return s;
  }
  const std::string* identity = exact ? exact : named;
  if (!identity) return s;
  s.tool_name = to_lower(*identity);
  s.identity_agrees = kind_fits(s.tool_name, kind_of(tool_call), claude_code);
  return s;
}

Result<std::string> resolved_rule_path(std::string_view path) {
  const Error unresolved = Error::plain("the path cannot be resolved");
  if (path.empty() || path[0] != '/' || !plain_absolute_path(path)) return unresolved;
  // The longest prefix that exists is resolved (a link at its end included: that is where the
  // tool will really write); the components after it do not exist yet, so none of them can be a
  // link, and they are joined on as written.
  std::string existing(path);
  std::string rest;
  for (;;) {
    struct stat st {};
    if (::lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) return unresolved;
    const std::size_t slash = existing.find_last_of('/');
    const std::string name = existing.substr(slash + 1);
    if (name.empty()) return unresolved;
    rest = rest.empty() ? name : name + "/" + rest;
    existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
  }
  auto real = services::project_files::canonicalize(existing);
  if (!real) return unresolved;
  if (rest.empty()) return real->string();
  std::error_code ec;
  if (!std::filesystem::is_directory(*real, ec)) return unresolved;
  std::string out = real->string();
  if (out != "/") out += '/';
  return out + rest;
}

bool match_permission_rule(const PermissionRules& rules, const RuleSubject& subject) {
  if (rules.global_allow) return true;
  if (!subject.identity_agrees || subject.tool_name.empty()) return false;
  const bool compiled = rules.compiled.size() == rules.rules.size();
  for (std::size_t i = 0; i < rules.rules.size(); ++i)
    if (rule_matches(rules.rules[i], subject, compiled ? &rules.compiled[i] : nullptr)) return true;
  return false;
}

bool glob_matches(std::string_view pattern, std::string_view path) {
  auto re = compile_glob(pattern);
  return re && full_match(*re, path);
}

}  // namespace corvane::chat::permissions
