#include "services/run_records/run_row.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "services/db/sqlite.h"

namespace corvane::services::run_store {
namespace {

constexpr std::string_view kLoadSql =
    "SELECT phase,revision,checkpoint_json FROM session_run_checkpoints WHERE run_id=?1";
constexpr std::string_view kSaveSql =
    "UPDATE session_run_checkpoints SET phase=?1,revision=?2,checkpoint_json=?3,"
    "updated_at=datetime('now') WHERE run_id=?4 AND revision=?5";
constexpr std::string_view kInsertSql =
    "INSERT INTO session_run_checkpoints(run_id,session_id,input_id,user_message_id,phase,"
    "revision,checkpoint_json) VALUES(?1,?2,?3,?4,?5,?6,?7)";

// The row columns written once by admission; a change would make the save address (or
// describe) another row than the one loaded.
bool same_identity(const RunCheckpoint& a, const RunCheckpoint& b) {
  return a.run_id == b.run_id && a.session_id == b.session_id && a.input_id == b.input_id &&
         a.user_message_id == b.user_message_id;
}

// The runs last read or written on this thread with their text. A run in a turn is read by
// every operation on it (steering claims, acknowledgements, step advances), and its text grows
// with each leg; the same text always reads as the same record, so a repeat is a copy, or no
// copy at all for a reader that only looks at it. A written record is kept with the text it was
// written as: the next operation on the run (the next steer's checks, after an acknowledgement
// added a leg) reads it back without parsing.
struct ReadRun {
  std::string text;
  std::shared_ptr<const RunCheckpoint> record;
};
constexpr std::size_t kReadRunsKept = 4;
thread_local std::array<std::optional<ReadRun>, kReadRunsKept> t_read_runs;
thread_local std::size_t t_next_read_run = 0;

void keep_run_text(std::string text, std::shared_ptr<const RunCheckpoint> record) {
  t_read_runs[t_next_read_run] = ReadRun{std::move(text), std::move(record)};
  t_next_read_run = (t_next_read_run + 1) % kReadRunsKept;
}

Result<std::shared_ptr<const RunCheckpoint>> read_checkpoint_text(std::string_view text) {
  for (const auto& kept : t_read_runs)
    if (kept && kept->text == text) return kept->record;
  auto record = RunCheckpoint::from_json(text);
  if (!record) return std::move(record).error();
  auto shared = std::make_shared<const RunCheckpoint>(std::move(*record));
  keep_run_text(std::string(text), shared);
  return shared;
}

// The record a row holds, checked against the row's own columns.
Result<std::shared_ptr<const RunCheckpoint>> checked_record(std::string_view run_id, std::string_view phase,
                                                           std::int64_t revision, std::string_view text,
                                                           Error* cause) {
  auto record = read_checkpoint_text(text);
  if (!record) {
    if (cause) *cause = record.error();
    return run_checkpoint_unreadable_error();
  }
  const RunCheckpoint& r = **record;
  const bool consistent = r.run_id == run_id && phase == to_text(r.phase) && revision >= 0 &&
                          static_cast<std::uint64_t>(revision) == r.revision;
  if (!consistent) return run_checkpoint_mismatch_error();
  return record;
}

}  // namespace

Error run_not_found_error() { return Error("RUN_NOT_FOUND", "执行记录不存在"); }
Error run_checkpoint_unreadable_error() {
  return Error("RUN_CHECKPOINT_INVALID", "执行记录不可读取");
}
Error run_checkpoint_mismatch_error() {
  return Error("RUN_CHECKPOINT_INVALID", "执行记录身份或版本不一致");
}
Error run_stale_error() { return Error("RUN_STALE", "执行记录已更新"); }
Error run_stale_or_recovery_error() { return Error("RUN_STALE", "执行记录已更新或需要恢复"); }
Error run_revision_overflow_error() { return Error("RUN_REVISION_OVERFLOW", ""); }

Result<RunCheckpoint> run_checkpoint_from_row(const StoredRunRow& stored, Error* cause) {
  auto record = checked_record(stored.run_id, stored.phase, stored.revision, stored.checkpoint_json, cause);
  if (!record) return std::move(record).error();
  return RunCheckpoint(**record);
}

Result<std::shared_ptr<const RunCheckpoint>> load_run_record(db::Connection& conn, std::string_view run_id,
                                                             Error* cause) {
  // The text is compared where SQLite holds it: a run's text is read on every operation on it,
  // and a copy of it costs more than the comparison.
  using Shared = std::shared_ptr<const RunCheckpoint>;
  auto row = conn.query_row<Shared>(kLoadSql, {run_id}, [&](const db::Row& r) -> Result<Shared> {
    db::RowReader reader(r);
    const std::string phase = reader.text(0);
    const std::int64_t revision = reader.i64(1);
    if (auto columns = reader.finish(0); !columns) return std::move(columns).error();
    if (Status text = r.check_text(2); !text) return std::move(text).error();
    return checked_record(run_id, phase, revision, r.text_view(2), cause);
  });
  if (!row) return std::move(row).error();
  if (!row->has_value()) return run_not_found_error();
  return std::move(**row);
}

Result<RunCheckpoint> load_run_checkpoint(db::Connection& conn, std::string_view run_id,
                                          Error* cause) {
  auto record = load_run_record(conn, run_id, cause);
  if (!record) return std::move(record).error();
  return RunCheckpoint(**record);
}

Status save_run_checkpoint(db::Connection& conn, const RunCheckpoint& before,
                           RunCheckpoint& after) {
  if (after == before) return {};
  if (!same_identity(before, after)) return run_checkpoint_mismatch_error();
  // At kMaxStoredRevision the next revision no longer fits the column; refusing here keeps
  // the binding from ever wrapping it into a negative number.
  if (before.revision >= kMaxStoredRevision) return run_revision_overflow_error();

  RunCheckpoint next = after;
  next.revision = before.revision + 1;
  const std::string text = next.to_json();
  auto changed = conn.execute(kSaveSql, {to_text(next.phase),
                                         static_cast<std::int64_t>(next.revision), text,
                                         next.run_id, static_cast<std::int64_t>(before.revision)});
  if (!changed) return std::move(changed).error();
  if (*changed != 1) return run_stale_error();
  after.revision = next.revision;
  // The text reads back as this record unless the writer replaced invalid text in it (it then
  // holds U+FFFD): such a text is parsed on its next read like any other.
  if (text.find("\xEF\xBF\xBD") == std::string::npos) keep_run_text(text, std::make_shared<const RunCheckpoint>(next));
  return {};
}

Status insert_run_checkpoint(db::Connection& conn, const RunCheckpoint& record) {
  if (record.revision > kMaxStoredRevision) return run_revision_overflow_error();
  auto inserted = conn.execute(
      kInsertSql, {record.run_id, record.session_id, record.input_id, record.user_message_id,
                   to_text(record.phase), static_cast<std::int64_t>(record.revision),
                   record.to_json()});
  if (!inserted) return std::move(inserted).error();
  return {};
}

Result<bool> run_results_saved(db::Connection& conn, const RunCheckpoint& record) {
  for (const std::string& id : record.result_message_ids) {
    auto exists = conn.query_i64(
        "SELECT EXISTS(SELECT 1 FROM messages WHERE id=?1 AND session_id=?2 AND "
        "role='assistant')",
        {id, record.session_id});
    if (!exists) return std::move(exists).error();
    if (*exists == 0) return false;
  }
  return true;
}

Status run_owner_error(const RunCheckpoint& record, const RunLease& lease) {
  const std::optional<RunLease> current = record.last_leg_identity();
  if (!current || *current != lease) {
    return Error("RUN_STALE_INSTANCE", "执行实例或传输段已更换");
  }
  if (record.phase == RunPhase::awaiting_retry) return Error("RUN_HANDOFF", "当前执行正在交接");
  return {};
}

}  // namespace corvane::services::run_store
