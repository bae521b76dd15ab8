// The transaction the compaction stores run each of their steps in: a savepoint inside a
// caller's, committed only when the step succeeded (dropped, it rolls back). Database thread.
#pragma once

#include <utility>

#include "services/db/sqlite.h"

namespace corvane::services::compaction {

template <class F>
auto in_store_transaction(db::Connection& conn, F&& body) -> decltype(body()) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::move(tx).error();
  auto result = body();
  if (!result) return result;
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return result;
}

}  // namespace corvane::services::compaction
