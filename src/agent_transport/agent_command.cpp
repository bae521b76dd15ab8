/*
 * Splits a command line into environment entries, program and arguments, and prepares a redacted
 * copy of an outgoing line for observers. from_command_line passes tokens to parse_env_assignment
 * until one is refused, and that token becomes the program. No function here keeps state between
 * calls.
 */
#include "agent_transport/agent_command.h"

#include <array>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/text.h"
#include "services/redaction/redactor.h"

namespace corvane::agent_transport {
namespace {

// The key travels as ANTHROPIC_CUSTOM_HEADERS with ANTHROPIC_AUTH_TOKEN beside it: a shell's own
// values of those would send the user's other credentials to the configured endpoint.
constexpr std::array<std::string_view, 9> kRemoved{
    "ANTHROPIC_API_KEY",           "ANTHROPIC_AUTH_TOKEN",         "ANTHROPIC_CUSTOM_HEADERS",
    "ANTHROPIC_BASE_URL",          "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL",   "CLAUDE_CODE_SUBAGENT_MODEL_FORCE",
};

bool is_name_start(char c) { return is_ascii_alpha(c) || c == '_'; }
bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_'; }

}  // namespace

std::span<const std::string_view> agent_env_removed() { return kRemoved; }

std::optional<std::pair<std::string, std::string>> parse_env_assignment(std::string_view token) {
  const auto eq = token.find('=');
  // Refusing an empty name here also makes key.front() below valid.
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  const std::string_view key = token.substr(0, eq);
  if (!is_name_start(key.front())) return std::nullopt;
  for (char c : key)
    if (!is_name_char(c)) return std::nullopt;
  // Only the first "=" splits, so "A=b=c" gives "A" and "b=c", and "A=" gives an empty value.
  return std::pair{std::string(key), std::string(token.substr(eq + 1))};
}

Result<AgentLaunch> AgentLaunch::from_command_line(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return fail_plain("Arguments cannot be empty");
  AgentLaunch launch;
  std::size_t i = 0;
  for (; i < tokens.size(); ++i) {
    auto kv = parse_env_assignment(tokens[i]);
    // Later assignments belong to the program: in "A=1 run B=2", "B=2" stays an argument.
    if (!kv) break;
    launch.env.push_back(EnvEntry{std::move(kv->first), std::move(kv->second)});
  }
  if (i == tokens.size()) return fail_plain("No command found (only environment variables provided)");
  launch.command = tokens[i];
  launch.args.assign(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1, tokens.end());
  const std::string last = launch.command.filename().string();
  // A path ending in a slash has an empty filename, so "bin/" is shown as "agent" while command
  // keeps the path.
  launch.name = (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) ? "agent" : last;
  return launch;
}

std::string redact_stdin_line(std::string_view line) {
  // The JSON is parsed and written out again, so its spacing may differ from the line sent.
  if (auto parsed = parse_json_strict(line); parsed)
    return dump_compact(services::redact_json_value(*parsed, false));
  return services::redact_diagnostic_text(line);
}

}  // namespace corvane::agent_transport
