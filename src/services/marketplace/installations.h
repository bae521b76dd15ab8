// The marketplace's installation records as the MCP server commands change them.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/db/sqlite.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::marketplace {

// Takes the server id out of every MCP installation's list of server ids in one transaction:
// an installation whose list becomes empty is deleted, the others keep the rest of their list.
// Installations that did not list the id are untouched. A list that does not read as an array
// of texts fails with its error, and nothing is changed.
Status remove_mcp_server_from_installations(db::Connection& conn, std::string_view server_id);
Task<Status> remove_marketplace_mcp_server(Database& db, std::string server_id);

}  // namespace corvane::services::marketplace
