// The one-time move of the capability server's settings of older releases (tokens and a project
// id kept as rows of `settings`) into their present places: each environment's token into the
// environments file, the environment-less project id under the active environment's key.
//
// Nothing already set is overwritten, so a per-environment token wins over the environment-less
// one, and a run that stopped half-way simply runs again at the next start. The legacy rows are
// deleted only once everything before succeeded.
#pragma once

#include <array>
#include <string_view>

#include "core/error.h"
#include "core/task.h"

namespace corvane::services {
class Database;
}

namespace corvane::lumidex {

class LumidexConfigStore;

// In the order they are read and deleted.
inline constexpr std::array<std::string_view, 5> kLegacyCapabilityKeys = {
    "lumidex_mcp_dev_external_client_token", "lumidex_mcp_test_external_client_token",
    "lumidex_mcp_prod_external_client_token", "lumidex_mcp_external_client_token", "lumidex_mcp_project_id"};

// True when something moved or a legacy row was removed; the first failure's text otherwise
// (what earlier steps stored stays, every legacy row stays).
Task<Result<bool>> migrate_legacy_capability_settings(services::Database& db, LumidexConfigStore& store);

}  // namespace corvane::lumidex
