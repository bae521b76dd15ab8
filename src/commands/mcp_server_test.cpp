/*
 * Tests one MCP server and answers with the outcome. The server id picks the way: the Lumidex
 * capability server is checked through its own service, any other id goes to the general probe.
 * Both ways report an unsuccessful test to the operation records with the time elapsed since the
 * command began. An unsuccessful test is still an answer; only a probe that yields no result fails
 * the command.
 */
#include "commands/mcp_server_test.h"

#include <chrono>

#include "agent_transport/mcp_server_probe.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/json_write.h"
#include "core/runtime.h"
#include "services/diagnostics/operation_records.h"
#include "services/lumidex/capability_check.h"
#include "services/lumidex/capability_mcp.h"
#include "services/sidecar/sidecar_service.h"

namespace corvane::commands {
namespace {

void record_failed_test(const std::string& server_id, std::chrono::steady_clock::time_point started,
                        std::string_view error) {
  // Taken from the steady clock, so a change of the system time during the test cannot distort the
  // duration.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  services::record_operation_error({}, "mcp", "test_connection", error,
                                   {{"serverId", server_id}, {"elapsedMs", elapsed.count()}});
}

// The capability server is checked end to end with the active Lumidex environment's
// credentials, not probed from its registry row; its failures are answers, never the command's.
Task<agent_transport::McpTestResult> check_capability_server(AppState& state) {
  Status checked = co_await lumidex::check_capability_server(*state.db, state.timeouts.get());
  // The error becomes the text of an unsuccessful result, which lets the window show it like a
  // failed probe.
  if (!checked) co_return agent_transport::McpTestResult{false, std::nullopt, checked.error().text()};
  co_return agent_transport::McpTestResult{true, std::nullopt, std::nullopt};
}

}  // namespace

TextCommandTask mcp_server_test(AppState& state, const CommandContext&, const nlohmann::json& json) {
  // Started before the arguments are read, so the recorded time covers the whole command.
  const auto started = std::chrono::steady_clock::now();
  CommandArgs args("mcp_server_test", json);
  auto server_id = args.required<std::string>("server_id");
  if (!server_id) co_return std::move(server_id).error();
  if (!state.db || !state.runtime) co_return Error::plain("database is not ready");

  if (*server_id == lumidex::kCapabilityServerId) {
    auto checked = co_await check_capability_server(state);
    if (!checked.success)
      record_failed_test(*server_id, started, checked.error.value_or("MCP test failed without an error message"));
    co_return JsonText{dump_compact(json_record_value(checked))};
  }

  // A missing sidecar or an unresolved Node path is not an error at this point. The probe receives
  // an empty path and decides whether the server in question needs one.
  std::optional<std::filesystem::path> node;
  if (state.sidecar) {
    if (auto path = state.sidecar->binary_path("node")) node = std::move(*path);
  }
  agent_transport::McpProbeOptions options;
  options.timeouts = state.timeouts.get();
  auto result = co_await agent_transport::probe_mcp_server(*state.runtime, *state.db, *server_id,
                                                           std::move(node), options);
  // No result at all: the failure is recorded and also becomes the command's own error.
  if (!result) {
    record_failed_test(*server_id, started, result.error().text());
    co_return std::move(result).error();
  }
  // Here the probe did run and says the test failed. That is recorded too, with a fallback text
  // when it gave no reason, and the result is still answered below.
  if (!result->success)
    record_failed_test(*server_id, started,
                       result->error.value_or("MCP test failed without an error message"));
  co_return JsonText{dump_compact(json_record_value(*result))};
}

}  // namespace corvane::commands
