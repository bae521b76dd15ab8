#include "app/runtime_extensions.h"

#include "services/db/database.h"
#include "services/db/credential_codec.h"
#include "services/db/registry_store.h"
#include "core/json_strict.h"
#include "core/record_codec.h"
#include "core/text.h"
#include "services/tfs_client/config_row.h"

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

Task<std::optional<acp::TfsCredentials>> AppRuntimeCredentials::tfs() {
  if (!db_) co_return std::nullopt;
  auto read = co_await db_->run([](services::db::Connection& c) { return services::tfs::read_tfs_config_row(c); });
  if (!read) co_return std::nullopt;
  auto pat = db_->credentials().decode(read->row.encrypted_pat);
  if (!pat || is_blank(*pat)) co_return std::nullopt;
  std::string collections_text = services::tfs::collections_json_text(read->row.collections);
  auto collections = parse_json_strict(collections_text);
  acp::TfsCredentials out;
  out.token = std::move(*pat);
  if (collections)
    out.collection = acp::choose_tfs_collection(*collections, read->row.selected_collection).value_or("");
  co_return out;
}

}  // namespace corvane::app
