// A stored MCP server turned into an entry of a new agent session (ACP "mcpServers"): stdio
// {"name", "command", "args", "env": [{"name", "value"}]}, http and sse {"type", "name", "url",
// "headers": [{"name", "value"}]}; "name" is always the server id. On the way the values only
// the running application has are bound: the capability server's credentials, the agent
// runtime's own Node for built-in servers that run on Node, and the TFS token and collection.
//
// Every failure leaves the server out with a warning (target "corvane::acp::connection"); a
// session start never fails here. Synchronous: file-existence checks and the program search
// read the file system.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "services/db/registry_records.h"

namespace corvane::services::extensions {

inline constexpr std::string_view kTfsBuiltinSource = "tfsBuiltin";
inline constexpr std::string_view kBuiltinSource = "builtIn";
inline constexpr std::string_view kMarketplaceSource = "marketplace";
inline constexpr std::string_view kSidecarNodeNotReady =
    "Corvane Sidecar Node is not ready for built-in MCP ";

struct TfsBindingValues {
  std::string token;
  std::string default_collection;
};

// What a session start binds the servers with, computed once per start.
// The spec an integration gives a built-in server it owns (the Lumidex capability server) in
// place of the stored one: nullopt when `config` is not its server; an error leaves the server
// out of this start. The integrations sit above this folder, so they come in as this hook.
using OwnedServerSpec =
    std::function<std::optional<Result<nlohmann::json>>(const McpServerConfig& config, const nlohmann::json& spec)>;

struct McpBindingContext {
  OwnedServerSpec owned_spec;
  std::optional<std::filesystem::path> node_program;
  std::optional<TfsBindingValues> tfs;
};

// True when the file-name part of `command` is "node" or "node.exe", ASCII case ignored.
bool is_node_command(std::string_view command);

// A marketplace server's copy with exactly env "TFS_PAT" = "${TFS_KEY}" and
// "TFS_DEFAULT_COLLECTION" = "${TFS_DEFAULT_COLLECTION}" filled (the references its installer
// wrote); nothing else of the server's configuration is touched.
nlohmann::json fill_marketplace_tfs_references(std::string_view id, const nlohmann::json& spec,
                                               const TfsBindingValues& tfs);

// Whether `config` names "${TFS_KEY}" in a text that builtin_mcp_runtime_command leaves as
// written: every text of a server that is not the TFS package's, and of the TFS package's own
// servers everything but their env; of a marketplace package everything but the entry
// fill_marketplace_tfs_references fills. Such a server starts with the reference itself in
// place of the token. Kept beside the filling so the two cannot part.
bool mcp_tfs_key_left_unfilled(const McpServerConfig& config);

// Whether a server of `source` runs on the agent runtime's own Node when its command is `node`:
// the bundle's servers and the packages Corvane installs.
bool runs_on_provided_node(std::string_view source);

// A 'tfsBuiltin' or 'marketplace' server whose package folder ("cwd") is gone:
// kInstalledPathUnavailable (resource_listing.h); every other server passes.
Status check_package_folder(const McpServerConfig& config);

// The configuration to start: for a server of runs_on_provided_node whose "mcpServers".<id> runs on Node, a copy with
// that command replaced by `node_program` (kSidecarNodeNotReady + id when no file is there);
// every other configuration unchanged.
Result<nlohmann::json> bind_builtin_mcp_node_command(std::string_view id, std::string_view source,
                                                     const nlohmann::json& spec,
                                                     const std::optional<std::filesystem::path>& node_program);

// "${TFS_KEY}" then "${TFS_DEFAULT_COLLECTION}" replaced when TFS values are given; none when
// `value` is no text.
std::optional<std::pair<std::string, std::string>> substitute_tfs_placeholders(
    const std::string& name, const nlohmann::json& value, const std::optional<TfsBindingValues>& tfs);
// The text-valued entries of `object` in key order, as [{"name", "value"}].
nlohmann::json collect_mcp_headers(const nlohmann::json& object);
nlohmann::json collect_mcp_env(const nlohmann::json& object, const std::optional<TfsBindingValues>& tfs);

// The session entry of one configuration by the shared transport rule, or none. A stdio command is
// searched on PATH (the command as written when the search finds nothing).
std::optional<nlohmann::json> resolve_stdio_command(std::string_view id, const nlohmann::json& spec,
                                                    const std::optional<TfsBindingValues>& tfs);

// The session entry of one stored server, or none (logged). TFS values reach only servers of
// source "tfsBuiltin"; the capability token only an https or loopback address.
std::optional<nlohmann::json> builtin_mcp_runtime_command(const McpBindingContext& context,
                                                          const McpServerConfig& config);

}  // namespace corvane::services::extensions
