// The rows of `session_run_checkpoints`: the checked load, the revisioned save and the insert of
// one run, with the error texts every run operation shares. These are the steps a transition
// (run_store.h, the one way to change a run) is composed of; they sit below the stores so that
// every store reading or saving a run inside its own transaction (the queue's readers, the
// compaction operations, the trace projection) uses the same row code.
//
// What it promises: see run_store.h (strict loads, compare-and-set saves, no wrapped revision).
//
// Thread safety: everything takes the database connection and runs on the database thread,
// inside the caller's transaction (none opens one).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/run_records/run_records.h"

namespace corvane::services::db {
class Connection;
}  // namespace corvane::services::db

namespace corvane::services::run_store {

// The largest revision SQLite can hold in a signed `revision` column: a stored revision at it
// can no longer rise.
inline constexpr std::uint64_t kMaxStoredRevision =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Error texts shared by the run operations.
Error run_not_found_error();
Error run_checkpoint_unreadable_error();
Error run_checkpoint_mismatch_error();
Error run_stale_error();             // the compare-and-set lost: "RUN_STALE: 执行记录已更新"
Error run_stale_or_recovery_error();  // "RUN_STALE: 执行记录已更新或需要恢复"
Error run_revision_overflow_error();  // bare "RUN_REVISION_OVERFLOW"

// Loads one run and checks it against its row. When the JSON is unreadable and `cause` is
// given, the reader's own error is stored there (the returned error keeps the fixed text).
Result<RunCheckpoint> load_run_checkpoint(db::Connection& conn, std::string_view run_id,
                                          Error* cause = nullptr);

// The same record shared with the thread's kept copy of that text (no copy of the record):
// for a reader that only looks at the run.
Result<std::shared_ptr<const RunCheckpoint>> load_run_record(db::Connection& conn, std::string_view run_id,
                                                             Error* cause = nullptr);

// The columns of one stored run, as a query that reads many runs at once selects them.
struct StoredRunRow {
  std::string run_id;
  std::string phase;
  std::int64_t revision = 0;
  std::string checkpoint_json;
};
// The check load_run_checkpoint makes of its row, with the same errors (and `cause`).
Result<RunCheckpoint> run_checkpoint_from_row(const StoredRunRow& row, Error* cause = nullptr);

// Saves `after`, derived from `before` as loaded. On success `after.revision` is the stored
// revision (unchanged when nothing was written). Runs no transaction of its own.
Status save_run_checkpoint(db::Connection& conn, const RunCheckpoint& before,
                           RunCheckpoint& after);

// Inserts the row of a new run (admission builds the record). The unique indexes refuse a
// second run of an input or a second open run of a session with SQLite's constraint text.
Status insert_run_checkpoint(db::Connection& conn, const RunCheckpoint& record);

// True when every id of `resultMessageIds` names a stored assistant message of the run's
// session (an empty list counts as stored).
Result<bool> run_results_saved(db::Connection& conn, const RunCheckpoint& record);

// The owner guard: passes only for the run's current lease outside "awaiting_retry".
//   no legs, or another lease: "RUN_STALE_INSTANCE: 执行实例或传输段已更换"
//   the current lease while awaiting a retry: "RUN_HANDOFF: 当前执行正在交接"
Status run_owner_error(const RunCheckpoint& record, const RunLease& lease);

}  // namespace corvane::services::run_store
