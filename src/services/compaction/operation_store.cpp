/*
 * Stores compaction operations as rows that pair a JSON checkpoint with the columns identifying
 * and versioning it, and carries a change on to the run checkpoint or maintenance record
 * concerned. Existing rows are changed by loading, merging in memory and updating on condition
 * that the loaded revision still stands, so a row that moved on is reported as stale and not
 * overwritten. The first group of functions works on the caller's connection; the second mostly
 * wraps it in in_store_transaction, so that ownership checks and dependent writes share one
 * commit. The Task overloads at the end move their arguments into a database job and call the
 * connection overload of the same name.
 */
#include "services/compaction/operation_store.h"

#include <utility>

#include "core/logging.h"
#include "services/compaction/maintenance_store.h"
#include "services/db/database.h"
#include "services/compaction/store_transaction.h"
#include "services/db/sqlite.h"
#include "services/db/text_column.h"
#include "services/run_records/run_row.h"

namespace corvane::services::compaction {
namespace {

// The identity and revision columns are selected beside the JSON so that the load can check one
// against the other.
constexpr std::string_view kOperationLoadSql =
    "SELECT session_id,instance_id,generation,revision,checkpoint_json "
    "FROM session_compaction_operations WHERE operation_id=?1";
constexpr std::string_view kOperationInsertSql =
    "INSERT INTO session_compaction_operations(operation_id,session_id,instance_id,generation,"
    "revision,checkpoint_json) VALUES(?1,?2,?3,?4,?5,?6)";
// ?1 is the new revision and ?4 the one loaded. If a merge takes a record from 4 to 5, the row
// must still hold 4; had another writer moved it on, no row matches and nothing is overwritten.
constexpr std::string_view kOperationUpdateSql =
    "UPDATE session_compaction_operations SET revision=?1,checkpoint_json=?2,"
    "updated_at=datetime('now') WHERE operation_id=?3 AND revision=?4";
// The session is part of the match, so a run id that exists under a different session counts as
// absent.
constexpr std::string_view kRunExistsSql =
    "SELECT EXISTS(SELECT 1 FROM session_run_checkpoints WHERE run_id=?1 AND session_id=?2)";
constexpr std::string_view kSessionOperationsSql =
    "SELECT operation_id FROM session_compaction_operations WHERE session_id=?1 ORDER BY rowid";
// The run id and the fenced flag are read out of the JSON. SQLite extracts a JSON false as the
// integer 0, which is what the last comparison relies on; a missing flag extracts as NULL and
// would not count as open.
constexpr std::string_view kRunOpenSql =
    "SELECT EXISTS(SELECT 1 FROM session_compaction_operations WHERE session_id=?1 AND "
    "instance_id=?2 AND json_extract(checkpoint_json,'$.runId')=?3 AND "
    "json_extract(checkpoint_json,'$.fenced')=0)";

auto logger() { return log_target("corvane::compaction"); }

// One row as SQLite hands it over. The numbers are signed here while the record's are unsigned, so
// the load has to rule out negatives before comparing them.
struct StoredOperationRow {
  std::string session_id;
  std::string instance_id;
  std::int64_t generation = 0;
  std::int64_t revision = 0;
  std::string json;
};

// Writes the record under `expected` (the revision it was loaded with).
Status write_update(db::Connection& conn, const CompactionOperation& record,
                    std::uint64_t expected, Error stale) {
  auto changed = conn.execute(kOperationUpdateSql, {static_cast<std::int64_t>(record.revision),
                                           record.to_json_text(), record.operation_id,
                                           static_cast<std::int64_t>(expected)});
  if (!changed) return std::move(changed).error();
  // Zero changed rows means the row is gone or its revision is no longer the expected one. The
  // caller supplies the error because the merge reports it with a text and the fence with the bare
  // code.
  if (*changed != 1) return stale;
  return {};
}

}  // namespace

// ---- on the caller's connection ------------------------------------------------------------

Result<std::optional<CompactionOperation>> load_compaction_operation(
    db::Connection& conn, std::string_view operation_id) {
  // Columns are read by position, so the indexes 0 to 4 must follow the select list of
  // kOperationLoadSql.
  auto row = conn.query_row<StoredOperationRow>(kOperationLoadSql, {operation_id}, [](const db::Row& r) {
    db::RowReader reader(r);
    StoredOperationRow out;
    out.session_id = reader.text(0);
    out.instance_id = reader.text(1);
    out.generation = reader.i64(2);
    out.revision = reader.i64(3);
    out.json = reader.text(4);
    return reader.finish(std::move(out));
  });
  if (!row) return std::move(row).error();
  // Two layers are unwrapped: a failed query was returned above, while a query that found no row
  // is a success with an empty optional. Callers depend on the difference to decide between
  // creating and failing.
  if (!row->has_value()) return std::optional<CompactionOperation>{};
  const StoredOperationRow& stored = **row;
  auto record = CompactionOperation::from_json_text(stored.json);
  if (!record) {
    // The parser's detail goes to the log only; the caller gets the fixed text.
    logger()->warn("compaction operation {} does not read: {}", operation_id,
                   record.error().text());
    return Error(kCheckpointInvalidCode, kCheckpointUnreadable);
  }
  // The sign tests must come before the casts: a stored -1 would turn into 18446744073709551615
  // and could then equal an unsigned value in the record. Any disagreement rejects the row, so
  // later merges start from a record whose identity and revision match its columns.
  if (record->operation_id != operation_id || record->session_id != stored.session_id ||
      record->instance_id != stored.instance_id || stored.generation < 0 ||
      stored.revision < 0 || record->generation != static_cast<std::uint64_t>(stored.generation) ||
      record->revision != static_cast<std::uint64_t>(stored.revision)) {
    return Error(kCheckpointInvalidCode, kCheckpointMismatch);
  }
  return std::optional<CompactionOperation>(std::move(*record));
}

// Inserts a record built from the observation when the id is unknown, otherwise merges into the
// loaded one. The returned flag is true after an insert or a merge that wrote, and the run and
// maintenance functions use it to decide whether their own records need touching.
Result<RecordedOperation> record_compaction_operation(db::Connection& conn,
                                                      const CompactionObservation& observation) {
  auto loaded = load_compaction_operation(conn, observation.operation_id);
  if (!loaded) return std::move(loaded).error();
  if (!*loaded) {
    auto record = CompactionOperation::from_observation(observation);
    if (!record) return std::move(record).error();
    // An operation bound to no run skips this lookup. The check is made on creation only; a merge
    // into an existing row does not repeat it.
    if (record->run_id) {
      auto exists = conn.query_i64(kRunExistsSql, {*record->run_id, record->session_id});
      if (!exists) return std::move(exists).error();
      if (*exists == 0) return Error(kStaleCode, kStaleRun);
    }
    auto inserted = conn.execute(
        kOperationInsertSql, {record->operation_id, record->session_id, record->instance_id,
                     static_cast<std::int64_t>(record->generation),
                     static_cast<std::int64_t>(record->revision), record->to_json_text()});
    if (!inserted) return std::move(inserted).error();
    return RecordedOperation{std::move(*record), true};
  }
  CompactionOperation record = std::move(**loaded);
  // Taken before the merge, because apply_observation works on the record in place and
  // write_update needs both the old revision and the new one.
  const std::uint64_t expected = record.revision;
  auto changed = record.apply_observation(observation);
  if (!changed) return std::move(changed).error();
  // An observation that adds nothing, such as a repeat, ends here as a success with no write, and
  // the revision in the table stays as it is.
  if (!*changed) return RecordedOperation{std::move(record), false};
  if (Status s = write_update(conn, record, expected, Error(kStaleCode, kStaleRecord)); !s) {
    return std::move(s).error();
  }
  return RecordedOperation{std::move(record), true};
}

// Takes no new data: it loads the record, lets fence_interrupted close it and writes the result.
// An unknown id and a record that needed no change both return success without a write.
Status update_compaction_operation(db::Connection& conn, std::string_view operation_id) {
  auto loaded = load_compaction_operation(conn, operation_id);
  if (!loaded) return std::move(loaded).error();
  if (!*loaded) return {};
  CompactionOperation record = std::move(**loaded);
  const std::uint64_t expected = record.revision;
  auto changed = record.fence_interrupted();
  if (!changed) return std::move(changed).error();
  if (!*changed) return {};
  return write_update(conn, record, expected, Error::bare(kStaleCode));
}

Result<std::vector<CompactionOperation>> list_compaction_operations(db::Connection& conn,
                                                                    std::string_view session_id) {
  // Only the ids are fetched here; each record then goes through load_compaction_operation and
  // gets the same checks as a single load. One unreadable or mismatched row therefore fails the
  // whole list.
  auto ids = db::query_text_column(conn, kSessionOperationsSql, {session_id});
  if (!ids) return std::move(ids).error();
  std::vector<CompactionOperation> out;
  out.reserve(ids->size());
  for (const std::string& id : *ids) {
    auto record = load_compaction_operation(conn, id);
    if (!record) return std::move(record).error();
    // The id was read from the table just before, so an empty load means the row vanished between
    // the two queries. That is reported, not skipped.
    if (!*record) return Error::bare(kNotFound);
    out.push_back(std::move(**record));
  }
  return out;
}

Result<bool> run_has_open_compaction(db::Connection& conn, std::string_view session_id,
                                     std::string_view instance_id, std::string_view run_id) {
  auto open = conn.query_i64(kRunOpenSql, {session_id, instance_id, run_id});
  if (!open) return std::move(open).error();
  return *open != 0;
}

// ---- one transaction each --------------------------------------------------------------------

Result<CompactionOperation> record_run_compaction(db::Connection& conn,
                                                  const CompactionObservation& observation,
                                                  const run_store::RunLease& lease,
                                                  bool continues) {
  return in_store_transaction(conn, [&]() -> Result<CompactionOperation> {
    // All checks run before the first write, so a refused observation creates no operation row.
    // Ownership is tested ahead of the phase, so a caller that lost the run gets the run store's
    // error and not kRunUnavailable.
    auto run = run_store::load_run_checkpoint(conn, lease.run_id);
    if (!run) return std::move(run).error();
    if (Status s = run_store::run_owner_error(*run, lease); !s) return std::move(s).error();
    if (run->phase != run_store::RunPhase::running || run->recovery_pending ||
        run->origin != run_store::RunOrigin::local_ui) {
      return Error::bare(kRunUnavailable);
    }
    // An observation that names no run is refused here too, since an empty run id does not equal
    // the lease's.
    if (observation.run_id != lease.run_id || observation.session_id != run->session_id ||
        observation.instance_id != lease.instance_id ||
        observation.mode != CompactionMode::automatic) {
      return Error::bare(kStaleCode);
    }
    auto recorded = record_compaction_operation(conn, observation);
    if (!recorded) return std::move(recorded).error();
    if (recorded->changed) {
      // Asked after the recording and in the same transaction, so the answer includes the row just
      // written. If this observation fenced one operation while another of the run is still open,
      // the blocker stays; if it fenced the last one and `continues` is false, the blocker is
      // cleared.
      auto open = run_has_open_compaction(conn, run->session_id, lease.instance_id, lease.run_id);
      if (!open) return std::move(open).error();
      // The change is made on a copy because save_run_checkpoint takes both the loaded checkpoint
      // and the new one.
      run_store::RunCheckpoint after = *run;
      if (*open || continues) {
        after.blockers.insert(run_store::RunBlockerKind::compaction);
      } else {
        after.blockers.erase(run_store::RunBlockerKind::compaction);
      }
      after.has_tool_effects = true;
      after.retry_offer = false;
      if (Status s = run_store::save_run_checkpoint(conn, *run, after); !s) {
        return std::move(s).error();
      }
    }
    return std::move(recorded->operation);
  });
}

Result<CompactionMaintenanceState> record_maintenance_compaction(
    db::Connection& conn, const CompactionObservation& observation) {
  return in_store_transaction(conn, [&]() -> Result<CompactionMaintenanceState> {
    auto loaded = load_compaction_maintenance(conn, observation.operation_id);
    if (!loaded) return std::move(loaded).error();
    if (!*loaded) return Error::bare(kNotFound);
    CompactionMaintenance record = std::move(**loaded);
    // A maintenance record that has no instance yet is refused the same way as one bound to a
    // different instance.
    if (!record.instance_id || *record.instance_id != observation.instance_id) {
      return Error::bare(kInstanceChanged);
    }
    if (!record.dispatched || record.session_id != observation.session_id ||
        observation.run_id || observation.mode != CompactionMode::manual) {
      return Error::bare(kOwnerMismatch);
    }
    auto recorded = record_compaction_operation(conn, observation);
    if (!recorded) return std::move(recorded).error();
    // Once the maintenance is closed, a late observation may still change the operation row, but
    // the maintenance record is not settled again.
    if (recorded->changed && !record.closed) {
      // Settling and saving work on a copy, which replaces the record only after both succeeded.
      CompactionMaintenance settled = record;
      if (Status s = settle_compaction_maintenance(conn, settled); !s) return std::move(s).error();
      if (Status s = save_compaction_maintenance(conn, settled); !s) return std::move(s).error();
      record = std::move(settled);
    }
    return maintenance_with_operation(conn, std::move(record));
  });
}

Result<CompactionOperation> record_session_compaction(db::Connection& conn,
                                                      const CompactionObservation& observation) {
  return in_store_transaction(conn, [&]() -> Result<CompactionOperation> {
    // Tested before anything is read, so an observation of a run or a manual one never reaches the
    // table through this path.
    if (observation.run_id || observation.mode != CompactionMode::automatic)
      return Error(kInvalidCode, kIdentityIncomplete);
    auto recorded = record_compaction_operation(conn, observation);
    if (!recorded) return std::move(recorded).error();
    return std::move(recorded->operation);
  });
}

Result<std::optional<CompactionOperation>> record_fenced_compaction_event(
    db::Connection& conn, const CompactionObservation& observation) {
  return in_store_transaction(conn, [&]() -> Result<std::optional<CompactionOperation>> {
    // This load only decides whether to go on; record_compaction_operation loads the row again for
    // the merge. Both happen in one transaction.
    auto loaded = load_compaction_operation(conn, observation.operation_id);
    if (!loaded) return std::move(loaded).error();
    // The empty result is a success, and record_turn_compaction takes it as the cue to try the run
    // instead.
    if (!*loaded || !(*loaded)->fenced) return std::optional<CompactionOperation>{};
    auto recorded = record_compaction_operation(conn, observation);
    if (!recorded) return std::move(recorded).error();
    return std::optional<CompactionOperation>(std::move(recorded->operation));
  });
}

Result<TurnCompactionOutcome> record_turn_compaction(db::Connection& conn,
                                                     const CompactionObservation& observation,
                                                     const std::optional<run_store::RunLease>& lease,
                                                     bool continues) {
  TurnCompactionOutcome out;
  // No transaction spans the two steps. The first test is for failure, the second for a record: a
  // fenced operation ends the call here, whether or not a lease was given.
  if (auto fenced = record_fenced_compaction_event(conn, observation); fenced && *fenced) {
    out.fenced = std::move(**fenced);
    return out;
  }
  // The run step's result is stored whole, errors included, so the outer result can be a success
  // while out.run holds a failure; callers must look at both. Without a lease and a fenced record,
  // both fields stay empty.
  if (lease) out.run = record_run_compaction(conn, observation, *lease, continues);
  return out;
}

Result<run_store::RunCheckpoint> flag_run_compaction_unconfirmed(
    db::Connection& conn, const run_store::RunLease& lease) {
  return in_store_transaction(conn, [&]() -> Result<run_store::RunCheckpoint> {
    auto run = run_store::load_run_checkpoint(conn, lease.run_id);
    if (!run) return std::move(run).error();
    if (Status s = run_store::run_owner_error(*run, lease); !s) return std::move(s).error();
    // Finalizing is accepted here, unlike in record_run_compaction, and a run already waiting for
    // recovery is not refused, so flagging it again passes the same checks.
    if (run->phase != run_store::RunPhase::running &&
        run->phase != run_store::RunPhase::finalizing) {
      return Error::bare(kRunClosed);
    }
    run_store::RunCheckpoint after = *run;
    after.blockers.insert(run_store::RunBlockerKind::compaction);
    after.retry_offer = false;
    // While this stays set, record_run_compaction answers kRunUnavailable for the run.
    after.recovery_pending = true;
    after.incomplete_reason = kRunCompactionUnconfirmed;
    if (Status s = run_store::save_run_checkpoint(conn, *run, after); !s) {
      return std::move(s).error();
    }
    return after;
  });
}

// ---- database jobs ---------------------------------------------------------------------------

Task<Result<CompactionOperation>> record_run_compaction(std::shared_ptr<Database> db,
                                                        CompactionObservation observation,
                                                        run_store::RunLease lease,
                                                        bool continues) {
  // The job owns its arguments through the captures, so it does not depend on the caller's
  // objects. Passing a Connection selects the overload that does the work; the shared_ptr
  // parameter lives in the coroutine frame and keeps the database alive until the job has
  // finished.
  co_return co_await db->run([observation = std::move(observation), lease = std::move(lease),
                              continues](db::Connection& conn) {
    return record_run_compaction(conn, observation, lease, continues);
  });
}

Task<Result<CompactionMaintenanceState>> record_maintenance_compaction(
    std::shared_ptr<Database> db, CompactionObservation observation) {
  co_return co_await db->run([observation = std::move(observation)](db::Connection& conn) {
    return record_maintenance_compaction(conn, observation);
  });
}

Task<Result<CompactionOperation>> record_session_compaction(std::shared_ptr<Database> db,
                                                            CompactionObservation observation) {
  co_return co_await db->run([observation = std::move(observation)](db::Connection& conn) {
    return record_session_compaction(conn, observation);
  });
}

Task<Result<std::optional<CompactionOperation>>> record_fenced_compaction_event(
    std::shared_ptr<Database> db, CompactionObservation observation) {
  co_return co_await db->run([observation = std::move(observation)](db::Connection& conn) {
    return record_fenced_compaction_event(conn, observation);
  });
}

Task<Result<TurnCompactionOutcome>> record_turn_compaction(std::shared_ptr<Database> db,
                                                           CompactionObservation observation,
                                                           std::optional<run_store::RunLease> lease,
                                                           bool continues) {
  // Both steps run inside this single job, though each commits on its own.
  co_return co_await db->run([observation = std::move(observation), lease = std::move(lease),
                              continues](db::Connection& conn) {
    return record_turn_compaction(conn, observation, lease, continues);
  });
}

Task<Result<run_store::RunCheckpoint>> flag_run_compaction_unconfirmed(
    std::shared_ptr<Database> db, run_store::RunLease lease) {
  co_return co_await db->run([lease = std::move(lease)](db::Connection& conn) {
    return flag_run_compaction_unconfirmed(conn, lease);
  });
}

Task<Result<std::vector<CompactionOperation>>> list_compaction_operations(
    std::shared_ptr<Database> db, std::string session_id) {
  // The id is captured as a string because the connection overload takes a view, which must stay
  // valid while the job runs.
  co_return co_await db->run([session_id = std::move(session_id)](db::Connection& conn) {
    return list_compaction_operations(conn, session_id);
  });
}

}  // namespace corvane::services::compaction
