// The launch description of one agent process: program, arguments, environment entries,
// working directory and observers, as the connection start-up hands them over.
//
// The environment an agent gets is what it and the tools it runs need of ours (the search path,
// home, locale, proxies, the ssh agent, the toolchains, git's and npm's own set-up, the agent's
// own switches: platform/environment.h), never our own configuration, less the variables that
// would redirect the agent to another endpoint, key or model than the configuration hands it
// (agent_env_removed), and then the description's entries on top. Everything the agent starts
// (its native program, its Bash commands, its MCP servers) inherits it.
//
// Values of this header are plain data; nothing here starts a process. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace corvane::agent_transport {

// Which way a line passed the transport. Lines handed to an observer carry no terminator.
enum class LineDirection {
  Stdin = 0,   // written to the agent, after redact_stdin_line
  Stdout = 1,  // read from the agent
  Stderr = 2,  // a line of the agent's standard error, after redaction
};

// The directions an observer takes. A line of any other direction costs it nothing: an
// outgoing line (which can be a prompt of many MiB) is redacted only when Stdin is taken.
class LineDirections {
 public:
  static constexpr LineDirections all() { return LineDirections(0b111); }
  static constexpr LineDirections only(LineDirection d) { return LineDirections(bit(d)); }
  constexpr bool has(LineDirection d) const { return (bits_ & bit(d)) != 0; }

 private:
  static constexpr unsigned bit(LineDirection d) { return 1u << static_cast<unsigned>(d); }
  constexpr explicit LineDirections(unsigned bits) : bits_(bits) {}
  unsigned bits_;
};

// Called from the transport's tasks (stdin/stdout from the connection side, stderr from the
// capture task), possibly at the same time: it must be thread-safe and must not block.
using LineObserver = std::function<void(std::string_view line, LineDirection direction)>;
// Told the process id once the process runs.
using SpawnObserver = std::function<void(int pid)>;

// What an observer sees of a line written to the agent: credentials travel on its input (the
// key of `authenticate`, environment values in session `_meta`), so a JSON line is passed
// through the application's JSON redactor and any other line through its text redactor.
std::string redact_stdin_line(std::string_view line);

struct EnvEntry {
  std::string name;
  std::string value;
  bool operator==(const EnvEntry&) const = default;
};

// `NAME=value` with a name of an ASCII letter or "_" followed by letters, digits or "_"; the
// value is the rest after the first "=", possibly empty. Nothing for any other token.
std::optional<std::pair<std::string, std::string>> parse_env_assignment(std::string_view token);

// The variables of our environment that never reach an agent: the endpoint, key and model
// overrides of the user's own shell. The description's entries may set them again.
std::span<const std::string_view> agent_env_removed();

struct AgentLaunch {
  std::string name;  // display name: the program's last path component, else "agent"
  std::filesystem::path command;
  std::vector<std::string> args;
  std::vector<EnvEntry> env;  // set after agent_env_removed is applied, in order
  std::optional<std::filesystem::path> working_dir;
  LineObserver line_observer;
  LineDirections observed_lines = LineDirections::all();
  SpawnObserver spawn_observer;

  // Leading assignment tokens become `env`, the first other token the program, the rest its
  // arguments unchanged. Errors: "Arguments cannot be empty", "No command found (only
  // environment variables provided)".
  static Result<AgentLaunch> from_command_line(const std::vector<std::string>& tokens);

  AgentLaunch& with_working_dir(std::filesystem::path dir) {
    working_dir = std::move(dir);
    return *this;
  }
};

}  // namespace corvane::agent_transport
