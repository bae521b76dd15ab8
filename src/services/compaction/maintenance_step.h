// The frame every writing step of a maintenance record runs in, shared by the maintenance and
// the transition stores: one transaction that loads the record ("COMPACTION_NOT_FOUND" without
// a row), lets `change` check and change it (answering true when it changed it), saves it under
// the revision it read when it did, and answers the record with its compaction operation. Any
// error rolls everything back. Database thread.
//
// on_db: a step run as a database job, awaitable from any task.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/task.h"

#include "services/compaction/maintenance_store.h"
#include "services/compaction/operation_store.h"
#include "services/compaction/store_transaction.h"
#include "services/db/database.h"

namespace corvane::services::compaction {

template <class F>
Result<CompactionMaintenanceState> maintenance_step(db::Connection& conn,
                                                    std::string_view operation_id, F&& change) {
  return in_store_transaction(conn, [&]() -> Result<CompactionMaintenanceState> {
    auto loaded = load_compaction_maintenance(conn, operation_id);
    if (!loaded) return std::move(loaded).error();
    if (!*loaded) return Error::bare(kNotFound);
    CompactionMaintenance record = std::move(**loaded);
    Result<bool> changed = change(record);
    if (!changed) return std::move(changed).error();
    if (*changed) {
      if (Status s = save_compaction_maintenance(conn, record); !s) return std::move(s).error();
    }
    return maintenance_with_operation(conn, std::move(record));
  });
}

template <class F>
auto on_db(std::shared_ptr<Database> db, F job)
    -> Task<std::invoke_result_t<F&, db::Connection&>> {
  co_return co_await db->run(std::move(job));
}

}  // namespace corvane::services::compaction
