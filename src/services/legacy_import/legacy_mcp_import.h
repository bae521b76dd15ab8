// The MCP servers of an older installation, from its database table and its MCP files, as
// registrations of the current registry. Each arrives switched off (the user turns on what
// they trust) and an id that is already registered is left exactly as it is.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "services/db/sqlite.h"
#include "services/legacy_import/legacy_report.h"

namespace corvane::services::legacy_import {

// The older release's own TFS server: the TFS package registers it now.
inline constexpr std::string_view kLegacyTfsServerId = "quenmark-tfs-2018-mcp";

Status import_legacy_db_mcp_servers(db::Connection& legacy, db::Connection& current,
                                    LegacySyncReport& report,
                                    const std::optional<TfsPlaceholderValues>& values);
Status import_legacy_mcp_file(const std::filesystem::path& file, db::Connection& current,
                              LegacySyncReport& report,
                              const std::optional<TfsPlaceholderValues>& values);

// ${TFS_DEFAULT_COLLECTION} in the string values of `env` becomes the collection; ${TFS_KEY}
// stays a reference.
void fill_legacy_env_placeholders(nlohmann::json& server,
                                  const std::optional<TfsPlaceholderValues>& values);

}  // namespace corvane::services::legacy_import
