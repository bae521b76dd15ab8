/*
 * Runs every change of a run through one sequence: load the record, check a guard, mutate a copy,
 * let the hook follow, save the copy against the original, commit. The free functions do this work
 * on the connection they are given. The RunStore methods only pack their arguments into a job for
 * the database and await its result. Both transition_run overloads end in the one that takes a
 * RunConnectionMutation, so the order of steps is kept in a single place.
 */
#include "services/run_store/run_store.h"

#include <utility>

#include "services/db/database.h"
#include "services/db/sqlite.h"
#include "services/run_store/legacy.h"
#include "services/run_store/run_inputs.h"

namespace corvane::services::run_store {

Result<std::vector<RunCheckpoint>> load_legacy_question_runs(
    db::Connection& conn, const std::vector<std::string>& run_ids) {
  std::vector<RunCheckpoint> out;
  out.reserve(run_ids.size());
  for (const std::string& id : run_ids) {
    auto run = load_run_checkpoint(conn, id);
    if (!run) return std::move(run).error();
    // The optional is tested first, so a run without a follow-up is refused here too instead of
    // having its state read.
    const bool open_question =
        run->legacy_followup && (run->legacy_followup->state == LegacyQuestionState::pending ||
                                 run->legacy_followup->state == LegacyQuestionState::claimed);
    if (!open_question) return Error("LEGACY_CHECKPOINT_INVALID", "");
    out.push_back(std::move(*run));
  }
  return out;
}

RunGuard RunGuard::revision(std::uint64_t expected, Error stale) {
  return RunGuard(Revision{expected, std::move(stale)});
}

// A guard made by none() matches neither branch and falls through to success. With an expected
// revision of 7, a record already at 8 gets the caller's stale error and the mutation never runs.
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
  // The declared type matters: it makes the call below pick the connection overload instead of
  // this one again. Capturing by reference is enough because the adapter is used only during this
  // call.
  const RunConnectionMutation on_record = [&mutate](db::Connection&, RunCheckpoint& run) {
    return mutate(run);
  };
  return transition_run(conn, hooks, run_id, guard, on_record);
}

Result<RunCheckpoint> transition_run(db::Connection& conn, const RunTransitionHooks& hooks,
                                     std::string_view run_id, const RunGuard& guard,
                                     const RunConnectionMutation& mutate) {
  // An immediate transaction takes the write lock before the load, so no other connection can
  // change the row between the guard's check and the save. Each early return below leaves without
  // a commit.
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();

  auto before = load_run_checkpoint(conn, run_id);
  if (!before) return std::move(before).error();
  if (Status s = guard.check(*before); !s) return std::move(s).error();

  // The loaded record stays untouched, because both the hook and the save compare the changed copy
  // with it.
  RunCheckpoint after = *before;
  if (Status s = mutate(conn, after); !s) return std::move(s).error();
  // Calling an empty std::function would throw, so a missing hook is skipped. The hook sees the
  // finished mutation but takes it as const.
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
  // The job copies the shared pointer to the hooks, so they stay alive while it is queued,
  // whatever happens to the store.
  auto job = [hooks = hooks_, run_id = std::move(run_id), guard = std::move(guard),
              mutate = std::move(mutate)](db::Connection& conn) -> Result<RunCheckpoint> {
    return transition_run(conn, *hooks, run_id, guard, mutate);
  };
  co_return co_await db_->run(std::move(job));
}

Task<Result<RunCheckpoint>> RunStore::transition(RunLease lease, RunMutation mutate) {
  // The id is copied out first: argument evaluation order is unspecified, so reading it in the
  // call that moves the lease could find an emptied string.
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
