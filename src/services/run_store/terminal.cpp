/*
 * Takes a run from running through finalizing to closed, and stores its result messages along the
 * way. The apply functions change only a record in memory; the functions taking a connection wrap
 * such a change in transition_run, and the asynchronous forms queue those as a database job. The
 * steps meet in the record: a terminal event with output keeps the reserved message ids, saving a
 * message needs its id among them, and closing a local run asks whether the results are stored.
 * Messages may arrive before or after the terminal event, but a new one is refused once the run is
 * closed.
 */
#include "services/run_store/terminal.h"

#include <algorithm>
#include <utility>

#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"
#include "services/experts/handoff_checks.h"
#include "services/run_store/run_inputs.h"

namespace corvane::services::run_store {
namespace {

constexpr const char* kPauseResultSaveFailed = "result_save_failed";

bool holds_response_blocker(const RunCheckpoint& run) {
  return run.has_blocker(RunBlockerKind::question) || run.has_blocker(RunBlockerKind::permission) ||
         run.has_blocker(RunBlockerKind::compaction);
}

// A terminal event without output empties this list, so a message arriving after it matches
// nothing and is refused as a mismatch.
bool reserves(const RunCheckpoint& run, std::string_view message_id) {
  return std::find(run.result_message_ids.begin(), run.result_message_ids.end(), message_id) !=
         run.result_message_ids.end();
}

}  // namespace

// The recorded event is compared before the phase is checked, because the first success moves the
// run out of running. If "e1" is reported twice with the same reason, the second call returns
// success although the run is already finalizing; "e1" with another reason, or "e2", is a
// conflict. A repeat returns before has_output is looked at.
Status apply_run_terminal(RunCheckpoint& run, std::string_view event_id, RunTerminalReason reason,
                          bool has_output) {
  if (event_id.empty()) return Error::bare("RUN_TERMINAL_ID_REQUIRED");
  if (run.terminal) {
    // The worker may report the same end twice (a retried bookkeeping step); only that exact
    // event is harmless.
    if (run.terminal->event_id == event_id && run.terminal->reason == reason) return {};
    return Error::bare("RUN_TERMINAL_CONFLICT");
  }
  // A run that is waiting for recovery cannot take a terminal event, even while its phase still
  // says running.
  if (run.phase != RunPhase::running || run.recovery_pending) return Error::bare("RUN_NOT_RUNNING");
  if (!has_output) {
    // A stored result contradicts "no output"; accepting it would let the run close while the
    // result it holds is forgotten.
    if (run.has_output) return Error::bare("RUN_OUTPUT_MANIFEST_CONFLICT");
    // Nothing will ever be stored under the reserved ids: the close must not wait for them.
    run.result_message_ids.clear();
  }
  // The view is copied into an owned string, since the record outlives the caller's argument. The
  // retry offer is dropped because the turn has now ended.
  run.terminal = RunTerminal{std::string(event_id), reason};
  run.retry_offer = false;
  run.phase = RunPhase::finalizing;
  return {};
}

// The event id is checked before the phase, so even a closed run refuses a foreign id. Finalising
// twice with the right id ends in the closed case, before blockers are examined or results_saved
// is called.
Status apply_run_finalize(RunCheckpoint& run, std::string_view event_id,
                          const std::function<Result<bool>(const RunCheckpoint&)>& results_saved) {
  if (!run.terminal) return Error::bare("RUN_TERMINAL_MISSING");
  if (run.terminal->event_id != event_id) return Error::bare("RUN_TERMINAL_MISMATCH");
  switch (run.phase) {
    case RunPhase::closed:
      return {};
    case RunPhase::finalizing:
      break;
    default:
      return Error::bare("RUN_NOT_FINALIZING");
  }
  // A reload or a legacy question does not wait on this turn's agent; the other three do.
  if (holds_response_blocker(run)) {
    return Error("RUN_PENDING_RESPONSE", "仍有问题、权限或压缩未结束");
  }
  // A failed lookup and a negative answer stay apart: the first passes on its own error, the
  // second reports that the result is not stored yet. Either way the run remains finalizing and
  // can be finalised again later.
  if (run.origin == RunOrigin::local_ui) {
    auto saved = results_saved(run);
    if (!saved) return std::move(saved).error();
    if (!*saved) return Error("RUN_RESULT_NOT_SAVED", "结果尚未完整保存");
  }
  run.phase = RunPhase::closed;
  run.retry_offer = false;
  // The close ends all legs, not only the last one, so no leg of a closed run still counts as
  // open.
  for (RunLeg& leg : run.legs) leg.ended = true;
  return {};
}

Result<RunCheckpoint> record_run_terminal(db::Connection& conn, const RunTransitionHooks& hooks,
                                          const RunLease& lease, std::string_view event_id,
                                          RunTerminalReason reason, bool has_output) {
  // The captured view stays valid because the mutation runs before this function returns.
  auto mutate = [event_id, reason, has_output](RunCheckpoint& run) {
    return apply_run_terminal(run, event_id, reason, has_output);
  };
  return transition_run(conn, hooks, lease.run_id, RunGuard::lease(lease), mutate);
}

Result<RunCheckpoint> finalize_run(db::Connection& conn, const RunTransitionHooks& hooks,
                                   const RunLease& lease, std::string_view event_id) {
  // The lookup uses the transition's own connection, so it runs inside the same transaction as the
  // close and sees the message rows that the close relies on.
  auto saved = [&conn](const RunCheckpoint& run) { return run_results_saved(conn, run); };
  auto mutate = [event_id, &saved](RunCheckpoint& run) {
    return apply_run_finalize(run, event_id, saved);
  };
  return transition_run(conn, hooks, lease.run_id, RunGuard::lease(lease), mutate);
}

// The lease guard runs before the mutation, so a stale lease is refused before the message is
// examined. The flag is set only after the insert succeeds and is returned only after the commit,
// so a rolled-back insert is never reported as true.
Result<bool> save_run_result_message(db::Connection& conn, const RunLease& lease,
                                     const Message& message) {
  bool inserted = false;
  auto mutate = [&](RunCheckpoint& run) -> Status {
    // With reserved ids "m1" and "m2", an assistant message "m3" is refused, and so is "m1" when
    // it carries another role or session.
    if (run.origin != RunOrigin::local_ui || message.session_id != run.session_id ||
        message.role != "assistant" || !reserves(run, message.id)) {
      return Error("RUN_MESSAGE_MISMATCH", "结果身份不属于当前回合");
    }
    // The lookup has to come before the phase check; otherwise a repeated save would be answered
    // with RUN_CLOSED once the run had closed.
    auto stored = db::query_message_by_id(conn, run.session_id, message.id);
    if (!stored) return std::move(stored).error();
    if (*stored) {
      // The same save repeated (the window retries after a lost answer) is no conflict, even
      // after the run closed.
      if (json_values_equal((*stored)->to_json(), message.to_json())) return {};
      return Error("RUN_MESSAGE_CONFLICT", "同一结果身份内容不一致");
    }
    if (run.phase != RunPhase::running && run.phase != RunPhase::finalizing) {
      return Error("RUN_CLOSED", "回合已关闭");
    }
    if (Status s = experts::validate_handoff_block_for_save(conn, message); !s) return s;
    if (Status s = db::insert_message(conn, message); !s) return s;
    // The first stored message changes the record, so a run at revision 5 is saved as 6. A second
    // reserved message finds the flag already set: the record equals the loaded one and stays at
    // 6, while the new message row is still committed.
    run.has_output = true;
    inserted = true;
    return {};
  };
  // The message row and hasOutput are one change; the neighbours' hooks find nothing of theirs
  // in it.
  auto saved =
      transition_run(conn, run_neighbour_hooks(), lease.run_id, RunGuard::lease(lease), mutate);
  if (!saved) return std::move(saved).error();
  return inserted;
}

Status claim_run_result_owner(db::Connection& conn, const RunLease& lease,
                              std::string_view message_id) {
  // The mutation leaves the record alone and uses the transition for its checked load and its
  // transaction. The queue pause is written on the same connection, so it commits or rolls back
  // with it.
  auto mutate = [&](RunCheckpoint& run) -> Status {
    // The lease itself, not the owner guard: a run awaiting its retry still holds the session,
    // and the queue must not overtake it either.
    const std::optional<RunLease> current = run.last_leg_identity();
    // A run without a last leg has no identity to compare, so the empty case is tested before the
    // dereference.
    if (!current || *current != lease || run.origin != RunOrigin::local_ui ||
        run.phase == RunPhase::closed || !reserves(run, message_id)) {
      return Error::bare("RUN_RESULT_OWNER_CHANGED");
    }
    return pause_session_queue(conn, run.session_id, kPauseResultSaveFailed);
  };
  // No guard is passed because the mutation compares the lease itself; here the lease's run id
  // only selects the row to load.
  auto done = transition_run(conn, run_neighbour_hooks(), lease.run_id, RunGuard::none(), mutate);
  if (!done) return std::move(done).error();
  return {};
}

// ---- asynchronous forms ----------------------------------------------------------------------

Task<Result<RunCheckpoint>> record_run_terminal(std::shared_ptr<Database> db, RunLease lease,
                                                std::string event_id, RunTerminalReason reason,
                                                bool has_output, RunTransitionHooks hooks) {
  // The job owns the lease, id and hooks, because it runs later on the database thread. The
  // blocking overload, chosen by its connection argument, receives references and views into these
  // captures, which last for the whole call.
  auto job = [hooks = std::move(hooks), lease = std::move(lease), event_id = std::move(event_id),
              reason, has_output](db::Connection& conn) -> Result<RunCheckpoint> {
    return record_run_terminal(conn, hooks, lease, event_id, reason, has_output);
  };
  co_return co_await db->run(std::move(job));
}

Task<Result<RunCheckpoint>> finalize_run(std::shared_ptr<Database> db, RunLease lease,
                                         std::string event_id, RunTransitionHooks hooks) {
  auto job = [hooks = std::move(hooks), lease = std::move(lease),
              event_id = std::move(event_id)](db::Connection& conn) -> Result<RunCheckpoint> {
    return finalize_run(conn, hooks, lease, event_id);
  };
  co_return co_await db->run(std::move(job));
}

Task<Result<bool>> save_run_result_message(std::shared_ptr<Database> db, RunLease lease,
                                           Message message) {
  // The message is moved into the job and handed on by const reference, so the content compared
  // and inserted is what the caller passed.
  auto job = [lease = std::move(lease),
              message = std::move(message)](db::Connection& conn) -> Result<bool> {
    return save_run_result_message(conn, lease, message);
  };
  co_return co_await db->run(std::move(job));
}

Task<Status> claim_run_result_owner(std::shared_ptr<Database> db, RunLease lease,
                                    std::string message_id) {
  auto job = [lease = std::move(lease),
              message_id = std::move(message_id)](db::Connection& conn) -> Status {
    return claim_run_result_owner(conn, lease, message_id);
  };
  co_return co_await db->run(std::move(job));
}

}  // namespace corvane::services::run_store
