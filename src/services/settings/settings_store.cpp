/*
 * Reads the whole settings table in one database job and hands the map back only when the query
 * and each row's read succeeded; an error inside the row callback becomes the answer.
 */
#include "services/settings/settings_store.h"

#include "services/db/database.h"

namespace corvane::services {

Task<Result<std::map<std::string, std::string>>> get_all_settings(Database& db) {
  auto job = [](db::Connection& conn) -> Result<std::map<std::string, std::string>> {
    std::map<std::string, std::string> out;
    Status s = conn.for_each("SELECT key, value FROM settings", {}, [&](const db::Row& row) {
      db::RowReader r(row);
      std::string key = r.text(0);
      std::string value = r.text(1);
      // The reads above return plain strings, so a bad column shows only here, before the row is
      // stored.
      auto checked = r.finish(0);
      if (!checked) return Status(std::move(checked).error());
      out.insert_or_assign(std::move(key), std::move(value));
      return Status{};
    });
    if (!s) return std::move(s).error();
    return out;
  };
  co_return co_await db.run(std::move(job));
}

}  // namespace corvane::services
