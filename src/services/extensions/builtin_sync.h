// Registration of what ships with the application (the built-in bundle's skills, plugins and MCP
// packages) and of the MCP servers of an installed package folder, and the registry record of a
// plugin that every plugin install shares.
//
// The built-in sync is additive: it inserts or refreshes rows of source 'builtIn' and never
// deletes, disables or takes over a row the user or a marketplace installed under the same id
// (the store's upserts change only rows of their own source). A built-in skill keeps the user's
// switch across runs; a built-in MCP server is inserted enabled, "lumidex-capability" disabled.
//
// Package arguments are bound to the package folder only when they are relative paths; a server
// whose argument would leave the folder is not registered (a warning names it).
//
// sync_builtin_resources runs one database job (file reads inside it, as the bundle is small
// and ours); the other functions are pure. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/task.h"
#include "services/db/registry_records.h"
#include "services/db/sqlite.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::extensions {

inline constexpr std::string_view kDependencyPending = "等待依赖校验";
inline constexpr std::string_view kLumidexCapabilityServer = "lumidex-capability";

ExtensionDependencyStatus new_dependency_status(std::string kind, std::string id, bool required);

// The registry values of a skill in `folder`: manifest (as stored), storage path; nothing else.
BuiltinResourceRecord skill_resource_record(const SkillManifest& manifest, const std::filesystem::path& folder);

// The registry values of a plugin in `folder`: manifest, storage path, dependency statuses (app
// version, skills, MCP servers, plugins, each pending) and permission requests.
BuiltinResourceRecord plugin_resource_record(const PluginManifest& manifest,
                                             const std::filesystem::path& folder);

// A copy of a parsed mcp.json whose servers run from `package_dir`: "cwd" set to the folder,
// and each text argument that is a relative path with a separator (not starting with "/" or
// "-", no "://") joined to the folder with "/" separators. A server whose joined argument
// leaves the folder is removed (its id appended to `dropped` when given, and logged).
nlohmann::json bind_mcp_config_to_package_dir(const nlohmann::json& value,
                                              const std::filesystem::path& package_dir,
                                              std::vector<std::string>* dropped = nullptr);

// Asks for a reload of a scanned resource whose row is new or whose registered content (kind,
// name, version, description, manifest, folder) differs from `record`: sets its
// reload_required, so that the generation the scan binds lands on exactly the rows it changed.
// An unchanged row keeps its flag. On the locked connection.
Status flag_reload_when_changed(db::Connection& conn, LocalResourceRecord& record);

// One member of a TFS package's "mcpServers": id = key, configuration {"mcpServers":{key:value}}
// written compact with sorted keys, source "tfsBuiltin", runtime values absent.
McpServerRegistration tfs_builtin_mcp_registration(const std::string& key,
                                                   const nlohmann::json& value);

// The bundle's skills ("<root>/.claude/skills" when it exists, else "<root>/skills"), plugins
// (likewise) and MCP packages ("<root>/mcp/*/mcp.json"), in name order; the first error ends
// the run (rows written before it stay). Blocking, on the locked connection.
Status sync_builtin_resources_on(db::Connection& conn, const std::filesystem::path& root);
Task<Status> sync_builtin_resources(Database& db, std::filesystem::path root);

}  // namespace corvane::services::extensions
