/*
 * Answers questions that span several runs and prepares an interrupted run for recovery. Stored
 * rows become checkpoints before they are returned, and one unreadable row fails the whole answer
 * instead of being skipped. The Task overloads wrap the Connection functions of the same name in a
 * database job. Recovery writes to the compaction operations first and then edits the checkpoint
 * in memory only, so the caller still has to save it.
 */
#include "services/run_store/run_queries.h"

#include <utility>

#include "services/compaction/operation_store.h"
#include "services/db/database.h"
#include "services/db/sqlite.h"
#include "services/db/text_column.h"
#include "services/run_store/run_store.h"

namespace corvane::services::run_store {
namespace {

constexpr std::string_view kOpenRunsSql =
    "SELECT run_id,phase,revision,checkpoint_json FROM session_run_checkpoints "
    "WHERE phase<>'closed' ORDER BY created_at";
// r is the reference run and o the candidate. Without a row for ?2 the join is empty and EXISTS
// gives 0. Times written 08:00+08:00 and 00:00Z on the same day are one julianday, so rowid then
// decides.
constexpr std::string_view kNewerRunSql =
    "SELECT EXISTS(SELECT 1 FROM session_run_checkpoints AS o, session_run_checkpoints AS r "
    "WHERE r.run_id=?2 AND o.session_id=?1 AND o.run_id<>r.run_id AND "
    "(julianday(o.created_at)>julianday(r.created_at) OR "
    "(julianday(o.created_at)=julianday(r.created_at) AND o.rowid>r.rowid)))";
// json_extract turns a JSON false into 0. An operation whose checkpoint has no fenced member
// yields NULL and is not selected.
constexpr std::string_view kUnfencedSql =
    "SELECT operation_id FROM session_compaction_operations WHERE "
    "json_extract(checkpoint_json,'$.runId')=?1 AND json_extract(checkpoint_json,'$.fenced')=0";

}  // namespace

Result<std::vector<RunCheckpoint>> list_open_runs(db::Connection& conn) {
  std::vector<RunCheckpoint> out;
  Status s = conn.for_each(kOpenRunsSql, {}, [&](const db::Row& row) -> Status {
    db::RowReader reader(row);
    StoredRunRow stored;
    stored.run_id = reader.text(0);
    stored.phase = reader.text(1);
    stored.revision = reader.i64(2);
    stored.checkpoint_json = reader.text(3);
    auto read = reader.finish(std::move(stored));
    if (!read) return std::move(read).error();
    auto run = run_checkpoint_from_row(*read);
    if (!run) return std::move(run).error();
    out.push_back(std::move(*run));
    return {};
  });
  if (!s) return std::move(s).error();
  return out;
}

Task<Result<std::vector<RunCheckpoint>>> list_open_runs(std::shared_ptr<Database> db) {
  auto job = [](db::Connection& conn) -> Result<std::vector<RunCheckpoint>> {
    return list_open_runs(conn);
  };
  // The by-value shared_ptr lives in the coroutine frame, so the database outlives the awaited
  // job.
  co_return co_await db->run(std::move(job));
}

Result<std::vector<SteeringView>> load_run_steering_views(db::Connection& conn,
                                                          const std::vector<std::string>& run_ids) {
  std::vector<SteeringView> out;
  out.reserve(run_ids.size());
  for (const std::string& id : run_ids) {
    auto run = load_run_checkpoint(conn, id);
    if (!run) return std::move(run).error();
    auto view = run_steering_inputs(conn, *run);
    if (!view) return std::move(view).error();
    out.push_back(std::move(*view));
  }
  return out;
}

Task<Result<std::vector<SteeringView>>> load_run_steering_views(std::shared_ptr<Database> db,
                                                                std::vector<std::string> run_ids) {
  auto job = [run_ids =
                  std::move(run_ids)](db::Connection& conn) -> Result<std::vector<SteeringView>> {
    return load_run_steering_views(conn, run_ids);
  };
  co_return co_await db->run(std::move(job));
}

Result<bool> has_newer_run(db::Connection& conn, std::string_view session_id,
                           std::string_view run_id) {
  auto newer = conn.query_i64(kNewerRunSql, {session_id, run_id});
  if (!newer) return std::move(newer).error();
  return *newer != 0;
}

Status fence_run_compactions(db::Connection& conn, std::string_view run_id) {
  auto ids = db::query_text_column(conn, kUnfencedSql, {run_id});
  if (!ids) return std::move(ids).error();
  // The ids are collected before the first update, so no update changes the table under a running
  // SELECT.
  for (const std::string& id : *ids) {
    if (Status s = compaction::update_compaction_operation(conn, id); !s) return s;
  }
  return {};
}

Status mark_run_interrupted(db::Connection& conn, RunCheckpoint& record) {
  // Fencing comes first: if it fails, the record has not been touched yet.
  if (Status s = fence_run_compactions(conn, record.run_id); !s) return s;
  record.blockers.erase(RunBlockerKind::compaction);
  record.recovery_pending = true;

  // Only a finalizing run with a terminal can close here. If its results are not all stored, it
  // stays finalizing and gets a reason instead.
  if (record.phase == RunPhase::finalizing && record.terminal) {
    auto saved = run_results_saved(conn, record);
    if (!saved) return std::move(saved).error();
    if (*saved) {
      record.phase = RunPhase::closed;
      record.retry_offer = false;
      for (RunLeg& leg : record.legs) leg.ended = true;
    } else {
      record.incomplete_reason = kIncompleteResultsNotSaved;
    }
    return {};
  }
  // A terminal outranks dispatch: a run that has both is reported as having incomplete results,
  // not as an exited instance.
  if (record.terminal) {
    record.incomplete_reason = kIncompleteResultsNotSaved;
  } else if (record.any_leg_dispatched()) {
    record.incomplete_reason = kIncompleteInstanceExited;
  } else {
    record.incomplete_reason = kIncompleteNotDispatched;
  }
  return {};
}

}  // namespace corvane::services::run_store
