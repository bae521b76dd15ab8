// The marketplace's installation records, as the MCP server commands and the uninstalling of a
// resource change them. This area is the one writer of their table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/db/sqlite.h"
#include "services/marketplace/records.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::marketplace {

// Every row by id; a damaged server id list reads as empty.
Result<InstallationMap> load_installations(db::Connection& conn);
// Inserts or rewrites one row; installed_at keeps its first value, absent fields are NULL.
Status save_installation(db::Connection& conn, const MarketplaceInstallation& record);
Task<Result<InstallationMap>> load_marketplace_installations(Database& db);
Task<Status> save_marketplace_installation(Database& db, MarketplaceInstallation record);

// Takes the server id out of every MCP installation's list of server ids in one transaction:
// an installation whose list becomes empty is deleted, the others keep the rest of their list.
// Installations that did not list the id are untouched. A list that does not read as an array
// of texts names no server. Answers the install folders of the deleted installations (their
// packages are no longer used by any server).
Result<std::vector<std::string>> remove_mcp_server_from_installations(db::Connection& conn,
                                                                      std::string_view server_id);
Task<Result<std::vector<std::string>>> remove_marketplace_mcp_server(Database& db, std::string server_id);

// Deletes the installation of that kind installed at exactly that folder; none is no error.
Status delete_installation_by_path(db::Connection& conn, std::string_view kind,
                                   std::string_view install_path);
Task<Status> delete_marketplace_installation_by_path(Database& db, std::string kind,
                                                     std::string install_path);

}  // namespace corvane::services::marketplace
