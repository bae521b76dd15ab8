// What one import run brought, per category, and the small readers of loosely typed columns
// of an older database that every importer shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/db/sqlite.h"

namespace corvane::services::legacy_import {

struct LegacyImportOutcome {
  std::int64_t imported = 0;
  std::int64_t merged = 0;  // no step merges; kept for the window's table
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
};

struct LegacySyncReport {
  LegacyImportOutcome sessions, messages, projects, mcp_servers, tfs, online_documents;
  std::string source_fingerprint;
  // Notes on single items a step did not take, in the order the steps added them.
  std::vector<std::string> errors;

  // {sessions, messages, projects, mcpServers, tfs, onlineDocuments, sourceFingerprint, errors}
  std::string to_json_text() const;
};

// What an imported MCP server's environment may be filled with from the current TFS settings.
// Only the collection: the token is never written into an imported server's configuration.
struct TfsPlaceholderValues {
  std::string collection;
};

// Column readers on a stepping statement. The older files were written by other code: a
// column may hold any storage type, so each reader says what it accepts.
//
// A text as stored, an integer as its decimal text, anything else nullopt.
std::optional<std::string> legacy_id_text(const db::Statement& stmt, int col);
// An integer as its decimal text, a real as its shortest exact decimal (no exponent, no ".0"),
// a valid UTF-8 text as itself; NULL, a blob or other bytes give nullopt.
std::optional<std::string> legacy_value_text(const db::Statement& stmt, int col);
// NULL gives nullopt, a text itself, any other type fails with the column's type error.
Result<std::optional<std::string>> legacy_opt_text(const db::Statement& stmt, int col);
bool legacy_is_text(const db::Statement& stmt, int col);
bool legacy_is_text_or_null(const db::Statement& stmt, int col);
std::optional<std::int64_t> legacy_integer(const db::Statement& stmt, int col);

// Empty or only ASCII white space.
bool legacy_blank(std::string_view s);
std::string legacy_trim(std::string_view s);

// Seconds since 1970 (or text that reads so) as SQLite's UTC text, an integer above 10^11 taken
// as milliseconds, any other value passed through: the select expression for column `c`.
std::string legacy_time_expression(std::string_view c);

}  // namespace corvane::services::legacy_import
