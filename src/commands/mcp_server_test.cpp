#include "commands/mcp_server_test.h"

#include <chrono>

#include "agent_transport/mcp_server_probe.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/json_write.h"
#include "core/runtime.h"
#include "core/text.h"
#include "services/diagnostics/operation_records.h"
#include "services/lumidex/capability_mcp.h"
#include "services/lumidex/config_store.h"
#include "services/sidecar/sidecar_service.h"

namespace corvane::commands {
namespace {

void record_failed_test(const std::string& server_id, std::chrono::steady_clock::time_point started,
                        std::string_view error) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  services::record_operation_error({}, "mcp", "test_connection", error,
                                   {{"serverId", server_id}, {"elapsedMs", elapsed.count()}});
}

// The capability server is checked with the active Lumidex environment's credentials, not
// probed from its registry row. Its project id has no store yet (the Lumidex integration that
// keeps it is not built), so the credentials are always incomplete and the check ends before
// any request, as it must without them.
agent_transport::McpTestResult check_capability_server() {
  auto failed = [](std::string text) { return agent_transport::McpTestResult{false, std::nullopt, std::move(text)}; };
  auto env = lumidex::LumidexConfigStore::process().active_environment();
  if (!env) return failed(env.error().text());
  const std::string token(trim(env->mcp.external_client_token));
  if (!token.empty()) {
    if (auto valid = lumidex::validate_external_client_token(token); !valid) return failed(valid.error().text());
  }
  return failed("当前环境配置文件缺少 " + std::string(lumidex::kExternalClientTokenPrefix) + " 凭证或 X-Project-Id");
}

}  // namespace

TextCommandTask mcp_server_test(AppState& state, const CommandContext&, const nlohmann::json& json) {
  const auto started = std::chrono::steady_clock::now();
  CommandArgs args("mcp_server_test", json);
  auto server_id = args.required<std::string>("server_id");
  if (!server_id) co_return std::move(server_id).error();
  if (!state.db || !state.runtime) co_return Error::plain("database is not ready");

  if (*server_id == lumidex::kCapabilityServerId) {
    auto checked = check_capability_server();
    if (!checked.success)
      record_failed_test(*server_id, started, checked.error.value_or("MCP test failed without an error message"));
    co_return JsonText{dump_compact(json_record_value(checked))};
  }

  std::optional<std::filesystem::path> node;
  if (state.sidecar) {
    if (auto path = state.sidecar->binary_path("node")) node = std::move(*path);
  }
  agent_transport::McpProbeOptions options;
  options.timeouts = state.timeouts.get();
  auto result = co_await agent_transport::probe_mcp_server(*state.runtime, *state.db, *server_id,
                                                           std::move(node), options);
  if (!result) {
    record_failed_test(*server_id, started, result.error().text());
    co_return std::move(result).error();
  }
  if (!result->success)
    record_failed_test(*server_id, started,
                       result->error.value_or("MCP test failed without an error message"));
  co_return JsonText{dump_compact(json_record_value(*result))};
}

}  // namespace corvane::commands
