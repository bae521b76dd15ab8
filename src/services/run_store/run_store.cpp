#include "services/run_store/run_store.h"

#include <utility>

#include "services/db/database.h"
#include "services/db/sqlite.h"
#include "services/run_store/legacy.h"
#include "services/run_store/run_inputs.h"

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
  auto record = RunCheckpoint::from_json(stored.checkpoint_json);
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

Result<std::vector<RunCheckpoint>> load_legacy_question_runs(
    db::Connection& conn, const std::vector<std::string>& run_ids) {
  std::vector<RunCheckpoint> out;
  out.reserve(run_ids.size());
  for (const std::string& id : run_ids) {
    auto run = load_run_checkpoint(conn, id);
    if (!run) return std::move(run).error();
    const bool open_question =
        run->legacy_followup && (run->legacy_followup->state == LegacyQuestionState::pending ||
                                 run->legacy_followup->state == LegacyQuestionState::claimed);
    if (!open_question) return Error("LEGACY_CHECKPOINT_INVALID", "");
    out.push_back(std::move(*run));
  }
  return out;
}

Status run_owner_error(const RunCheckpoint& record, const RunLease& lease) {
  const std::optional<RunLease> current = record.last_leg_identity();
  if (!current || *current != lease) {
    return Error("RUN_STALE_INSTANCE", "执行实例或传输段已更换");
  }
  if (record.phase == RunPhase::awaiting_retry) return Error("RUN_HANDOFF", "当前执行正在交接");
  return {};
}

RunGuard RunGuard::revision(std::uint64_t expected, Error stale) {
  return RunGuard(Revision{expected, std::move(stale)});
}

Status RunGuard::check(const RunCheckpoint& record) const {
  if (const auto* lease = std::get_if<RunLease>(&kind_)) return run_owner_error(record, *lease);
  if (const auto* rev = std::get_if<Revision>(&kind_)) {
    if (record.revision != rev->expected) return rev->stale;
  }
  return {};
}

Result<RunCheckpoint> transition_run(db::Connection& conn, const RunTransitionHooks& hooks,
                                     std::string_view run_id, const RunGuard& guard,
                                     const RunMutation& mutate) {
  const RunConnectionMutation on_record = [&mutate](db::Connection&, RunCheckpoint& run) {
    return mutate(run);
  };
  return transition_run(conn, hooks, run_id, guard, on_record);
}

Result<RunCheckpoint> transition_run(db::Connection& conn, const RunTransitionHooks& hooks,
                                     std::string_view run_id, const RunGuard& guard,
                                     const RunConnectionMutation& mutate) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();

  auto before = load_run_checkpoint(conn, run_id);
  if (!before) return std::move(before).error();
  if (Status s = guard.check(*before); !s) return std::move(s).error();

  RunCheckpoint after = *before;
  if (Status s = mutate(conn, after); !s) return std::move(s).error();
  if (hooks.before_save) {
    if (Status s = hooks.before_save(conn, *before, after); !s) return std::move(s).error();
  }
  if (Status s = save_run_checkpoint(conn, *before, after); !s) return std::move(s).error();
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return after;
}

RunTransitionHooks run_neighbour_hooks() {
  RunTransitionHooks hooks;
  hooks.before_save = [](db::Connection& conn, const RunCheckpoint& before,
                         const RunCheckpoint& after) -> Status {
    if (Status s = settle_legacy_parent(conn, before, after); !s) return s;
    return sync_run_inputs(conn, before, after);
  };
  return hooks;
}

RunStore::RunStore(std::shared_ptr<Database> db) : RunStore(std::move(db), run_neighbour_hooks()) {}

RunStore::RunStore(std::shared_ptr<Database> db, RunTransitionHooks hooks)
    : db_(std::move(db)), hooks_(std::make_shared<const RunTransitionHooks>(std::move(hooks))) {}

Task<Result<RunCheckpoint>> RunStore::load(std::string run_id) {
  auto job = [run_id = std::move(run_id)](db::Connection& conn) -> Result<RunCheckpoint> {
    return load_run_checkpoint(conn, run_id);
  };
  co_return co_await db_->run(std::move(job));
}

Task<Result<RunCheckpoint>> RunStore::transition(std::string run_id, RunGuard guard,
                                                 RunMutation mutate) {
  auto job = [hooks = hooks_, run_id = std::move(run_id), guard = std::move(guard),
              mutate = std::move(mutate)](db::Connection& conn) -> Result<RunCheckpoint> {
    return transition_run(conn, *hooks, run_id, guard, mutate);
  };
  co_return co_await db_->run(std::move(job));
}

Task<Result<RunCheckpoint>> RunStore::transition(RunLease lease, RunMutation mutate) {
  std::string run_id = lease.run_id;
  co_return co_await transition(std::move(run_id), RunGuard::lease(std::move(lease)),
                                std::move(mutate));
}

Task<Result<RunCheckpoint>> RunStore::transition(std::string run_id, RunGuard guard,
                                                 RunConnectionMutation mutate) {
  auto job = [hooks = hooks_, run_id = std::move(run_id), guard = std::move(guard),
              mutate = std::move(mutate)](db::Connection& conn) -> Result<RunCheckpoint> {
    return transition_run(conn, *hooks, run_id, guard, mutate);
  };
  co_return co_await db_->run(std::move(job));
}

}  // namespace corvane::services::run_store
