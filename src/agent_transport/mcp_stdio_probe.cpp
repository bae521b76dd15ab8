#include "agent_transport/mcp_stdio_probe.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "agent_transport/agent_process.h"
#include "core/runtime.h"
#include "core/select.h"
#include "core/text.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/extensions/mcp_probe_responses.h"

namespace corvane::agent_transport {
namespace {

using nlohmann::json;
namespace ext = services::extensions;

// A server has no business writing lines this long during the handshake; the cap keeps a
// runaway one from filling memory before the time limit ends it.
constexpr std::size_t kProbeMaxLineBytes = 1024 * 1024;

Duration wait_for(const StdioProbeOptions& o, const char* name, Duration dflt) {
  return o.timeouts ? o.timeouts->get(name, dflt) : dflt;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string initialize_request() {
  json params = {{"protocolVersion", kStdioProbeProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", kStdioProbeClientName}, {"version", CORVANE_VERSION}}}};
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", std::move(params)}}
      .dump();
}

std::string initialized_notification() {
  return json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump();
}

Result<AgentLaunch> launch_of(const json& server) {
  AgentLaunch launch;
  const std::string command = server.at("command").get<std::string>();
  launch.command = command;
  auto slash = command.find_last_of('/');
  launch.name = slash == std::string::npos ? command : command.substr(slash + 1);
  if (launch.name.empty()) launch.name = "mcp";
  if (auto args = server.find("args"); args != server.end() && args->is_array()) {
    for (const auto& a : *args)
      if (a.is_string()) launch.args.push_back(a.get<std::string>());
  }
  if (auto cwd = server.find("cwd"); cwd != server.end() && cwd->is_string()) {
    const auto& dir = cwd->get_ref<const std::string&>();
    if (!trim(dir).empty()) launch.working_dir = dir;
  }
  if (auto env = server.find("env"); env != server.end() && env->is_object()) {
    for (const auto& [name, value] : env->items())
      if (value.is_string()) launch.env.push_back({name, value.get<std::string>()});
  }
  // Nothing of the handshake is logged line by line: the configuration's env travels in no line, but
  // a server's answer may carry anything.
  launch.observed_lines = LineDirections::only(LineDirection::Stderr);
  return launch;
}

// Reads until the line with id 1; the end of the output or a bad line is an error.
Task<Result<json>> read_initialize_response(AgentProcess& process) {
  for (;;) {
    auto line = co_await process.read_line();
    if (!line) co_return std::move(line).error();
    if (!*line) co_return Error::plain("stdout closed before initialize response");
    auto message = ext::initialize_response_line(**line);
    if (!message) co_return std::move(message).error();
    if (*message) co_return std::move(**message);
  }
}

// The exchange after the start; its error is the step that failed, without the suffix.
Task<Status> exchange(AgentProcess& process, Duration response_wait) {
  const std::string request = initialize_request();
  if (auto w = co_await process.write_line(request); !w)
    co_return Error::plain("failed to write MCP initialize request");
  auto raced = co_await select_biased(read_initialize_response(process), sleep(response_wait));
  if (raced.index() == 1) co_return Error::plain("MCP initialize timed out after 10 seconds");
  auto response = std::get<0>(std::move(raced));
  if (!response) co_return std::move(response).error();
  if (auto judged = ext::judge_stdio_initialize_response(*response); !judged) co_return judged;
  const std::string notification = initialized_notification();
  if (auto w = co_await process.write_line(notification); !w)
    co_return Error::plain("failed to write MCP initialized notification");
  co_return Status{};
}

// The kept tail, marked with the probe's own cap rather than the agent's and starting at a
// whole line: the cut falls anywhere in the line it splits.
std::string stderr_tail(const AgentProcess& process) {
  std::string text = process.stderr_text();
  if (!text.starts_with(kStderrTruncatedMarker)) return text;
  std::string_view kept = std::string_view(text).substr(kStderrTruncatedMarker.size() + 1);
  if (const std::size_t nl = kept.find('\n'); nl != std::string_view::npos) kept.remove_prefix(nl + 1);
  return std::string(kProbeStderrTruncatedMarker) + "\n" + std::string(kept);
}

// Ends the tree and answers its exit status text, "unknown" when none could be had.
Task<std::string> end_process(AgentProcess& process) {
  if (auto closed = co_await process.close(); !closed)
    spdlog::warn("MCP probe process did not end cleanly: {}", closed.error().text());
  if (!process.has_exited()) co_return "unknown";
  auto exit = co_await process.wait_exit();
  if (!exit) co_return "unknown";
  co_return exit_description(exit->status);
}

}  // namespace

Task<Status> probe_stdio_server(Runtime& runtime, json server, StdioProbeOptions options) {
  auto command_it = server.find("command");
  if (command_it == server.end() || !command_it->is_string())
    co_return Error::plain("MCP server spec must have either 'command' (stdio) or 'url' (http/sse)");
  const std::string command = command_it->get<std::string>();
  if (command.starts_with('/') && !is_regular_file(command))
    co_return Error::plain("command not found: " + command);

  auto launch = launch_of(server);
  if (!launch) co_return std::move(launch).error();
  TransportOptions transport;
  transport.stderr_log_name.clear();
  transport.max_line_bytes = kProbeMaxLineBytes;
  transport.stderr_tail_bytes = kProbeStderrTailBytes;
  transport.guard_program = options.guard_program;
  transport.terminate_grace = std::chrono::duration_cast<std::chrono::milliseconds>(
      wait_for(options, kProbeTerminateGraceName, kProbeTerminateGrace));
  auto started = co_await AgentProcess::launch(runtime, std::move(*launch), std::move(transport));
  if (!started) {
    spdlog::info("MCP probe start of {} failed: {}", command, started.error().text());
    co_return Error::plain("spawn failed for " + command);
  }
  std::shared_ptr<AgentProcess> process = std::move(*started);

  // A server that cannot start (a missing module, a bad flag) usually ends at once; say so
  // with its own words rather than as a broken pipe.
  auto early = co_await select_biased(process->wait_exit(),
                                      sleep(wait_for(options, kProbeExitCheckName, kProbeExitCheck)));
  if (early.index() == 0) {
    auto exit = std::get<0>(std::move(early));
    if (!exit) co_return Error::plain("failed to inspect stdio MCP process");
    const std::string status = exit_description(exit->status);
    std::string stderr_text = stderr_tail(*process);
    (void)co_await process->close();
    co_return Error::plain("stdio MCP exited before initialize: status=" + status +
                           "; stderr=" + stderr_text);
  }

  Status exchanged =
      co_await exchange(*process, wait_for(options, kProbeStdioWaitName, kProbeStdioWait));
  const std::string status = co_await end_process(*process);
  if (exchanged) co_return exchanged;
  co_return Error::plain(exchanged.error().text() + "; process_status=" + status +
                         "; stderr=" + stderr_tail(*process));
}

}  // namespace corvane::agent_transport
