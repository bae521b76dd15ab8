/*
 * Opens an older SQLite database for reading and answers small questions about its tables and
 * columns. open_legacy_database chooses between the file itself and a temporary copy, restricts
 * the connection, and returns connection and copy as one object. The helpers take such a
 * connection and look at the schema before they build a query that depends on it. They keep no
 * state between calls, and errors travel back as Result, except in legacy_message_filter, which
 * returns a plain string.
 */
#include "services/legacy_import/legacy_db.h"

#include <sqlite3.h>
#include <cerrno>
#include <cstring>
#include <stdlib.h>
#include <unistd.h>

namespace corvane::services::legacy_import {
namespace {

constexpr int kLegacyBusyTimeoutMs = 2000;

}  // namespace

// The old folder moves into a local whose destructor deletes it when the block ends. Taking the
// new path with exchange leaves the source empty, so two objects never delete the same folder.
LegacyCopyFolder& LegacyCopyFolder::operator=(LegacyCopyFolder&& o) noexcept {
  if (this != &o) {
    LegacyCopyFolder gone(std::move(*this));
    dir_ = std::exchange(o.dir_, {});
  }
  return *this;
}

// Errors go into ec and are dropped, since a destructor must not throw; an empty path means there
// is nothing to delete.
LegacyCopyFolder::~LegacyCopyFolder() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

namespace {

namespace fs = std::filesystem;

bool needs_copy(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::path(file.string() + "-wal"), ec)) return false;
  // A bare file name has no parent path, and access on an empty path would fail, so the current
  // folder is tested.
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  return ::access(folder.c_str(), W_OK) != 0;
}

// The database and its log in a fresh folder only this user can enter; the copies keep the
// files' names, so the log is found beside its database.
Result<LegacyCopyFolder> copy_with_log(const fs::path& file) {
  std::string pattern = (fs::temp_directory_path() / "corvane-legacy-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail_plain("cannot create a temporary folder: " + std::string(std::strerror(errno)));
  // Owned from here on, so the early returns below also delete a half-made copy.
  LegacyCopyFolder folder{fs::path(pattern)};
  for (const std::string suffix : {"", "-wal"}) {
    std::error_code ec;
    const fs::path from(file.string() + suffix);
    // A missing log is normal and skipped; a missing database is not, and its copy_file error ends
    // the copy.
    if (suffix == "-wal" && !fs::exists(from, ec)) continue;
    fs::copy_file(from, folder.dir() / (file.filename().string() + suffix), ec);
    if (ec) return fail_plain(ec.message());
  }
  return folder;
}

}  // namespace

Result<LegacyConnection> open_legacy_database(const std::filesystem::path& file, LegacyOpen how) {
  // Declared before the connection, so on an error return the connection closes first and the
  // folder is deleted after it.
  LegacyCopyFolder copy;
  fs::path read = file;
  if (how == LegacyOpen::copy || needs_copy(file)) {
    auto made = copy_with_log(file);
    if (!made) return std::move(made).error();
    copy = std::move(*made);
    read = copy.dir() / file.filename();
  }
  auto conn = db::Connection::open(read, db::OpenMode::read_only);
  if (!conn) return std::move(conn).error();
  if (sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK) {
    return fail_plain(conn->last_error());
  }
  if (auto s = conn->execute_batch("PRAGMA trusted_schema=0; PRAGMA query_only=1;"); !s) {
    return std::move(s).error();
  }
  if (auto s = conn->set_busy_timeout(kLegacyBusyTimeoutMs); !s) return std::move(s).error();
  return LegacyConnection(std::move(*conn), std::move(copy));
}

Result<bool> legacy_table_exists(db::Connection& conn, std::string_view table) {
  auto n = conn.query_i64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                          {table});
  if (!n) return std::move(n).error();
  return *n > 0;
}

Result<std::set<std::string>> legacy_table_columns(db::Connection& conn, std::string_view table) {
  std::set<std::string> out;
  auto stmt = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return std::move(stmt).error();
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    auto name = stmt->row().text(1);
    if (!name) return std::move(name).error();
    out.insert(std::move(*name));
  }
  return out;
}

Result<bool> legacy_row_exists(db::Connection& conn, std::string_view table, std::string_view id) {
  auto n = conn.query_i64("SELECT COUNT(*) FROM " + std::string(table) + " WHERE id = ?1", {id});
  if (!n) return std::move(n).error();
  return *n > 0;
}

Result<std::int64_t> count_first_legacy_table(db::Connection& conn, std::string_view first,
                                               std::string_view second) {
  for (auto table : {first, second}) {
    auto exists = legacy_table_exists(conn, table);
    if (!exists) return std::move(exists).error();
    // The first table that exists decides, even when it is empty: with 0 rows in first and 5 in
    // second the answer is 0.
    if (*exists) return conn.query_i64("SELECT COUNT(*) FROM " + std::string(table));
  }
  return std::int64_t{0};
}

Result<std::optional<std::string>> pick_legacy_column(db::Connection& conn, std::string_view table,
                                                      std::initializer_list<std::string_view> candidates) {
  auto cols = legacy_table_columns(conn, table);
  if (!cols) return std::move(cols).error();
  for (auto c : candidates) {
    if (cols->contains(std::string(c))) return std::optional<std::string>(std::string(c));
  }
  return std::optional<std::string>();
}

std::string legacy_message_filter(db::Connection& conn, std::string_view table) {
  auto cols = legacy_table_columns(conn, table);
  if (!cols) return {};
  std::string out;
  auto add = [&](std::string_view cond) {
    out += out.empty() ? "WHERE " : " AND ";
    out += cond;
  };
  // COALESCE keeps rows whose marker is NULL. With both columns present the result is WHERE
  // COALESCE(is_summary, 0) = 0 AND COALESCE(message_type, 'chat') = 'chat'.
  if (cols->contains("is_summary")) add("COALESCE(is_summary, 0) = 0");
  if (cols->contains("message_type")) add("COALESCE(message_type, 'chat') = 'chat'");
  return out;
}

Result<bool> detect_legacy_tfs_config(db::Connection& conn) {
  for (std::string_view table : {"tfs_config", "settings"}) {
    auto exists = legacy_table_exists(conn, table);
    if (!exists) return std::move(exists).error();
    if (!*exists) continue;
    // Stays 0 for a tfs_config with neither known layout, so the loop goes on to settings.
    Result<std::int64_t> count = std::int64_t{0};
    if (table == "settings") {
      // LIKE ignores ASCII case by default in SQLite, so TFS_url matches as well as tfs_url; NULL
      // and empty values do not count.
      count = conn.query_i64(
          "SELECT COUNT(*) FROM settings WHERE key LIKE 'tfs%' AND COALESCE(value, '') <> ''");
    } else {
      auto cols = legacy_table_columns(conn, table);
      if (!cols) return std::move(cols).error();
      if (cols->contains("key") && cols->contains("value")) {
        count = conn.query_i64(
            "SELECT COUNT(*) FROM tfs_config WHERE key = 'main' AND COALESCE(value, '') <> ''");
      } else if (cols->contains("server_url") || cols->contains("encrypted_pat")) {
        count = conn.query_i64(
            "SELECT COUNT(*) FROM tfs_config WHERE COALESCE(server_url, '') <> '' OR "
            "COALESCE(encrypted_pat, '') <> ''");
      }
    }
    if (!count) return std::move(count).error();
    if (*count > 0) return true;
  }
  return false;
}

}  // namespace corvane::services::legacy_import
