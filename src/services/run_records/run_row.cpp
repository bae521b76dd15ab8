#include "services/run_records/run_row.h"

#include <array>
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
// with each leg; the same text always reads as the same record, so a repeat is a copy. A
// written record is kept with the text it was written as: the next operation on the run (the
// next steer's checks, after an acknowledgement added a leg) reads it back without parsing.
struct ReadRun {
  std::string text;
  RunCheckpoint record;
};
constexpr std::size_t kReadRunsKept = 4;
thread_local std::array<std::optional<ReadRun>, kReadRunsKept> t_read_runs;
thread_local std::size_t t_next_read_run = 0;

void keep_run_text(std::string text, const RunCheckpoint& record) {
  t_read_runs[t_next_read_run] = ReadRun{std::move(text), record};
  t_next_read_run = (t_next_read_run + 1) % kReadRunsKept;
}

Result<RunCheckpoint> read_checkpoint_text(const std::string& text) {
  for (const auto& kept : t_read_runs)
    if (kept && kept->text == text) return kept->record;
  auto record = RunCheckpoint::from_json(text);
  if (!record) return record;
  keep_run_text(text, *record);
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
  auto record = read_checkpoint_text(stored.checkpoint_json);
  if (!record) {
    if (cause) *cause = record.error();
    return run_checkpoint_unreadable_error();
  }
  const bool consistent = record->run_id == stored.run_id &&
                          stored.phase == to_text(record->phase) && stored.revision >= 0 &&
                          static_cast<std::uint64_t>(stored.revision) == record->revision;
  if (!consistent) return run_checkpoint_mismatch_error();
  return std::move(*record);
}

Result<RunCheckpoint> load_run_checkpoint(db::Connection& conn, std::string_view run_id,
                                          Error* cause) {
  auto row = conn.query_row<StoredRunRow>(kLoadSql, {run_id}, [run_id](const db::Row& r) {
    db::RowReader reader(r);
    StoredRunRow out;
    out.run_id = std::string(run_id);
    out.phase = reader.text(0);
    out.revision = reader.i64(1);
    out.checkpoint_json = reader.text(2);
    return reader.finish(std::move(out));
  });
  if (!row) return std::move(row).error();
  if (!row->has_value()) return run_not_found_error();
  return run_checkpoint_from_row(**row, cause);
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
  if (text.find("\xEF\xBF\xBD") == std::string::npos) keep_run_text(text, next);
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
