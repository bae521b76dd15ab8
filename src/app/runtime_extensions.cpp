/*
 * Lists the registered MCP servers and binds each to its runtime command, using the credentials
 * passed in with the launch inputs.
 */
#include "app/runtime_extensions.h"

#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/lumidex/capability_mcp.h"

namespace corvane::app {

Task<Result<std::vector<services::McpServerConfig>>> AppRuntimeExtensions::list_mcp_servers() {
  co_return co_await registry_->list_mcp_servers();
}

std::optional<nlohmann::json> AppRuntimeExtensions::bind_mcp_server(
    const services::McpServerConfig& server, const acp::McpBindingInputs& inputs) {
  services::extensions::McpBindingContext context;
  context.node_program = inputs.node_program;
  // A token without a collection still binds, with an empty collection; without a token, tfs stays
  // unset.
  if (inputs.tfs_token)
    context.tfs = services::extensions::TfsBindingValues{*inputs.tfs_token, inputs.tfs_collection.value_or("")};
  std::optional<lumidex::CapabilityMcpSettings> capability;
  // Token and project id count only as a pair: with one missing, capability stays empty.
  if (inputs.lumidex_token && inputs.lumidex_project_id)
    capability = lumidex::CapabilityMcpSettings{*inputs.lumidex_token, *inputs.lumidex_project_id};
  // Captures locals by reference, so context must not outlive this call.
  context.owned_spec = [&](const services::McpServerConfig& config, const nlohmann::json& spec) {
    return lumidex::capability_server_spec(config.id, spec, capability, capability_url_);
  };
  return services::extensions::builtin_mcp_runtime_command(context, server);
}

}  // namespace corvane::app
