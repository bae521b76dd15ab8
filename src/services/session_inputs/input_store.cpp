/*
 * Holds the SQL and the rules for session_inputs, one table that serves two purposes: inputs
 * queued for a session and steering inputs sent into a run. Guards such as check_queue_admission
 * decide whether an input may start, thin row writes move an input from state to state, and
 * sync_run_inputs carries a run's change of state over to its inputs, pausing the queue when
 * delivery is in doubt. Each update of an input raises its revision, which lets a writer with an
 * older copy be turned away. Nothing here opens a transaction, so writes that must stand or fall
 * together need one around them.
 */
#include "services/session_inputs/input_store.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"

namespace corvane::services::session_queue {
namespace {

using run_store::RunCheckpoint;
using run_store::RunPhase;
using run_store::RunTerminalReason;

// The queue's statements, then the steering store's (the same table, other conditions).
constexpr std::string_view kSteeringReviewSql =
    "SELECT EXISTS(SELECT 1 FROM session_inputs WHERE session_id=?1 AND purpose='steering' AND "
    "status='delivery_unknown' AND reviewed=0)";
// The dispatched flag decides what can be claimed: an input never handed over is surely cancelled,
// one handed over may or may not have arrived. A run with one of each ends with one cancelled and
// one delivery_unknown row, and the count is 2.
constexpr std::string_view kSettleSteeringSql =
    "UPDATE session_inputs SET status=CASE WHEN dispatched=1 THEN 'delivery_unknown' ELSE "
    "'cancelled' END,\n"
    "revision=revision+1,updated_at=datetime('now') WHERE run_id=?1 AND purpose='steering' AND "
    "status IN ('pending','dispatching')";
// The revision in the condition makes this a compare-and-set: if the row has changed since it was
// read, no row matches and the count is 0.
constexpr std::string_view kWriteQueueInputSql =
    "UPDATE session_inputs SET status=?1,dispatched=?2,revision=revision+1,"
    "updated_at=datetime('now') WHERE input_id=?3 AND revision=?4";
constexpr std::string_view kSessionActiveSql =
    "SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1 AND archived_at IS NULL)";
// The text test before json_extract: a session's closed runs are not parsed on every claim.
constexpr std::string_view kBlockingWorkSql =
    "SELECT EXISTS(SELECT 1 FROM session_run_checkpoints WHERE session_id=?1 AND (phase<>'closed' OR "
    "(checkpoint_json LIKE '%legacy_question%' AND "
    "json_extract(checkpoint_json,'$.blockers') LIKE '%legacy_question%'))) OR "
    "EXISTS(SELECT 1 FROM session_compaction_maintenance WHERE session_id=?1 AND closed=0)";
constexpr std::string_view kIsQueueInputSql =
    "SELECT EXISTS(SELECT 1 FROM session_inputs WHERE input_id=?1 AND purpose='queue')";
// Looks at messages and run checkpoints only; an id that exists just as a row of session_inputs
// does not count as used.
constexpr std::string_view kIdentityUsedSql =
    "SELECT EXISTS(SELECT 1 FROM messages WHERE id=?1) OR "
    "EXISTS(SELECT 1 FROM session_run_checkpoints WHERE input_id=?1)";
// Purpose, revision, sequence and the flags are not named here, so they start at the table's
// defaults.
constexpr std::string_view kInsertInputSql =
    "INSERT INTO session_inputs(input_id,session_id,status,draft_json) VALUES(?1,?2,'pending',?3)";
// Only the revision is tested, not the status: whether the input may still be edited is for the
// caller to settle beforehand.
constexpr std::string_view kReplaceDraftSql =
    "UPDATE session_inputs SET draft_json=?1,revision=revision+1,updated_at=datetime('now') "
    "WHERE input_id=?2 AND revision=?3";
constexpr std::string_view kConfirmDraftSql =
    "UPDATE session_inputs SET draft_json=?1,revision=revision+1,updated_at=datetime('now') WHERE input_id=?2";
constexpr std::string_view kCancelSql =
    "UPDATE session_inputs SET status='cancelled',revision=revision+1,updated_at=datetime('now') "
    "WHERE input_id=?1 AND revision=?2";
// The status stays as it is; for a steering input in delivery_unknown, reviewed=1 is what lifts
// the block of ensure_steering_reviewed.
constexpr std::string_view kReviewSql =
    "UPDATE session_inputs SET reviewed=1,revision=revision+1,updated_at=datetime('now') "
    "WHERE input_id=?1 AND revision=?2";
// A claim binds the input to its run but leaves dispatched alone. That flag is set later by
// sync_queue_input, once a leg of the run has been dispatched, so a claim that never got that far
// can end as failed instead of unknown.
constexpr std::string_view kClaimSql =
    "UPDATE session_inputs SET status='dispatching',run_id=?1,revision=revision+1,updated_at=datetime('now') "
    "WHERE input_id=?2 AND revision=?3";
constexpr std::string_view kDeliveredSql =
    "UPDATE session_inputs SET status='delivered',revision=revision+1,updated_at=datetime('now') WHERE input_id=?1";
constexpr std::string_view kInsertSteeringSql =
    "INSERT INTO session_inputs(input_id,session_id,status,run_id,draft_json,purpose) "
    "VALUES(?1,?2,'pending',?3,?4,'steering')";
// The input moves behind every row of the table, not just its session's: with a highest sequence
// of 7 it gets 8. Its status is left unchanged.
constexpr std::string_view kConvertToSteeringSql =
    "UPDATE session_inputs SET purpose='steering',run_id=?2,\n"
    "sequence=(SELECT COALESCE(MAX(sequence),0)+1 FROM session_inputs),\n"
    "revision=revision+1,updated_at=datetime('now') WHERE input_id=?1";
// Status and flag change together, so a run that ends after this point leaves the input as
// delivery_unknown and not as cancelled.
constexpr std::string_view kSteeringDispatchingSql =
    "UPDATE session_inputs SET status='dispatching',dispatched=1,revision=revision+1,updated_at=datetime('now') "
    "WHERE input_id=?1";
// The status and dispatched tests let a cancel lose against a dispatch that came first: the count
// is then 0 and the input goes on.
constexpr std::string_view kCancelPendingSteeringSql =
    "UPDATE session_inputs SET status='cancelled',reviewed=1,revision=revision+1,updated_at=datetime('now')\n"
    "WHERE input_id=?1 AND run_id=?2 AND purpose='steering' AND revision=?3 AND status='pending' AND dispatched=0";
// Unlike the statement above, this one needs no revision and leaves reviewed untouched.
constexpr std::string_view kCancelUnsentSteeringSql =
    "UPDATE session_inputs SET status='cancelled',revision=revision+1,updated_at=datetime('now')\n"
    "WHERE input_id=?1 AND run_id=?2 AND purpose='steering' AND status='pending' AND dispatched=0";
// Below every stored row: the smallest sequence minus one is never taken, so the input heads its
// session's queue again without renumbering anything.
constexpr std::string_view kSteeringBackToQueueSql =
    "UPDATE session_inputs SET purpose='queue',run_id=NULL,status='pending',dispatched=0,\n"
    "sequence=(SELECT MIN(sequence) FROM session_inputs)-1,\n"
    "revision=revision+1,updated_at=datetime('now') WHERE input_id=?1 AND purpose='steering' AND status='dispatching'";
constexpr std::string_view kReviewAnyRevisionSql =
    "UPDATE session_inputs SET reviewed=1,revision=revision+1,updated_at=datetime('now') WHERE input_id=?1";

Result<bool> exists(db::Connection& conn, std::string_view sql, db::SqlArgs args) {
  auto v = conn.query_i64(sql, args);
  if (!v) return std::move(v).error();
  return *v != 0;
}

// Settles the steering inputs of a run that ends, gets a terminal event or enters recovery.
Status sync_steering(db::Connection& conn, const RunCheckpoint& before, const RunCheckpoint& after) {
  const bool ending = after.terminal || after.phase == RunPhase::closed || after.recovery_pending;
  // Comparing both states keeps a repeated save of an ended run from settling again. A run that
  // only leaves recovery has moved but is not ending, so its inputs stay as they are.
  const bool moved = after.terminal != before.terminal || after.phase != before.phase ||
                     after.recovery_pending != before.recovery_pending;
  if (!ending || !moved) return {};
  auto changed = conn.execute(kSettleSteeringSql, {after.run_id});
  if (!changed) return std::move(changed).error();
  // A run without open steering inputs leaves the queue running; the pause is only for inputs that
  // were cut off here.
  if (*changed == 0) return {};
  return pause_session_queue(conn, after.session_id, kPauseSteeringUnconfirmed);
}

Status write_queue_input(db::Connection& conn, const QueuedInput& q, InputDelivery status, bool sent) {
  // Accepts values up to cancelled, so an enumerator added after it would be refused here until
  // this bound is moved.
  if (static_cast<std::size_t>(status) > static_cast<std::size_t>(InputDelivery::cancelled))
    return Error("QUEUE_STATUS_INVALID", "");
  auto revision = stored_input_revision(q.revision);
  if (!revision) return Error("QUEUE_INPUT_STALE", "");
  auto changed = conn.execute(kWriteQueueInputSql, {to_text(status), sent, q.input_id, *revision});
  if (!changed) return std::move(changed).error();
  if (*changed != 1) return Error("QUEUE_INPUT_STALE", "");
  return {};
}

// The queue input of a run follows its legs and its close; an abnormal or unconfirmed ending
// pauses the queue so that the next input waits for the user.
Status sync_queue_input(db::Connection& conn, const RunCheckpoint& before, const RunCheckpoint& after) {
  // These three are transitions, not states: a save that neither closes the run, nor gives it its
  // first abnormal terminal, nor changes whether a leg was dispatched returns before the queue is
  // read.
  const bool closed = before.phase != RunPhase::closed && after.phase == RunPhase::closed;
  const bool abnormal =
      !before.terminal && after.terminal && after.terminal->reason != RunTerminalReason::completed;
  const bool run_sent = after.any_leg_dispatched();
  const bool sending_changed = before.any_leg_dispatched() != run_sent;
  if (!closed && !abnormal && !sending_changed) return {};

  auto snapshot = db::read_open_queue(conn, after.session_id, after.run_id);
  if (!snapshot) return std::move(snapshot).error();
  // Points into the snapshot and shows the row as it was read; the writes below do not update it.
  const QueuedInput* bound = nullptr;
  for (const QueuedInput& in : snapshot->inputs) {
    if (in.run_id == after.run_id) {
      bound = &in;
      break;
    }
  }

  // With no terminal the outcome is unknown. A completed run gives no reason to pause if it has no
  // queue input or its input was delivered, and an unknown delivery otherwise. Any other ending
  // gives its own reason as text.
  auto pause_reason = [&]() -> std::optional<std::string> {
    if (!after.terminal) return std::string(kPauseDeliveryUnknown);
    if (after.terminal->reason == RunTerminalReason::completed) {
      if (!bound || bound->status == InputDelivery::delivered) return std::nullopt;
      return std::string(kPauseDeliveryUnknown);
    }
    return std::string(run_store::to_text(after.terminal->reason));
  };
  auto pause = [&]() -> Status {
    std::optional<std::string> reason = pause_reason();
    if (!reason) return {};
    return pause_session_queue(conn, after.session_id, *reason);
  };

  if (!bound) {
    // The run did not come from the queue, so it holds the queue up only if it ended abnormally
    // while inputs are still unsettled.
    if (!abnormal || !snapshot->has_unsettled()) return {};
    return pause();
  }

  // Once set on the row, the flag is never taken back here, even if the checkpoint shows no
  // dispatched leg.
  const bool sent = run_sent || bound->dispatched;
  if (closed) {
    // A close without any sending is a certain failure, while a sent input lacking a delivered
    // mark stays in doubt. A delivered input keeps its status either way.
    const InputDelivery target = sent ? InputDelivery::delivery_unknown : InputDelivery::failed;
    const InputDelivery next = bound->status == InputDelivery::delivered ? InputDelivery::delivered : target;
    // For example, a sent input still in dispatching is rewritten as delivery_unknown; a delivered
    // one with the flag already set needs no write; a delivered one without it gets only the flag.
    const bool write =
        bound->dispatched != sent || (bound->status != InputDelivery::delivered && bound->status != target);
    if (write) {
      if (Status s = write_queue_input(conn, *bound, next, sent); !s) return s;
      if (Status s = bump_queue_revision(conn, after.session_id); !s) return s;
      return abnormal ? pause() : Status{};
    }
    // The row already says how the run ended, yet the close still raises the queue's revision.
    // Here pause_reason alone decides on the pause, and it lets a delivered input of a completed
    // run pass.
    if (Status s = bump_queue_revision(conn, after.session_id); !s) return s;
    return pause();
  }
  // The run is still open: only the flag follows the legs, and the input keeps its status.
  if (bound->dispatched != sent) {
    if (Status s = write_queue_input(conn, *bound, bound->status, sent); !s) return s;
    if (Status s = bump_queue_revision(conn, after.session_id); !s) return s;
  }
  return abnormal ? pause() : Status{};
}

}  // namespace

// Revisions come from the window as unsigned numbers; one beyond what SQLite stores never
// matches a row.
std::optional<std::int64_t> stored_input_revision(std::uint64_t revision) {
  // The largest value that passes is 9223372036854775807; one more would turn negative in the cast
  // below.
  if (revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(revision);
}

// ---- guards ----------------------------------------------------------------------------------

Status ensure_steering_reviewed(db::Connection& conn, std::string_view session_id) {
  auto waiting = exists(conn, kSteeringReviewSql, {session_id});
  if (!waiting) return std::move(waiting).error();
  if (*waiting) return Error("STEER_DELIVERY_REVIEW_REQUIRED", "请先核对交付不明的引导");
  return {};
}

// Answers for two kinds of start: a queue input named by queue_input_id, or a direct one without
// an id. Unreviewed steering blocks both. A direct start with the queue feature off ignores the
// pause and the waiting inputs, and is stopped only by an unsettled input whose delivery has
// begun.
Status check_queue_admission(db::Connection& conn, std::string_view session_id,
                             std::optional<std::string_view> queue_input_id, bool queue_feature_on) {
  if (Status s = ensure_steering_reviewed(conn, session_id); !s) return s;
  auto snapshot = db::read_open_queue(conn, session_id);
  if (!snapshot) return std::move(snapshot).error();

  if (!queue_input_id && !queue_feature_on) {
    for (const QueuedInput& in : snapshot->inputs) {
      // A run id alone is enough: a pending, undispatched input that is bound to a run blocks, the
      // same input without one does not.
      const bool delivery_began = in.status != InputDelivery::pending || in.dispatched || in.run_id.has_value();
      if (in.unsettled && delivery_began)
        return Error("QUEUE_DELIVERY_REVIEW_REQUIRED", "请先核对已开始交付的输入");
    }
    return {};
  }
  if (snapshot->paused) return Error("QUEUE_PAUSED", "请在桌面端核对并继续队列");

  const Error pending("QUEUE_PENDING", "会话已有待发输入，请加入队尾或先核对队列");
  const QueuedInput* head = nullptr;
  bool all_pending = true;
  for (const QueuedInput& in : snapshot->inputs) {
    if (!in.unsettled) continue;
    if (!head) head = &in;
    if (in.status != InputDelivery::pending) all_pending = false;
  }
  // A direct start may not overtake the queue, so a single unsettled input is enough to refuse it.
  if (!queue_input_id) return head ? Status(pending) : Status{};
  // Only the head may start, and only while nothing is under way. With A and B both pending, A
  // passes and B is refused; with A dispatching, both are refused. A queue without unsettled
  // inputs refuses any id.
  if (!head || head->input_id != *queue_input_id || !all_pending) return pending;
  return {};
}

Result<bool> is_session_active(db::Connection& conn, std::string_view session_id) {
  return exists(conn, kSessionActiveSql, {session_id});
}

Status ensure_session_active(db::Connection& conn, std::string_view session_id) {
  auto active = is_session_active(conn, session_id);
  if (!active) return std::move(active).error();
  if (!*active) return Error("QUEUE_SESSION_UNAVAILABLE", "会话不存在或已归档");
  return {};
}

Result<bool> input_identity_used(db::Connection& conn, std::string_view input_id) {
  return exists(conn, kIdentityUsedSql, {input_id});
}

// Three things block: a run not yet closed, a closed run whose blockers still name a legacy
// question, and a compaction maintenance entry that is not closed.
Result<bool> session_has_blocking_work(db::Connection& conn, std::string_view session_id) {
  return exists(conn, kBlockingWorkSql, {session_id});
}

Result<bool> is_queue_input(db::Connection& conn, std::string_view input_id) {
  return exists(conn, kIsQueueInputSql, {input_id});
}

// Exactly one row has to change; a count of 0 is reported as an unavailable session, so the
// caller's step stops instead of going on without a new revision.
Status bump_queue_revision(db::Connection& conn, std::string_view session_id) {
  auto changed = db::bump_session_queue_row(conn, session_id);
  if (!changed) return std::move(changed).error();
  if (*changed != 1) return Error("QUEUE_SESSION_UNAVAILABLE", "");
  return {};
}

Status pause_session_queue(db::Connection& conn, std::string_view session_id, std::string_view reason) {
  auto changed = db::pause_session_queue_row(conn, session_id, reason);
  if (!changed) return std::move(changed).error();
  if (*changed == 0) return Error("RUN_SESSION_UNAVAILABLE", "");
  return {};
}

// Needs the run as it was and as it is now, since both steps react to the difference. Steering is
// settled first, and an error there leaves the queue input untouched. Gateway runs are skipped
// altogether.
Status sync_run_inputs(db::Connection& conn, const RunCheckpoint& before, const RunCheckpoint& after) {
  if (after.origin == run_store::RunOrigin::gateway) return {};
  if (Status s = sync_steering(conn, before, after); !s) return s;
  return sync_queue_input(conn, before, after);
}

Task<Result<QueueSnapshot>> load_queue_snapshot(std::shared_ptr<Database> db, std::string session_id) {
  // The job runs later on the database thread, so it owns the session id instead of referring to
  // the caller's string.
  auto job = [id = std::move(session_id)](db::Connection& c) { return db::read_queue_snapshot(c, id); };
  co_return co_await db->run(std::move(job));
}

Task<Result<QueueSnapshot>> load_open_queue(std::shared_ptr<Database> db, std::string session_id) {
  auto job = [id = std::move(session_id)](db::Connection& c) { return db::read_open_queue(c, id); };
  co_return co_await db->run(std::move(job));
}

// ---- the row writes --------------------------------------------------------------------------

Result<std::int64_t> insert_queued_input(db::Connection& conn, std::string_view input_id,
                                         std::string_view session_id, std::string_view draft_text) {
  // Like the writes that follow, this passes on the number of changed rows and does not judge it:
  // 0 from a guarded update is no error here, so the caller has to test the count.
  return conn.execute(kInsertInputSql, {input_id, session_id, draft_text});
}

Result<std::int64_t> insert_steering_input(db::Connection& conn, std::string_view input_id,
                                           std::string_view session_id, std::string_view run_id,
                                           std::string_view draft_text) {
  return conn.execute(kInsertSteeringSql, {input_id, session_id, run_id, draft_text});
}

Result<std::int64_t> replace_input_draft(db::Connection& conn, std::string_view input_id,
                                         std::string_view draft_text, std::int64_t revision) {
  return conn.execute(kReplaceDraftSql, {draft_text, input_id, revision});
}

Result<std::int64_t> replace_input_draft(db::Connection& conn, std::string_view input_id,
                                         std::string_view draft_text) {
  // Without a revision this overwrites whatever draft is stored, so it suits only a caller that
  // already has sole hold of the input.
  return conn.execute(kConfirmDraftSql, {draft_text, input_id});
}

Result<std::int64_t> cancel_queued_input(db::Connection& conn, std::string_view input_id,
                                         std::int64_t revision) {
  return conn.execute(kCancelSql, {input_id, revision});
}

Result<std::int64_t> mark_input_reviewed(db::Connection& conn, std::string_view input_id,
                                         std::int64_t revision) {
  return conn.execute(kReviewSql, {input_id, revision});
}

Result<std::int64_t> mark_input_reviewed(db::Connection& conn, std::string_view input_id) {
  return conn.execute(kReviewAnyRevisionSql, {input_id});
}

Result<std::int64_t> mark_input_claimed(db::Connection& conn, std::string_view input_id,
                                        std::string_view run_id, std::int64_t revision) {
  return conn.execute(kClaimSql, {run_id, input_id, revision});
}

Result<std::int64_t> mark_input_delivered(db::Connection& conn, std::string_view input_id) {
  // Once this mark is set, the close of the run keeps it instead of falling back to
  // delivery_unknown.
  return conn.execute(kDeliveredSql, {input_id});
}

Result<std::int64_t> mark_steering_dispatching(db::Connection& conn, std::string_view input_id) {
  return conn.execute(kSteeringDispatchingSql, {input_id});
}

Result<std::int64_t> convert_to_steering(db::Connection& conn, std::string_view input_id,
                                         std::string_view run_id) {
  return conn.execute(kConvertToSteeringSql, {input_id, run_id});
}

Result<std::int64_t> cancel_pending_steering(db::Connection& conn, std::string_view input_id,
                                             std::string_view run_id, std::int64_t revision) {
  return conn.execute(kCancelPendingSteeringSql, {input_id, run_id, revision});
}

Result<std::int64_t> cancel_unsent_steering(db::Connection& conn, std::string_view input_id,
                                            std::string_view run_id) {
  return conn.execute(kCancelUnsentSteeringSql, {input_id, run_id});
}

Result<std::int64_t> return_steering_input_to_queue(db::Connection& conn, std::string_view input_id) {
  // Works only on a steering input in dispatching; any other gives 0. With sequences 3, 5 and 9
  // stored, the input gets 2, and with its run and dispatched flag cleared it can be claimed like
  // a fresh one.
  return conn.execute(kSteeringBackToQueueSql, {input_id});
}

}  // namespace corvane::services::session_queue
