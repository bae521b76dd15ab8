#include "app/runtime_extensions.h"

#include "services/db/database.h"
#include "services/db/registry_store.h"

namespace corvane::app {

Task<Result<std::vector<services::McpServerConfig>>> AppRuntimeExtensions::list_mcp_servers() {
  co_return co_await registry_->list_mcp_servers();
}

std::optional<nlohmann::json> AppRuntimeExtensions::bind_mcp_server(
    const services::McpServerConfig& server, const acp::McpBindingInputs& inputs) {
  services::extensions::McpBindingContext context;
  context.node_program = inputs.node_program;
  context.capability_url = capability_url_;
  if (inputs.tfs_token)
    context.tfs = services::extensions::TfsBindingValues{*inputs.tfs_token, inputs.tfs_collection.value_or("")};
  if (inputs.lumidex_token && inputs.lumidex_project_id)
    context.capability =
        lumidex::CapabilityMcpSettings{*inputs.lumidex_token, *inputs.lumidex_project_id};
  return services::extensions::builtin_mcp_runtime_command(context, server);
}

}  // namespace corvane::app
