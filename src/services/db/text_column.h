// The first column of every row of a query, as text: the ids a store lists before it loads each
// row. Collected before the caller loads anything, so no statement stays open while others run.
// A row whose column is not text ends the listing with the database's column error.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/db/sqlite.h"

namespace corvane::services::db {

inline Result<std::vector<std::string>> query_text_column(Connection& conn, std::string_view sql,
                                                          SqlArgs args) {
  std::vector<std::string> out;
  Status s = conn.for_each(sql, args, [&](const Row& row) -> Status {
    auto text = row.text(0);
    if (!text) return std::move(text).error();
    out.push_back(std::move(*text));
    return {};
  });
  if (!s) return std::move(s).error();
  return out;
}

}  // namespace corvane::services::db
