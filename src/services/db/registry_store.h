// The blocking store operations of model endpoints, the extension registry (skills, plugins,
// MCP servers), runtime-reload bookkeeping and expert profiles (the marketplace's installations
// are written by the marketplace area). Same rules as session_store.h; the asynchronous forms
// are members of Database.
//
// An MCP server's `spec_json` that does not read is listed with its error (spec_error) so that
// the other servers stay usable and the damaged one can be saved again or removed. An endpoint's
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
#include "core/task.h"
#include "services/db/registry_records.h"
#include "services/db/sqlite.h"

namespace corvane::services {

// What session creation reads to choose a model and an endpoint.
struct SelectionInputs {
  std::vector<ApiEndpoint> endpoints;  // in order of creation
  std::optional<std::string> default_model;
  std::optional<std::string> default_endpoint_id;
};

inline constexpr std::string_view kReloadGenerationOutOfRange =
    "RUNTIME_RELOAD_GENERATION_OUT_OF_RANGE";
inline constexpr std::string_view kMcpRenameLocalOnly = "仅支持修改已存在的自建 MCP 显示名称";
inline constexpr std::string_view kMcpRenameGone = "MCP 不存在";

// A server after a switch, and whether `enabled` actually changed.
struct McpEnabledChange {
  McpServerConfig server;
  bool changed = false;
};

class Database;

// The listed server whose id equals `id` exactly; "MCP server not found: " + id otherwise.
Task<Result<McpServerConfig>> get_mcp_server(Database& db, std::string id);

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
// (resource_identity.h).
Status upsert_local_resource(Connection& conn, const LocalResourceRecord& r);
// The same for a skill the marketplace installed: the row's source becomes 'marketplace'.
Status upsert_marketplace_resource(Connection& conn, const LocalResourceRecord& r);
// A resource that comes with the application: inserted enabled, or an existing built-in row
// brought up to date (its `enabled` and reload generation kept); a row the user or a
// marketplace installed under the same id is left exactly as it is.
Status upsert_builtin_resource(Connection& conn, const BuiltinResourceRecord& r);
// The stored folder of every resource that has one (empty texts included), in table order.
Result<std::vector<std::string>> list_resource_storage_paths(Connection& conn);

// Changes when anything may have been written to the database since it was last read: rows
// changed through this connection, or a commit by another one. Equal stamps of one connection
// mean nothing changed in between (a write to any table moves it, so it errs on "changed").
struct WriteStamp {
  std::int64_t own_changes = 0;
  std::int64_t data_version = 0;
  bool operator==(const WriteStamp&) const = default;
};
Result<WriteStamp> database_write_stamp(Connection& conn);

// ---- runtime reloads -------------------------------------------------------------------------

// Binds every pending row of both tables to `generation`, in one transaction; a generation
// above the signed 64-bit range is refused (kReloadGenerationOutOfRange).
Status mark_runtime_reload_required(Connection& conn, std::uint64_t generation);
Status mark_extension_resource_reload_required(Connection& conn, std::string_view id,
                                               std::int64_t generation);
Status mark_mcp_server_reload_required(Connection& conn, std::string_view id,
                                       std::int64_t generation);
Status complete_runtime_reload(Connection& conn, std::int64_t generation);

// ---- MCP servers -----------------------------------------------------------------------------

// Every row by id. A row whose configuration does not read is listed with `spec_error`; only a database
// failure fails the list.
Result<std::vector<McpServerConfig>> query_mcp_servers(Connection& conn);
Result<std::optional<McpServerConfig>> query_mcp_server(Connection& conn, std::string_view id);
// A scan's or import's registration (origin discovered: inserted disabled, an existing id left
// as it is) or the statement of the user's save below (origin user_saved).
Status save_local_mcp_server(Connection& conn, const LocalMcpServerRecord& r);
// The user's save, in one transaction: env and header values sent back masked take the stored
// values, an enabled server whose configuration changes is marked for reload, the row becomes 'local'
// (a new one enabled; `enabled` and the display name of an existing one kept), and the stored
// row is returned. The caller validates the config first.
Result<McpServerConfig> upsert_local_mcp_server(Connection& conn, McpServerConfig config);
// "MCP server not found: " + id for an unknown id; a real change marks the row for reload.
Result<McpEnabledChange> set_mcp_server_enabled(Connection& conn, std::string_view id,
                                                bool enabled);
// Only rows of source 'local' (kMcpRenameLocalOnly); `name` is already normalised.
// Records the user's consent to send the server's headers in clear to `origin`.
Result<McpServerConfig> set_mcp_server_plain_http_origin(Connection& conn, std::string_view id,
                                                         const std::string& origin);
Result<McpServerConfig> set_local_mcp_server_display_name(Connection& conn, std::string_view id,
                                                          const std::optional<std::string>& name);
// Registrations of the application's own packages and of the TFS package: only rows of the
// same source change; a row of another source is left alone with a warning in the log.
Status upsert_builtin_mcp_server(Connection& conn, const McpServerRegistration& r,
                                 bool enabled_on_insert);
Status upsert_tfs_builtin_mcp_servers(Connection& conn,
                                      const std::vector<McpServerRegistration>& list);
// A marketplace package's servers, in one transaction: new rows inserted switched off, rows of
// source 'marketplace' brought up to date (`enabled` kept), then the stale ids' marketplace rows
// deleted. An id held by another source fails the whole with "MCP server id '<id>' already
// exists from source '<source>'" and nothing is written.
Status register_marketplace_mcp_servers(Connection& conn, const std::vector<McpServerRegistration>& rows,
                                        const std::vector<std::string>& stale_ids);
// A marketplace server's configuration rewritten and marked for reload; false when no
// marketplace row has that id.
Result<bool> rewrite_marketplace_mcp_spec(Connection& conn, std::string_view id, const std::string& spec_json);
Status delete_mcp_server(Connection& conn, std::string_view id);

}  // namespace db
}  // namespace corvane::services
