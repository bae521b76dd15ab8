// The run checkpoint table: checked loads, revisioned saves, and the one way to change a run.
//
// Every change of a run is a transition (RunStore::transition / transition_run):
//   load checked -> guard (the owner's lease, or the revision the caller saw) -> mutate a copy
//   -> neighbours' hook -> compare-and-set save (WHERE revision = old) -> commit,
// all in one immediate transaction on the database thread (another connection's write lock is
// waited out for the busy time-out). A mutation is a plain function on a RunCheckpoint copy; it
// returns an error to refuse, and any error rolls everything back. There
// is no second way to write a run: the free functions below are the steps of a transition and
// exist for composing one inside a caller's transaction (admission, neighbours' transactions).
//
// What it promises
// - A load refuses a row whose JSON cannot be read ("RUN_CHECKPOINT_INVALID: 执行记录不可读取")
//   or whose runId, phase or revision disagree with the row ("RUN_CHECKPOINT_INVALID:
//   执行记录身份或版本不一致"); nothing is ever repaired.
// - A save of a record equal to the loaded one writes nothing and keeps the revision.
// - Otherwise the revision goes up by exactly one, and the UPDATE only matches the row at the
//   loaded revision: a writer that lost the race gets "RUN_STALE: 执行记录已更新" and its
//   transaction changes nothing. Revisions are unsigned 64-bit in the record but signed
//   64-bit in SQLite: a revision that would not fit is refused as RUN_REVISION_OVERFLOW,
//   never wrapped.
// - Database failures keep SQLite's own English text.
//
// Operations that are known by two names are built once, under the name of the description
// that specifies them: note_run_step (also called record_run_step), note_run_effects
// (mark_run_effects), mark_run_answer_uncertain (mark_run_response_pending),
// claim_execution_recovery (reserve_recovery).
//
// Thread safety: the free functions take the database connection, so they run on the database
// thread only. RunStore may be used from any task; its operations are queued on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/run_records/run_records.h"
#include "services/run_records/run_row.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::run_store {

// The runs with an open legacy question, loaded in the order given; every one must carry a
// follow-up that is "pending" or "claimed", otherwise the bare "LEGACY_CHECKPOINT_INVALID".
// The first failure ends the walk and is the whole answer.
Result<std::vector<RunCheckpoint>> load_legacy_question_runs(
    db::Connection& conn, const std::vector<std::string>& run_ids);

// What a transition checks before it mutates.
class RunGuard {
 public:
  // The presented lease must be the run's current one (run_owner_error).
  static RunGuard lease(RunLease lease) { return RunGuard(std::move(lease)); }
  // The record must still be at the revision the caller saw; otherwise `stale` (by default
  // "RUN_STALE: 执行记录已更新或需要恢复").
  static RunGuard revision(std::uint64_t expected, Error stale = run_stale_or_recovery_error());
  // No check beyond the compare-and-set save: for the store's own start-up and recovery work,
  // whose mutations check what they rely on themselves.
  static RunGuard none() { return RunGuard(std::monostate{}); }

  Status check(const RunCheckpoint& record) const;

 private:
  struct Revision {
    std::uint64_t expected;
    Error stale;
  };
  using Kind = std::variant<std::monostate, RunLease, Revision>;
  explicit RunGuard(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

// Changes the copy of a run; an error refuses the transition.
using RunMutation = std::function<Status(RunCheckpoint& run)>;
// The same for a change that must read or write neighbouring rows on the transition's
// connection (inside its transaction): fencing compactions, checking stored results.
using RunConnectionMutation = std::function<Status(db::Connection& conn, RunCheckpoint& run)>;

// The neighbours that every run change must keep in step (legacy parent settling, session
// queue inputs, ...). Called inside the transition's transaction after the mutation and before
// the save, with the run as loaded and as changed; an error aborts the transition. Empty
// functions stand for neighbours that hold no state yet.
struct RunTransitionHooks {
  std::function<Status(db::Connection&, const RunCheckpoint& before, const RunCheckpoint& after)>
      before_save;
};

// The hooks every run change uses: settles a legacy parent when an answer run closes
// (settle_legacy_parent, legacy.h), then keeps the session inputs bound to the run in step
// (sync_run_inputs, run_inputs.h). Their errors abort the transition.
RunTransitionHooks run_neighbour_hooks();

// One transition on the database thread, inside its own transaction (a savepoint when the
// connection is already in one). Gives the record as saved.
Result<RunCheckpoint> transition_run(db::Connection& conn, const RunTransitionHooks& hooks,
                                     std::string_view run_id, const RunGuard& guard,
                                     const RunMutation& mutate);
Result<RunCheckpoint> transition_run(db::Connection& conn, const RunTransitionHooks& hooks,
                                     std::string_view run_id, const RunGuard& guard,
                                     const RunConnectionMutation& mutate);

// The run store service: shares the database handle; holds no run state of its own.
// Transitions use run_neighbour_hooks() unless other hooks are given (tests of the bare store
// pass empty ones).
class RunStore {
 public:
  explicit RunStore(std::shared_ptr<Database> db);
  RunStore(std::shared_ptr<Database> db, RunTransitionHooks hooks);

  Task<Result<RunCheckpoint>> load(std::string run_id);
  Task<Result<RunCheckpoint>> transition(std::string run_id, RunGuard guard, RunMutation mutate);
  Task<Result<RunCheckpoint>> transition(std::string run_id, RunGuard guard,
                                         RunConnectionMutation mutate);
  // The run of `lease`, guarded by that lease.
  Task<Result<RunCheckpoint>> transition(RunLease lease, RunMutation mutate);

  const std::shared_ptr<Database>& database() const { return db_; }

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<const RunTransitionHooks> hooks_;
};

}  // namespace corvane::services::run_store
