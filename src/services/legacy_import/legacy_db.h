// Reading an older installation's SQLite database, which is treated as hostile input: it may
// have been written by anything. Every query text of this subsystem is a fixed text; names read
// from a file never enter SQL.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "services/db/sqlite.h"

namespace corvane::services::legacy_import {

// A private copy of an older database, removed after the connection on it has closed.
class LegacyCopyFolder {
 public:
  LegacyCopyFolder() = default;
  explicit LegacyCopyFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}
  LegacyCopyFolder(LegacyCopyFolder&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  LegacyCopyFolder& operator=(LegacyCopyFolder&& o) noexcept;
  ~LegacyCopyFolder();
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The connection to an older database, and the copy it may read instead of the file. The copy
// is a base listed first, so it is removed only after the connection is closed.
class LegacyConnection : private LegacyCopyFolder, public db::Connection {
 public:
  LegacyConnection(db::Connection conn, LegacyCopyFolder copy)
      : LegacyCopyFolder(std::move(copy)), db::Connection(std::move(conn)) {}
  LegacyConnection(LegacyConnection&&) noexcept = default;
  LegacyConnection& operator=(LegacyConnection&&) noexcept = default;
  bool reads_a_copy() const { return !dir().empty(); }
};

enum class LegacyOpen {
  automatic,  // a database with a write-ahead log in a folder we cannot write is read from a copy
  copy,       // always from a copy
};

// Opens read-only (never creating), then switches the connection to query-only, untrusted
// schema and defensive mode, so that triggers, views and functions named by the file cannot
// write or reach outside it. SQLite must create the log's index file beside a WAL database to
// read it; where the folder does not allow that, the database and its log are copied into a
// private temporary folder and read there.
Result<LegacyConnection> open_legacy_database(const std::filesystem::path& file,
                                              LegacyOpen how = LegacyOpen::automatic);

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
