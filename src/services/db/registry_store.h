// The blocking store operations of model endpoints, the extension registry (skills, plugins,
// MCP servers), runtime-reload bookkeeping, the marketplace and expert profiles. Same rules as
// session_store.h; the asynchronous forms are members of Database.
//
// An MCP server's `spec_json` that does not read fails the read with a clear error instead of
// reading as empty, so that a later save cannot overwrite what was there. An endpoint's
// `models` that does not read gives an empty catalogue (with a warning in the log), so that the
// other endpoints stay usable and the damaged one can be deleted; the endpoint store asks
// endpoint_models_damaged before a write that would replace that text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/db/registry_records.h"
#include "services/db/sqlite.h"

namespace corvane::services {

// What session creation reads to choose a model and an endpoint.
struct SelectionInputs {
  std::vector<ApiEndpoint> endpoints;  // in order of creation
  std::optional<std::string> default_model;
  std::optional<std::string> default_endpoint_id;
};

inline constexpr std::string_view kExpertProfileMissing = "专家配置不存在，请重新选择";
inline constexpr std::string_view kExpertProfileDamaged = "专家配置损坏";

namespace db {

// ---- endpoints -------------------------------------------------------------------------------

Result<std::vector<ApiEndpoint>> query_api_endpoints(Connection& conn);
// True when the stored `models` text of the endpoint does not read as a list of models (the
// list above shows it with an empty catalogue); false for an unknown id.
Result<bool> endpoint_models_damaged(Connection& conn, std::string_view id);
Result<bool> delete_api_endpoint(Connection& conn, std::string_view id);
// `e.api_key` must already be in the stored-credential form.
Status save_endpoint_row(Connection& conn, const ApiEndpoint& e);
Result<SelectionInputs> load_selection_inputs(Connection& conn);

// ---- extension resources ---------------------------------------------------------------------

Result<std::vector<ExtensionResource>> query_extension_resources(Connection& conn);
Result<std::optional<ExtensionResourceRecord>> query_extension_resource(Connection& conn,
                                                                        std::string_view id);
Result<std::optional<ExtensionResource>> set_extension_enabled(Connection& conn,
                                                               std::string_view id, bool enabled);
Status delete_extension_resource(Connection& conn, std::string_view id);
// Fails without writing when the id breaks the runtime resource identity rules
// (services/extensions/runtime_identity.h).
Status upsert_local_resource(Connection& conn, const LocalResourceRecord& r);

// ---- runtime reloads -------------------------------------------------------------------------

Status mark_runtime_reload_required(Connection& conn, std::int64_t generation);
Status mark_extension_resource_reload_required(Connection& conn, std::string_view id,
                                               std::int64_t generation);
Status mark_mcp_server_reload_required(Connection& conn, std::string_view id,
                                       std::int64_t generation);
Status complete_runtime_reload(Connection& conn, std::int64_t generation);

// ---- MCP servers -----------------------------------------------------------------------------

Result<std::vector<McpServerConfig>> query_mcp_servers(Connection& conn);
Status save_local_mcp_server(Connection& conn, const LocalMcpServerRecord& r);
Status delete_mcp_server(Connection& conn, std::string_view id);

// ---- marketplace and experts -----------------------------------------------------------------

Status delete_marketplace_installation_by_path(Connection& conn, std::string_view kind,
                                               std::string_view install_path);
Result<ExpertProfile> load_expert_profile(Connection& conn, std::string_view id);

}  // namespace db
}  // namespace corvane::services
