// The one reader of the TFS MCP package's MCP configuration, used by the registry's scan and by
// the package's installer, so both register the same spec.
//
// The file is "mcp.json" in the package folder, else "mcp-config.template.json". The package
// ships placeholders ("<your TFS token>") where the user's values go: the token's becomes the
// reference "${TFS_KEY}" and the collection's "${TFS_DEFAULT_COLLECTION}", which the binder fills
// when an agent starts, so no stored spec ever holds the token. A path placeholder in "args"
// ("<path-to-server>/server.mjs") becomes the package's own file of that name when it is there.
// Then the servers are bound to the folder (bind_mcp_config_to_package_dir).
//
// Blocking (small file reads): run it on the blocking pool or as one step of a task.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "services/db/registry_records.h"

namespace corvane::services::extensions {

inline constexpr std::string_view kTfsPackageConfigFile = "mcp.json";
inline constexpr std::string_view kTfsPackageTemplateFile = "mcp-config.template.json";
inline constexpr std::string_view kTfsPackageNoConfig = "no mcp.json or mcp-config.template.json found in install dir";
inline constexpr std::string_view kTfsKeyReference = "${TFS_KEY}";
inline constexpr std::string_view kTfsCollectionReference = "${TFS_DEFAULT_COLLECTION}";

// A non-empty text starting with "<" and ending with ">".
bool is_env_placeholder(const nlohmann::json& value);

// Every server's env entry `key` holding a placeholder gets `value`; other values stay.
void fill_env_placeholder(nlohmann::json& config, std::string_view key, std::string_view value);

// The token's placeholder in env "TFS_PAT" becomes kTfsKeyReference and the collection's in
// "TFS_DEFAULT_COLLECTION" kTfsCollectionReference: the package installers store these, never
// the values.
void fill_tfs_references(nlohmann::json& config);

// Every text argument containing "<", or "/absolute/", becomes `dir` joined with its last path
// component when that file exists there (logged and left otherwise).
void rewrite_placeholder_args(nlohmann::json& config, const std::filesystem::path& dir);

// The configuration file the package folder holds, or none.
std::optional<std::filesystem::path> tfs_package_config_file(const std::filesystem::path& dir);

// The package's servers as 'tfsBuiltin' registrations in name order; none when the folder has no
// configuration file. Errors: the read's or parse's text, "mcp.json missing mcpServers".
Result<std::optional<std::vector<McpServerRegistration>>> read_tfs_package_servers(const std::filesystem::path& dir);

}  // namespace corvane::services::extensions
