#include "services/legacy_import/legacy_report.h"

#include <sqlite3.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace corvane::services::legacy_import {
namespace {

nlohmann::ordered_json outcome_json(const LegacyImportOutcome& o) {
  nlohmann::ordered_json j;
  j["imported"] = o.imported;
  j["merged"] = o.merged;
  j["skipped"] = o.skipped;
  j["failed"] = o.failed;
  return j;
}

std::string shortest_real(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  std::string s(buf, end);
  if (s == "-0") s = "0";
  return s;
}

}  // namespace

std::string LegacySyncReport::to_json_text() const {
  nlohmann::ordered_json j;
  j["sessions"] = outcome_json(sessions);
  j["messages"] = outcome_json(messages);
  j["projects"] = outcome_json(projects);
  j["mcpServers"] = outcome_json(mcp_servers);
  j["tfs"] = outcome_json(tfs);
  j["onlineDocuments"] = outcome_json(online_documents);
  j["sourceFingerprint"] = source_fingerprint;
  j["errors"] = errors;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> legacy_id_text(const db::Statement& stmt, int col) {
  sqlite3_stmt* s = stmt.raw();
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
    }
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(s, col));
    default:
      return std::nullopt;
  }
}

std::optional<std::string> legacy_value_text(const db::Statement& stmt, int col) {
  sqlite3_stmt* s = stmt.raw();
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(s, col));
    case SQLITE_FLOAT:
      return shortest_real(sqlite3_column_double(s, col));
    case SQLITE_TEXT: {
      auto t = legacy_id_text(stmt, col);
      if (t && !is_valid_utf8(*t)) return std::nullopt;
      return t;
    }
    default:
      return std::nullopt;
  }
}

Result<std::optional<std::string>> legacy_opt_text(const db::Statement& stmt, int col) {
  return stmt.row().opt_text(col);
}

bool legacy_is_text(const db::Statement& stmt, int col) {
  return sqlite3_column_type(stmt.raw(), col) == SQLITE_TEXT;
}

bool legacy_is_text_or_null(const db::Statement& stmt, int col) {
  const int t = sqlite3_column_type(stmt.raw(), col);
  return t == SQLITE_TEXT || t == SQLITE_NULL;
}

std::optional<std::int64_t> legacy_integer(const db::Statement& stmt, int col) {
  if (sqlite3_column_type(stmt.raw(), col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt.raw(), col);
}

bool legacy_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string legacy_trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string legacy_time_expression(std::string_view c) {
  const std::string n(c);
  // Later releases of the older product wrote milliseconds; read as seconds they would fall
  // outside SQLite's date range and be lost.
  return "COALESCE(CASE WHEN typeof(" + n + ") = 'integer' AND " + n +
         " > 100000000000 THEN datetime(" + n + " / 1000, 'unixepoch') ELSE datetime(" + n +
         ", 'unixepoch') END, " + n + ")";
}

}  // namespace corvane::services::legacy_import
