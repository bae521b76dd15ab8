#include "services/legacy_import/legacy_db.h"

#include <sqlite3.h>

namespace corvane::services::legacy_import {
namespace {

constexpr int kLegacyBusyTimeoutMs = 2000;

}  // namespace

Result<db::Connection> open_legacy_database(const std::filesystem::path& file) {
  auto conn = db::Connection::open(file, db::OpenMode::read_only);
  if (!conn) return std::move(conn).error();
  if (sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK) {
    return fail_plain(conn->last_error());
  }
  if (auto s = conn->execute_batch("PRAGMA trusted_schema=0; PRAGMA query_only=1;"); !s) {
    return std::move(s).error();
  }
  if (auto s = conn->set_busy_timeout(kLegacyBusyTimeoutMs); !s) return std::move(s).error();
  return std::move(*conn);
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
  if (cols->contains("is_summary")) add("COALESCE(is_summary, 0) = 0");
  if (cols->contains("message_type")) add("COALESCE(message_type, 'chat') = 'chat'");
  return out;
}

Result<bool> detect_legacy_tfs_config(db::Connection& conn) {
  for (std::string_view table : {"tfs_config", "settings"}) {
    auto exists = legacy_table_exists(conn, table);
    if (!exists) return std::move(exists).error();
    if (!*exists) continue;
    Result<std::int64_t> count = std::int64_t{0};
    if (table == "settings") {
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
