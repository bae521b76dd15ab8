// A marketplace MCP package's configuration: which folder of a downloaded repository is the
// package root, which file in it names the servers ("mcp.json", else
// "mcp-config.template.json", else exactly one root JSON file with a valid "mcpServers"), and
// how the servers are bound to the install folder. The token and collection placeholders
// become the references "${TFS_KEY}" and "${TFS_DEFAULT_COLLECTION}" (filled when an agent
// starts, so no stored spec holds the token); Windows absolute paths and path placeholders
// are pointed at the package's own files; relative arguments are joined to the folder.
//
// The refresh re-applies the path rewrites to the stored specs of installed packages, so a
// moved or re-extracted tree is found again; an unchanged spec is not written.
//
// File work blocks: run it on the blocking pool (the refresh runs as one database job).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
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

namespace corvane::services::marketplace {

inline constexpr std::string_view kMultipleConfigCandidates = "Multiple MCP configuration candidates found";
inline constexpr ErrorReason kMultipleConfigCandidatesReason{"multiple_mcp_config_candidates"};
inline constexpr std::string_view kMissingMcpServers = "mcp spec missing mcpServers";

// The first marker `find_package_root` finds a root for; else label + " repository must
// contain " + the markers joined by " or ".
Result<std::filesystem::path> find_package_root_by_markers(const std::filesystem::path& staging, std::string_view label,
                                                           std::initializer_list<std::string_view> markers);

// The package root of a downloaded MCP repository: by the two markers, else the one folder
// (the staging folder or one of its folders) whose configuration file is found.
Result<std::filesystem::path> find_mcp_package_root(const std::filesystem::path& staging);

// The configuration file of a folder.
Result<std::filesystem::path> locate_mcp_config_file(const std::filesystem::path& folder);

// The existing file or folder inside `package_dir` that the longest tail of a Windows absolute
// path names; none for any other text or when no tail exists.
std::optional<std::filesystem::path> rebase_absolute_path(std::string_view text,
                                                          const std::filesystem::path& package_dir);
// Every text argument and env value of every server rewritten by rebase_absolute_path.
void rebase_config_paths(nlohmann::json& config, const std::filesystem::path& package_dir);

// The servers of the package installed in `package_dir`, bound to it, as 'marketplace'
// registrations in ascending id order.
Result<std::vector<McpServerRegistration>> read_marketplace_mcp_servers(const std::filesystem::path& package_dir);

// The refresh on the locked connection: true when a stored spec was rewritten (and marked for
// reload). Rows written before an error stay.
Result<bool> sync_marketplace_mcp_specs_on(db::Connection& conn);
Task<Result<bool>> sync_marketplace_mcp_specs(Database& db);

}  // namespace corvane::services::marketplace
