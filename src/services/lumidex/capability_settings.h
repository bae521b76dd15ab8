// What switching on the built-in capability MCP server needs: the active environment's
// external-client token (from the environments file) and its stored MCP project id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/lumidex/capability_mcp.h"

namespace corvane::services {
class Database;
}

namespace corvane::lumidex {

enum class LumidexEnvironment;

// The settings key of an environment's MCP project id: lumidex_mcp_{dev|test|prod}_project_id.
std::string capability_project_id_key(LumidexEnvironment env);

// Both values trimmed when both are present; none when either is missing or blank. A token
// without the external-client prefix fails with "Corvane 内置 MCP 仅接受 Lumidex 外部接入方凭证（"
// + prefix + "）"; the store's and the database's errors are passed on.
Task<Result<std::optional<CapabilityMcpSettings>>> validate_capability_mcp_settings(services::Database& db);

}  // namespace corvane::lumidex
