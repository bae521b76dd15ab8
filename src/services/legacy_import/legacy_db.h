// Reading an older installation's SQLite database, which is treated as hostile input: it may
// have been written by anything. Every query text of this subsystem is a fixed text; names read
// from a file never enter SQL.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/db/sqlite.h"

namespace corvane::services::legacy_import {

// Opens read-only (never creating), then switches the connection to query-only, untrusted
// schema and defensive mode, so that triggers, views and functions named by the file cannot
// write or reach outside it.
Result<db::Connection> open_legacy_database(const std::filesystem::path& file);

// The helpers below insert `table` into the SQL unquoted: callers pass fixed names only.
Result<bool> legacy_table_exists(db::Connection& conn, std::string_view table);
// Column names, byte ordered; empty for a missing table.
Result<std::set<std::string>> legacy_table_columns(db::Connection& conn, std::string_view table);
Result<bool> legacy_row_exists(db::Connection& conn, std::string_view table, std::string_view id);
// Rows of `first` when it exists, else of `second`, else 0.
Result<std::int64_t> count_first_legacy_table(db::Connection& conn, std::string_view first,
                                               std::string_view second);
// The first of `candidates` the table has (exact, case-sensitive), or nullopt.
Result<std::optional<std::string>> pick_legacy_column(db::Connection& conn, std::string_view table,
                                                      std::initializer_list<std::string_view> candidates);
// "WHERE ..." leaving out summary rows and non-chat messages, or "" when the table marks
// neither (or its columns cannot be listed).
std::string legacy_message_filter(db::Connection& conn, std::string_view table);
// True when the database holds TFS settings in the key/value, row or settings form.
Result<bool> detect_legacy_tfs_config(db::Connection& conn);

}  // namespace corvane::services::legacy_import
