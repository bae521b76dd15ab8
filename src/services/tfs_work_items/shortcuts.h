// Named WIQL texts the user keeps in `tfs_query_preferences`, each bound to a collection and a
// project or valid everywhere (null). Running one is an ordinary WIQL query; nothing here
// contacts the server. There is no delete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "services/db/sqlite.h"

namespace corvane::services::tfs {

struct TfsQueryShortcut {
  std::string id;
  std::string name;
  std::optional<std::string> collection;
  std::optional<std::string> project;
  std::string wiql;
  std::int64_t sort_order = 0;

  static constexpr auto json_fields() {
    using R = TfsQueryShortcut;
    return json_record<R>("TfsQueryShortcut", json_field("id", &R::id), json_field("name", &R::name),
                          json_field("collection", &R::collection, json_null_when_absent),
                          json_field("project", &R::project, json_null_when_absent),
                          json_field("wiql", &R::wiql), json_field("sortOrder", &R::sort_order))
        .object_or_array();
  }
  static Result<TfsQueryShortcut> read_json(const nlohmann::json& v) { return read_json_record<TfsQueryShortcut>(v); }
};

inline constexpr std::string_view kListShortcutsSql =
    "SELECT id, name, collection, project, wiql, sort_order\n"
    "             FROM tfs_query_preferences\n"
    "             WHERE (?1 IS NULL OR collection IS NULL OR collection = ?1)\n"
    "               AND (?2 IS NULL OR project IS NULL OR project = ?2)\n"
    "             ORDER BY sort_order ASC, name ASC";

inline constexpr std::string_view kSaveShortcutSql =
    "INSERT INTO tfs_query_preferences (\n"
    "                id, name, collection, project, wiql, sort_order, updated_at\n"
    "             ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))\n"
    "             ON CONFLICT(id) DO UPDATE SET\n"
    "                name = ?2,\n"
    "                collection = ?3,\n"
    "                project = ?4,\n"
    "                wiql = ?5,\n"
    "                sort_order = ?6,\n"
    "                updated_at = datetime('now')";

// Trims every text; a blank id becomes a fresh UUID, a blank scope null; a blank name or WIQL
// fails ("Shortcut name is required", "WIQL query is required").
Result<TfsQueryShortcut> normalize_query_shortcut(TfsQueryShortcut shortcut);

Status save_query_shortcut(db::Connection& conn, const TfsQueryShortcut& shortcut);

// Absent filters match everything; a null scope matches every filter; else exact text.
Result<std::vector<TfsQueryShortcut>> list_query_shortcuts(db::Connection& conn,
                                                           const std::optional<std::string>& collection,
                                                           const std::optional<std::string>& project);

}  // namespace corvane::services::tfs
