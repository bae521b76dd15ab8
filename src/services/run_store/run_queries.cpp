#include "services/run_store/run_queries.h"

#include <chrono>
#include <utility>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/time_util.h"
#include "services/db/database.h"
#include "services/db/sqlite.h"
#include "services/run_store/run_store.h"

namespace corvane::services::run_store {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kOpenRunsSql =
    "SELECT run_id,phase,revision,checkpoint_json FROM session_run_checkpoints "
    "WHERE phase<>'closed' ORDER BY created_at";
constexpr std::string_view kNewerRunSql =
    "SELECT EXISTS(SELECT 1 FROM session_run_checkpoints AS o, session_run_checkpoints AS r "
    "WHERE r.run_id=?2 AND o.session_id=?1 AND o.run_id<>r.run_id AND "
    "(julianday(o.created_at)>julianday(r.created_at) OR "
    "(julianday(o.created_at)=julianday(r.created_at) AND o.rowid>r.rowid)))";
constexpr std::string_view kOpenMaintenanceSql =
    "SELECT operation_id,session_id,revision,closed,checkpoint_json,created_at,updated_at "
    "FROM session_compaction_maintenance WHERE closed=0 ORDER BY created_at";
constexpr std::string_view kUnfencedSql =
    "SELECT operation_id FROM session_compaction_operations WHERE "
    "json_extract(checkpoint_json,'$.runId')=?1 AND json_extract(checkpoint_json,'$.fenced')=0";
constexpr std::string_view kLoadOperationSql =
    "SELECT revision,checkpoint_json FROM session_compaction_operations WHERE operation_id=?1";
constexpr std::string_view kFenceSql =
    "UPDATE session_compaction_operations SET revision=?1,checkpoint_json=?2,"
    "updated_at=datetime('now') WHERE operation_id=?3 AND revision=?4";

Error compaction_invalid() { return Error("COMPACTION_CHECKPOINT_INVALID", ""); }

// The first column (text) of every row; collected before the caller loads anything, so no
// statement stays open while others run.
Result<std::vector<std::string>> select_ids(db::Connection& conn, std::string_view sql,
                                            db::SqlArgs args) {
  std::vector<std::string> ids;
  Status s = conn.for_each(sql, args, [&](const db::Row& row) -> Status {
    auto id = row.text(0);
    if (!id) return std::move(id).error();
    ids.push_back(std::move(*id));
    return {};
  });
  if (!s) return std::move(s).error();
  return ids;
}

// One maintenance row of kOpenMaintenanceSql, checked.
Result<CompactionMaintenanceRecord> maintenance_from_row(const db::Row& row) {
  struct Stored {
    CompactionMaintenanceRecord record;
    std::int64_t revision = 0;
    std::string json;
  };
  db::RowReader reader(row);
  Stored out;
  out.record.operation_id = reader.text(0);
  out.record.session_id = reader.text(1);
  out.revision = reader.i64(2);
  out.record.closed = reader.flag(3);
  out.json = reader.text(4);
  out.record.created_at = reader.text(5);
  out.record.updated_at = reader.text(6);
  auto stored = reader.finish(std::move(out));
  if (!stored) return std::move(stored).error();
  auto json = parse_ordered_json_strict(stored->json);
  if (!json || !json->is_object() || stored->revision < 0) return compaction_invalid();
  stored->record.revision = static_cast<std::uint64_t>(stored->revision);
  stored->record.checkpoint = std::move(*json);
  return std::move(stored->record);
}

// One operation of the run, fenced unless it already is.
Status fence_operation(db::Connection& conn, const std::string& operation_id) {
  struct Row {
    std::int64_t revision = 0;
    std::string json;
  };
  auto row = conn.query_row<Row>(kLoadOperationSql, {operation_id}, [](const db::Row& r) {
    db::RowReader reader(r);
    Row out;
    out.revision = reader.i64(0);
    out.json = reader.text(1);
    return reader.finish(std::move(out));
  });
  if (!row) return std::move(row).error();
  if (!row->has_value()) return {};

  auto parsed = parse_ordered_json_strict((*row)->json);
  if (!parsed || !parsed->is_object()) return compaction_invalid();
  ordered_json& op = *parsed;
  auto fenced = op.find("fenced");
  auto revision = op.find("revision");
  auto status = op.find("status");
  auto installation = op.find("installation");
  if (fenced == op.end() || !fenced->is_boolean() || revision == op.end() ||
      !revision->is_number_unsigned() || status == op.end() || !status->is_string() ||
      installation == op.end() || !installation->is_string()) {
    return compaction_invalid();
  }
  const std::uint64_t current = revision->get<std::uint64_t>();
  if ((*row)->revision < 0 || static_cast<std::uint64_t>((*row)->revision) != current) {
    return compaction_invalid();
  }
  if (fenced->get<bool>()) return {};
  // The column is signed 64-bit: a revision that would not fit there cannot rise.
  if (current >= kMaxStoredRevision) return Error("COMPACTION_REVISION_OVERFLOW", "");

  const std::string status_text = status->get<std::string>();
  if (status_text == "running" || status_text == "interrupted" || status_text == "unknown") {
    *status = "interrupted";
  }
  if (installation->get<std::string>() == "pending") *installation = "unverified";
  *fenced = true;
  *revision = current + 1;
  op["observedAt"] = format_rfc3339(std::chrono::system_clock::now());

  auto changed = conn.execute(kFenceSql, {static_cast<std::int64_t>(current + 1), dump_compact(op),
                                          operation_id, static_cast<std::int64_t>(current)});
  if (!changed) return std::move(changed).error();
  if (*changed != 1) return Error("COMPACTION_STALE", "");
  return {};
}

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
  co_return co_await db->run(std::move(job));
}

Result<std::vector<CompactionMaintenanceRecord>> list_open_compaction_maintenance(
    db::Connection& conn) {
  std::vector<CompactionMaintenanceRecord> out;
  Status s = conn.for_each(kOpenMaintenanceSql, {}, [&](const db::Row& row) -> Status {
    auto record = maintenance_from_row(row);
    if (!record) return std::move(record).error();
    out.push_back(std::move(*record));
    return {};
  });
  if (!s) return std::move(s).error();
  return out;
}

Task<Result<std::vector<CompactionMaintenanceRecord>>> list_open_compaction_maintenance(
    std::shared_ptr<Database> db) {
  auto job = [](db::Connection& conn) -> Result<std::vector<CompactionMaintenanceRecord>> {
    return list_open_compaction_maintenance(conn);
  };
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
  auto ids = select_ids(conn, kUnfencedSql, {run_id});
  if (!ids) return std::move(ids).error();
  for (const std::string& id : *ids) {
    if (Status s = fence_operation(conn, id); !s) return s;
  }
  return {};
}

Status mark_run_interrupted(db::Connection& conn, RunCheckpoint& record) {
  if (Status s = fence_run_compactions(conn, record.run_id); !s) return s;
  record.blockers.erase(RunBlockerKind::compaction);
  record.recovery_pending = true;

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
