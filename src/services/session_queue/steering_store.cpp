/*
 * Carries an input into a run that is already going: it is registered for the run, claimed just
 * before it is sent, then acknowledged, or else cancelled, handed back to the queue, or reviewed
 * after the run closed. An operation that changes rows opens an immediate transaction, loads the
 * run with its owner or lease check, decides from what it read there, writes, and commits last, so
 * an early return commits nothing. Claim, acknowledgement and hand-back need the run's current
 * lease; registration, cancellation, the not-sent mark and review need only the session and run to
 * match.
 */
#include "services/session_queue/steering_store.h"

#include <limits>
#include <utility>

#include "core/uuid.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"
#include "services/run_store/legs.h"
#include "services/run_store/run_queries.h"
#include "services/run_store/run_store.h"
#include "services/session_inputs/input_store.h"
#include "services/session_queue/queue_records.h"

namespace corvane::services::run_store {
namespace {
namespace sq = session_queue;
namespace steer_db {

// The column order is the index order stored_row reads. The lookup is by id alone, so an id
// already taken in another session or run is found too and classify can refuse it.
constexpr std::string_view kStoredRowSql =
    "SELECT purpose,run_id,draft_json,status,dispatched,revision FROM session_inputs WHERE input_id=?1";
constexpr std::string_view kRunHoldsInputSql =
    "SELECT EXISTS(SELECT 1 FROM session_inputs WHERE input_id=?1 AND session_id=?2 AND run_id=?3 AND "
    "purpose='steering')";
// The same three end states review_steering_input accepts; a run with several such inputs is
// listed once.
constexpr std::string_view kUnresolvedRunsSql =
    "SELECT DISTINCT run_id FROM session_inputs WHERE session_id=?1 AND purpose='steering'\n"
    "AND reviewed=0 AND status IN ('delivery_unknown','cancelled','failed')";

Error owner_mismatch() { return Error("STEER_OWNER_MISMATCH", ""); }
Error input_not_found() { return Error("STEER_INPUT_NOT_FOUND", ""); }

// The run by id, refused unless it is the session's and started from the window.
// Shared with the thread's kept record: a check that only looks at the run copies none of its
// legs, which grow with every input the run took.
using SharedRun = std::shared_ptr<const RunCheckpoint>;
Result<SharedRun> owned_record(db::Connection& conn, std::string_view session_id, std::string_view run_id) {
  auto run = load_run_record(conn, run_id);
  if (!run) return std::move(run).error();
  // A run of another session and a run with another origin get the same code, so the caller can't
  // tell the two apart.
  if ((*run)->session_id != session_id || (*run)->origin != RunOrigin::local_ui) return owner_mismatch();
  return run;
}
// A full copy, for callers that move the run into a SteeringView; where reading is enough,
// owned_record avoids copying the legs.
Result<RunCheckpoint> owned_run(db::Connection& conn, std::string_view session_id, std::string_view run_id) {
  auto run = owned_record(conn, session_id, run_id);
  if (!run) return std::move(run).error();
  return RunCheckpoint(**run);
}

// The run of a lease, refused unless the lease is the run's current one.
Result<SharedRun> leased_record(db::Connection& conn, const RunLease& lease) {
  auto run = load_run_record(conn, lease.run_id);
  if (!run) return std::move(run).error();
  if (Status s = run_owner_error(**run, lease); !s) return std::move(s).error();
  return run;
}

// The run of the session under the caller's current lease.
Result<RunCheckpoint> owned_leased_run(db::Connection& conn, std::string_view session_id, const RunLease& lease) {
  // Ownership is tested before the lease, so a run of another session answers STEER_OWNER_MISMATCH
  // and not a lease refusal.
  auto run = owned_run(conn, session_id, lease.run_id);
  if (!run) return std::move(run).error();
  if (Status s = run_owner_error(*run, lease); !s) return std::move(s).error();
  return run;
}

// The pointer leads into view.inputs and lasts only as long as that vector is left alone.
const QueuedInput* find(const SteeringView& view, std::string_view input_id) {
  for (const QueuedInput& in : view.inputs)
    if (in.input_id == input_id) return &in;
  return nullptr;
}

// What an operation on one steering input starts from, inside its immediate transaction: the
// run as `load` answers it (the load's refusals are the operation's), the run's steering
// inputs, and the named one among them (null when the run has none of that id).
struct InputScope {
  // The open transaction lives in the scope: an operation that returns without committing it ends
  // it along with the view read inside it.
  db::Transaction tx;
  SteeringView view;
  // A position and not a pointer, so it stays right when the scope is moved out of open_input; the
  // third input is stored as 2.
  std::optional<std::size_t> at;
  const RunCheckpoint& run() const { return view.run; }
  const QueuedInput* input() const { return at ? &view.inputs[*at] : nullptr; }
};
// `load` is passed as a callable so that it runs after the transaction has begun. The run, its
// inputs and the later writes then belong to one state, and the immediate kind takes SQLite's
// write lock before the first read.
template <class Load>
Result<InputScope> open_input(db::Connection& conn, Load load, std::string_view input_id) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  Result<RunCheckpoint> run = load();
  if (!run) return std::move(run).error();
  auto view = run_steering_inputs(conn, std::move(*run));
  if (!view) return std::move(view).error();
  InputScope scope{std::move(*tx), std::move(*view), std::nullopt};
  if (const QueuedInput* in = find(scope.view, input_id)) scope.at = static_cast<std::size_t>(in - scope.view.inputs.data());
  return scope;
}

// Decides whether a run can take or send an input now: one blocker, a pending recovery or an open
// retry offer closes the gate. Registration and claim use it. Acknowledgement doesn't, so an input
// sent before a blocker appeared can still be confirmed.
bool in_steering_gate(const RunCheckpoint& run) {
  return run.phase == RunPhase::running && run.origin == RunOrigin::local_ui && run.blockers.empty() &&
         !run.recovery_pending && !run.retry_offer;
}

// Absent blocks equal only absent blocks: nothing against an empty array is a difference, and two
// present values are compared as JSON.
bool same_blocks(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Lists the inputs after the caller's writes but before the commit. The answer thus shows the new
// state, and a listing that fails leaves the writes uncommitted.
Result<SteeringView> commit_view(db::Connection& conn, db::Transaction& tx, RunCheckpoint run) {
  auto view = run_steering_inputs(conn, std::move(run));
  if (!view) return std::move(view).error();
  if (Status s = tx.commit(); !s) return std::move(s).error();
  return view;
}

bool revision_is(const QueuedInput& in, std::uint64_t revision) { return in.revision == revision; }

// The revision stays signed, as SQLite stores it; classify checks the sign before comparing it
// with the caller's unsigned one.
struct StoredRow {
  std::string purpose;
  std::optional<std::string> run_id;
  std::string draft_json;
  std::string status;
  bool dispatched = false;
  std::int64_t revision = 0;
};

// Empty when no row has the id, which classify reads as a new input.
Result<std::optional<StoredRow>> stored_row(db::Connection& conn, std::string_view input_id) {
  return conn.query_row<StoredRow>(kStoredRowSql, {input_id}, [](const db::Row& row) {
    db::RowReader r(row);
    StoredRow s{r.text(0), r.opt_text(1), r.text(2), r.text(3), r.flag(4), r.i64(5)};
    return r.finish(std::move(s));
  });
}

// What a stored row with the draft's id lets the registration do.
enum class Registration { fresh, conversion, repeat };

// `queued_revision` is set when the caller means to take over a queue input. With 3 given and a
// pending, unsent queue row at revision 3 holding the same draft, the result is conversion. The
// same call made again finds a steering row and gives repeat, so a retry after a lost answer
// succeeds. A queue row met without a revision is refused as stale.
Result<Registration> classify(const std::optional<StoredRow>& row, std::optional<std::uint64_t> queued_revision,
                              std::string_view run_id, const QueueDraft& draft) {
  if (!row) {
    // The caller named a queue input that is gone; inserting it as new would bring back something
    // already removed.
    if (queued_revision) return Error("STEER_QUEUE_MISSING", "待发输入已不存在，请重新查看");
    return Registration::fresh;
  }
  auto stored = QueueDraft::parse(row->draft_json);
  if (!stored) return std::move(stored).error();
  if (row->purpose == "steering") {
    // The configuration isn't compared here, unlike for a conversion: session, run, text and
    // blocks decide. A stored row without a run id matches no run and ends as a conflict.
    if (row->run_id == run_id && stored->session_id == draft.session_id && stored->content == draft.content &&
        same_blocks(stored->blocks, draft.blocks))
      return Registration::repeat;
    return Error("STEER_INPUT_CONFLICT", "输入身份已绑定其他内容或执行");
  }
  // The sign is tested before the cast because -1 would turn into 18446744073709551615 and could
  // equal a revision the caller passes.
  const bool takeable = queued_revision && row->purpose == "queue" && row->revision >= 0 &&
                        static_cast<std::uint64_t>(row->revision) == *queued_revision && row->status == "pending" &&
                        !row->dispatched && !row->run_id;
  if (!takeable) return Error("STEER_QUEUE_STALE", "待发输入已变化，请重新查看");
  // Compares the whole draft, configuration included, so taking an input over can't quietly change
  // its text or settings.
  if (!(*stored == draft)) return Error("STEER_CONFIG_CHANGED", "待发内容或配置已变化，请先核对");
  return Registration::conversion;
}

}  // namespace steer_db
}  // namespace

Result<SteeringView> list_run_steering(db::Connection& conn, std::string_view session_id, std::string_view run_id) {
  auto run = steer_db::owned_run(conn, session_id, run_id);
  if (!run) return std::move(run).error();
  return run_steering_inputs(conn, *run);
}

// Gives the full list only if the run holds the input. Otherwise the view carries the run with no
// inputs, which doesn't mean that the run has none; this spares reading and parsing their drafts.
Result<SteeringView> list_run_steering_holding(db::Connection& conn, std::string_view session_id,
                                               std::string_view run_id, std::string_view input_id) {
  auto run = steer_db::owned_record(conn, session_id, run_id);
  if (!run) return std::move(run).error();
  auto holds = conn.query_i64(steer_db::kRunHoldsInputSql, {input_id, session_id, run_id});
  if (!holds) return std::move(holds).error();
  if (*holds != 0) return run_steering_inputs(conn, **run);
  SteeringView alone;
  alone.run = **run;
  return alone;
}

Result<std::shared_ptr<const SteeringView>> register_steering_input(
    db::Connection& conn, std::optional<std::uint64_t> queued_revision, std::string_view run_id,
    const QueueDraft& draft, const BeforeRegistrationCommit& before_commit) {
  using Answer = std::shared_ptr<const SteeringView>;
  // Checked before the transaction, so a malformed draft never waits for the write lock.
  if (Status v = validate_queue_draft(draft); !v) return std::move(v).error();
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto shared = steer_db::owned_record(conn, draft.session_id, run_id);
  if (!shared) return std::move(shared).error();
  const RunCheckpoint* run = shared->get();
  auto row = steer_db::stored_row(conn, draft.input_id);
  if (!row) return std::move(row).error();
  auto kind = steer_db::classify(*row, queued_revision, run_id, draft);
  if (!kind) return std::move(kind).error();
  // Answered before the session, gate and configuration checks: a retry still gets its view after
  // the run has closed or become blocked. `before_commit` isn't called on this path, as nothing is
  // written.
  if (*kind == steer_db::Registration::repeat) {
    auto stored = run_steering_inputs(conn, *run);
    if (!stored) return std::move(stored).error();
    return Answer(std::make_shared<const SteeringView>(std::move(*stored)));
  }

  if (Status s = sq::ensure_session_active(conn, draft.session_id); !s) return std::move(s).error();
  if (!steer_db::in_steering_gate(*run)) return Error("STEER_RUN_BLOCKED", "当前回合已结束或正在待答、压缩或恢复");
  // The input joins a run that already has its endpoint and model, so a draft naming others is
  // refused, not sent under settings it wasn't written for.
  if (draft.config.endpoint_id != run->endpoint_id || draft.config.model_id != run->model_id ||
      draft.config.auto_model != run->auto_model)
    return Error("STEER_CONFIG_CHANGED", "引导不能切换端点或模型");
  // stored_row looked only at session_inputs; this covers the id being in use elsewhere, which
  // would clash later when the input becomes a message.
  auto used = sq::input_identity_used(conn, draft.input_id);
  if (!used) return std::move(used).error();
  if (*used) return Error("STEER_INPUT_CONFLICT", "输入身份已被使用");

  if (*kind == steer_db::Registration::conversion) {
    auto moved = sq::convert_to_steering(conn, draft.input_id, run_id);
    if (!moved) return std::move(moved).error();
    // The queue has lost an input, so callers holding the old queue revision must be refused. A
    // fresh steering input was never in the queue and leaves its revision alone.
    if (Status s = sq::bump_queue_revision(conn, draft.session_id); !s) return std::move(s).error();
  } else {
    auto inserted = sq::insert_steering_input(conn, draft.input_id, draft.session_id, run_id, draft.to_text());
    if (!inserted) return std::move(inserted).error();
  }
  auto listed = run_steering_inputs(conn, *run);
  if (!listed) return std::move(listed).error();
  auto view = std::make_shared<const SteeringView>(std::move(*listed));
  // Runs with the rows written but the transaction still open, and gets the same shared object the
  // caller will receive. The commit after it can still fail, so the callback must not take the
  // registration as final.
  if (before_commit) before_commit(view);
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return Answer(std::move(view));
}

// An empty answer means "not now" and changes nothing: the gate is closed, the input is no longer
// pending, or an earlier one is still open. A second claim of the same input is therefore empty
// too, which keeps it from being sent twice. An id the run doesn't hold is an error instead.
Result<std::optional<QueuedInput>> mark_steering_dispatched(db::Connection& conn, const RunLease& lease,
                                                            std::string_view input_id) {
  using Answer = std::optional<QueuedInput>;
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto shared = steer_db::leased_record(conn, lease);
  if (!shared) return std::move(shared).error();
  const RunCheckpoint* run = shared->get();
  // Only the run's unsettled inputs and this one: all that the order check looks at. The claim
  // runs for every input just before its line goes out, in a run that may have steered many
  // times.
  auto open = db::list_open_steering_inputs(conn, run->session_id, run->run_id, input_id);
  if (!open) return std::move(open).error();
  const QueuedInput* in = nullptr;
  for (const QueuedInput& listed : *open)
    if (listed.input_id == input_id) in = &listed;
  if (!in) return steer_db::input_not_found();
  if (!steer_db::in_steering_gate(*run) || in->status != InputDelivery::pending) return Answer();
  // The first open input must be this one. With A delivered and B and C pending, claiming C stops
  // at B and answers empty, while claiming B passes A and goes on. An earlier delivery_unknown
  // also holds the claim back, since it is not known whether the agent got it.
  for (const QueuedInput& earlier : *open) {
    const bool open = earlier.status == InputDelivery::pending || earlier.status == InputDelivery::dispatching ||
                      earlier.status == InputDelivery::delivery_unknown;
    if (!open) continue;
    if (earlier.input_id != input_id) return Answer();
    break;
  }
  if (Status s = sq::ensure_session_active(conn, run->session_id); !s) return std::move(s).error();
  auto marked = sq::mark_steering_dispatching(conn, input_id);
  if (!marked) return std::move(marked).error();
  if (*marked != 1) return steer_db::input_not_found();
  // The row as the statement left it, without listing the run's inputs again (their drafts
  // are parsed on every listing): dispatching, sent, one revision on; a dispatching input
  // holds its queue up whatever its run.
  QueuedInput answer = *in;
  answer.status = InputDelivery::dispatching;
  answer.dispatched = true;
  answer.revision += 1;
  answer.unsettled = true;
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return Answer(std::move(answer));
}

// Confirms that the agent took the input, and in one transaction stores its user message, marks it
// delivered and saves the run with a new leg, so none of these stands without the others. Empty
// when the run has no such input.
Result<std::optional<SteeringView>> acknowledge_steering_input(db::Connection& conn, const RunLease& lease,
                                                               std::string_view session_id,
                                                               std::string_view input_id) {
  using Answer = std::optional<SteeringView>;
  auto loaded = steer_db::open_input(conn, [&] { return steer_db::owned_leased_run(conn, session_id, lease); }, input_id);
  if (!loaded) return std::move(loaded).error();
  const RunCheckpoint* run = &loaded->run();
  const QueuedInput* in = loaded->input();
  if (!in) return Answer();
  // A repeated acknowledgement is answered before the phase check, so it still succeeds if the run
  // has closed meanwhile, as long as the lease passes; no second message or leg is made.
  if (in->status == InputDelivery::delivered) return Answer(std::move(loaded->view));
  if (run->phase != RunPhase::running || run->recovery_pending) return Error("STEER_RUN_CLOSED", "");
  if (in->status != InputDelivery::dispatching || !in->dispatched) return Error("STEER_NOT_DISPATCHED", "");
  // This input is dispatching, so the loop stops at it at the latest; a pending or dispatching one
  // before it means the confirmation came out of turn. Unlike in the claim, an earlier
  // delivery_unknown doesn't count.
  for (const QueuedInput& earlier : loaded->view.inputs) {
    if (earlier.status != InputDelivery::pending && earlier.status != InputDelivery::dispatching) continue;
    if (earlier.input_id != input_id) return Error("STEER_ACK_OUT_OF_ORDER", "");
    break;
  }
  // The leg check is the store's own: the roll-over below would answer the run store's code.
  if (run->legs.empty()) return Error("STEER_LEG_MISSING", "");
  // The change is made on a copy because save_run_checkpoint needs the run both as loaded and as
  // it becomes.
  RunCheckpoint after = *run;
  if (Status s = apply_open_steering_leg(after, input_id, new_uuid_v4()); !s) return std::move(s).error();
  if (Status s = db::insert_message(conn, queue_draft_to_user_message(in->draft)); !s) return std::move(s).error();
  auto delivered = sq::mark_input_delivered(conn, input_id);
  if (!delivered) return std::move(delivered).error();
  if (Status s = save_run_checkpoint(conn, *run, after); !s) return std::move(s).error();
  auto out = steer_db::commit_view(conn, loaded->tx, std::move(after));
  if (!out) return std::move(out).error();
  return Answer(std::move(*out));
}

Result<SteeringView> cancel_steering_input(db::Connection& conn, std::string_view run_id,
                                           std::string_view session_id, std::string_view input_id,
                                           std::uint64_t revision) {
  auto scope = steer_db::open_input(conn, [&] { return steer_db::owned_run(conn, session_id, run_id); }, input_id);
  if (!scope) return std::move(scope).error();
  const QueuedInput* in = scope->input();
  if (!in) return steer_db::input_not_found();
  // A repeated cancel succeeds whatever revision it names. This must come before the revision
  // check, since the caller may still hold the one from before the first cancel.
  if (in->status == InputDelivery::cancelled && in->reviewed && !in->dispatched) return std::move(scope->view);
  const Error stale("STEER_INPUT_STALE", "引导状态已变化，请重新核对");
  if (!steer_db::revision_is(*in, revision)) return stale;
  if (in->status != InputDelivery::pending || in->dispatched)
    return Error("STEER_ALREADY_DISPATCHED", "引导已开始交付，不能单独撤销；可结束原回合后核对");
  auto changed = sq::cancel_pending_steering(conn, input_id, run_id, *sq::stored_input_revision(revision));
  if (!changed) return std::move(changed).error();
  // The update names the revision as well; if it touched no row, the input is reported as changed
  // and nothing is committed.
  if (*changed != 1) return stale;
  return steer_db::commit_view(conn, scope->tx, scope->run());
}

// Withdraws an input that never went out. If a row changed, the session's queue is paused in the
// same transaction, so queued inputs don't run on past the one that was dropped. With no match the
// call still succeeds and answers the current view.
Result<SteeringView> mark_steering_not_sent(db::Connection& conn, std::string_view run_id,
                                            std::string_view session_id, std::string_view input_id) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto run = steer_db::owned_run(conn, session_id, run_id);
  if (!run) return std::move(run).error();
  auto changed = sq::cancel_unsent_steering(conn, input_id, run_id);
  if (!changed) return std::move(changed).error();
  if (*changed > 0) {
    if (Status s = pause_session_queue(conn, session_id, kPauseSteeringNotSent); !s) return std::move(s).error();
  }
  return steer_db::commit_view(conn, *tx, std::move(*run));
}

// Gives a claimed input back to the queue. It must still be dispatching, and the queue revision
// goes up because the queue gains an input; the returned view is the run's, read after the move.
Result<SteeringView> return_steering_to_queue(db::Connection& conn, const RunLease& lease,
                                              std::string_view session_id, std::string_view input_id) {
  auto loaded = steer_db::open_input(conn, [&] { return steer_db::owned_leased_run(conn, session_id, lease); }, input_id);
  if (!loaded) return std::move(loaded).error();
  const QueuedInput* in = loaded->input();
  if (!in) return steer_db::input_not_found();
  if (in->status != InputDelivery::dispatching) return Error("STEER_NOT_DISPATCHED", "");
  auto moved = sq::return_steering_input_to_queue(conn, input_id);
  if (!moved) return std::move(moved).error();
  if (*moved != 1) return Error("STEER_NOT_DISPATCHED", "");
  if (Status s = sq::bump_queue_revision(conn, session_id); !s) return std::move(s).error();
  return steer_db::commit_view(conn, loaded->tx, loaded->run());
}

Result<SteeringView> review_steering_input(db::Connection& conn, std::string_view run_id,
                                           std::string_view session_id, std::string_view input_id,
                                           std::uint64_t revision) {
  auto scope = steer_db::open_input(conn, [&] { return steer_db::owned_run(conn, session_id, run_id); }, input_id);
  if (!scope) return std::move(scope).error();
  // While the run is open the input's outcome may still change, so review waits for closed; this
  // holds for a repeated review too.
  if (scope->run().phase != RunPhase::closed) return Error("STEER_RECOVERY_REQUIRED", "请先结束原回合的恢复核对");
  const QueuedInput* in = scope->input();
  if (!in) return steer_db::input_not_found();
  // Placed before the revision check so that a second review with the old revision gets the view,
  // not STEER_INPUT_STALE.
  if (in->reviewed) return std::move(scope->view);
  if (!steer_db::revision_is(*in, revision)) return Error("STEER_INPUT_STALE", "");
  if (in->status == InputDelivery::pending || in->status == InputDelivery::dispatching ||
      in->status == InputDelivery::delivered)
    return Error("STEER_REVIEW_NOT_REQUIRED", "");
  auto changed = sq::mark_input_reviewed(conn, input_id);
  if (!changed) return std::move(changed).error();
  return steer_db::commit_view(conn, scope->tx, scope->run());
}

// Collects the run ids first and loads the views after the query has finished. The query sets no
// order, so callers must not rely on one from it; the first unreadable id fails the whole listing.
Result<std::vector<SteeringView>> list_unresolved_steering_runs(db::Connection& conn, std::string_view session_id) {
  std::vector<std::string> run_ids;
  Status read = conn.for_each(steer_db::kUnresolvedRunsSql, {session_id}, [&run_ids](const db::Row& row) -> Status {
    auto id = row.text(0);
    if (!id) return std::move(id).error();
    run_ids.push_back(std::move(*id));
    return {};
  });
  if (!read) return std::move(read).error();
  return load_run_steering_views(conn, run_ids);
}

}  // namespace corvane::services::run_store
