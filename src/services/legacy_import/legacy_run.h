// One import of an older installation's data: every database file of the offered source
// through the importers in a fixed order, then its MCP files, then the decision "completed".
#pragma once

#include <filesystem>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/db/sqlite.h"
#include "services/legacy_import/legacy_report.h"
#include "services/legacy_import/legacy_status.h"
#include "services/legacy_import/legacy_tfs_import.h"

namespace corvane {
class Runtime;
}

namespace corvane::services::legacy_import {

inline constexpr std::string_view kNoLegacySource = "No legacy Corvane data source found";

// Per database file: projects, sessions and messages, TFS settings, MCP servers, online
// documents; then each MCP file. Any error ends the run; what was written stays, and a later
// run skips it. Runs on the connection the caller holds.
Result<LegacySyncReport> run_legacy_import(db::Connection& current,
                                           const std::vector<std::filesystem::path>& database_files,
                                           const std::vector<std::filesystem::path>& mcp_files,
                                           bool replace_tfs, const LegacyTfsImport& how);

// The projects table of one older database.
Status import_legacy_projects(db::Connection& legacy, db::Connection& current,
                              LegacySyncReport& report);
std::string default_legacy_project_name(const std::filesystem::path& path);

// Imports the source the status offers (the first that inspects and holds data) and records
// "completed" for its fingerprint. The file reading runs on the blocking pool, the import on
// the database thread.
Task<Result<LegacySyncReport>> apply_legacy_import(Runtime& runtime, Database& db,
                                                   LegacySourceScope scope, bool replace_tfs,
                                                   LegacyPatKeyTexts key_texts = {});

}  // namespace corvane::services::legacy_import
