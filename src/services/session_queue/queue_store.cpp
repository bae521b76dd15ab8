/*
 * Carries out the stored changes of a session's input queue: pausing, resuming, adding, editing,
 * cancelling, claiming and acknowledging inputs. Each changing operation opens an immediate
 * transaction, reads the queue, checks the caller's view against it, writes, and commits last, so
 * a refusal on the way leaves nothing committed. An input is inserted as pending work, claimed
 * together with its message and run, then acknowledged under that run's lease. Revisions guard
 * against callers acting on an outdated snapshot: one belongs to the queue, another to each input.
 */
#include "services/session_queue/queue_store.h"

#include <algorithm>
#include <set>
#include <utility>

#include "services/chat_dispatch/input_blocks.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"
#include "services/run_store/admission.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_store.h"

namespace corvane::services::session_queue {
namespace {

using run_store::RunCheckpoint;
using run_store::RunPhase;

// Looks the id up across all sessions and purposes, since an input id may be bound only once.
constexpr std::string_view kStoredInputSql = "SELECT draft_json,purpose FROM session_inputs WHERE input_id=?1";
// Longest untouched session first, with the id breaking ties. This is only a first selection:
// deliveries under way and other blocking work are checked by claim_queue_head.
constexpr std::string_view kDispatchableSql =
    "SELECT id FROM sessions WHERE archived_at IS NULL AND queue_paused=0 AND EXISTS(SELECT 1 FROM "
    "session_inputs WHERE session_id=sessions.id AND purpose='queue' AND status='pending') ORDER BY updated_at,id";
// Selects more than is finally listed; list_queue_snapshots drops the sessions with nothing left
// to show.
constexpr std::string_view kListedSessionsSql =
    "SELECT id FROM sessions WHERE archived_at IS NULL AND (queue_paused=1 OR EXISTS(SELECT 1 FROM "
    "session_inputs WHERE session_id=sessions.id))";

// The statement must select the id as its first column and take no parameters.
Result<std::vector<std::string>> ids_of(db::Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  Status read = conn.for_each(sql, {}, [&](const db::Row& row) {
    auto id = row.text(0);
    if (!id) return Status(std::move(id).error());
    out.push_back(std::move(*id));
    return Status{};
  });
  if (!read) return std::move(read).error();
  return out;
}

bool any_pending(const QueueSnapshot& q) {
  return std::any_of(q.inputs.begin(), q.inputs.end(),
                     [](const QueuedInput& in) { return in.status == InputDelivery::pending; });
}

// An earlier input still being delivered or awaiting review holds the head back.
bool delivery_under_way(const QueueSnapshot& q) {
  return std::any_of(q.inputs.begin(), q.inputs.end(), [](const QueuedInput& in) {
    // Pending inputs are left out, or a waiting input would hold itself back.
    return in.unsettled && in.status != InputDelivery::pending;
  });
}

// Any decoding failure becomes QUEUE_INPUT_INVALID; the decoder's own text is dropped.
Result<QueueDraft> stored_draft(const QueuedInput& in) {
  auto d = QueueDraft::read_json(nlohmann::json(in.draft));
  if (!d) return Error("QUEUE_INPUT_INVALID", "");
  return d;
}

// Reads the queue again after a change and commits: the answer of every changing operation.
Result<QueueSnapshot> commit_with_snapshot(db::Connection& conn, db::Transaction& tx, std::string_view session_id) {
  // Read before the commit, inside the same transaction, so the answer shows this change and no
  // later writer's. If the read fails, the change is not committed.
  auto after = db::read_queue_snapshot(conn, session_id);
  if (!after) return std::move(after).error();
  if (Status s = tx.commit(); !s) return std::move(s).error();
  return after;
}

}  // namespace

// ---- guards ----------------------------------------------------------------------------------

Result<Session> ensure_queue_empty(db::Connection& conn, std::string_view session_id) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // add an input between the check below and the archiving.
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto queue = db::read_queue_snapshot(conn, session_id);
  if (!queue) return std::move(queue).error();
  // Despite its name the function also archives the session, and this check is the condition for
  // it.
  if (queue->has_unsettled()) return Error("QUEUE_INPUTS_PENDING", "会话仍有待发或待核对输入");
  auto archived = db::archive_session(conn, session_id);
  if (!archived) return archived;
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return archived;
}

// The id is moved into the job as an owned string, because the connection form takes only a view
// of it.
Task<Result<Session>> ensure_queue_empty(std::shared_ptr<Database> db, std::string session_id) {
  auto job = [id = std::move(session_id)](db::Connection& c) { return ensure_queue_empty(c, id); };
  co_return co_await db->run(std::move(job));
}

// ---- pauses and revisions --------------------------------------------------------------------

Result<QueueSnapshot> pause_queue(db::Connection& conn, std::string_view session_id, std::string_view reason,
                                  std::uint64_t expected_revision) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto queue = db::read_queue_snapshot(conn, session_id);
  if (!queue) return std::move(queue).error();
  if (queue->revision != expected_revision) return Error("QUEUE_STALE", "");
  // A queue already paused keeps its first reason, except that a configuration change replaces any
  // other. A user's pause thus becomes a configuration pause, but not the reverse. The reason
  // matters later: set_queue_paused refuses to resume a configuration pause while inputs are
  // pending.
  if (queue->paused && !(reason == kPauseConfigurationChanged && queue->pause_reason != kPauseConfigurationChanged))
    return queue;
  if (Status s = pause_session_queue(conn, session_id, reason); !s) return std::move(s).error();
  return commit_with_snapshot(conn, *tx, session_id);
}

Result<QueueSnapshot> set_queue_paused(db::Connection& conn, std::string_view session_id,
                                       std::uint64_t expected_revision, bool paused) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  if (Status s = ensure_session_active(conn, session_id); !s) return std::move(s).error();
  auto queue = db::read_queue_snapshot(conn, session_id);
  if (!queue) return std::move(queue).error();
  if (queue->revision != expected_revision) return Error("QUEUE_STALE", "队列状态已更新，请重新查看");
  // Asking for the state the queue already has changes nothing, but the revision must still have
  // matched.
  if (paused == queue->paused) return queue;
  if (paused) {
    if (Status s = pause_session_queue(conn, session_id, kPauseUser); !s) return std::move(s).error();
    return commit_with_snapshot(conn, *tx, session_id);
  }
  // The checks from here on apply to resuming only; pausing is possible even with a delivery in
  // doubt.
  for (const QueuedInput& in : queue->inputs) {
    if (in.status == InputDelivery::delivery_unknown && in.unsettled)
      return Error("QUEUE_DELIVERY_REVIEW_REQUIRED", "请先核对交付不明的输入");
  }
  if (Status s = ensure_steering_reviewed(conn, session_id); !s) return std::move(s).error();
  // With nothing pending there is no configuration left to confirm: holding the queue would
  // only keep the session from sending.
  if (queue->pause_reason == kPauseConfigurationChanged && any_pending(*queue))
    return Error("QUEUE_CONFIG_CHANGED", "请明确按当前配置继续");
  auto resumed = db::resume_session_queue_row(conn, session_id);
  if (!resumed) return std::move(resumed).error();
  return commit_with_snapshot(conn, *tx, session_id);
}

// Resumes a paused queue after giving every pending input a newly captured configuration.
// `configs` pairs input ids with configurations and must name exactly the pending inputs, in any
// order.
Result<QueueSnapshot> confirm_queue_configuration(db::Connection& conn, std::string_view session_id,
                                                  std::uint64_t expected_revision,
                                                  const std::vector<std::pair<std::string, QueueConfig>>& configs) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto queue = db::read_queue_snapshot(conn, session_id);
  if (!queue) return std::move(queue).error();
  auto active = is_session_active(conn, session_id);
  if (!active) return std::move(active).error();
  if (!*active) return Error("QUEUE_SESSION_UNAVAILABLE", "");
  // A queue that is no longer paused counts as stale too: someone else has resumed it since the
  // caller looked.
  if (!queue->paused || queue->revision != expected_revision) return Error("QUEUE_STALE", "");
  if (Status s = ensure_steering_reviewed(conn, session_id); !s) return std::move(s).error();
  if (delivery_under_way(*queue)) return Error("QUEUE_DELIVERY_REVIEW_REQUIRED", "请先完成当前执行或核对交付");

  std::vector<const QueuedInput*> pending;
  for (const QueuedInput& in : queue->inputs)
    if (in.status == InputDelivery::pending) pending.push_back(&in);
  std::set<std::string_view> named;
  // The set uncovers an id named twice. For pending A and B, the pairs A, A have the right count
  // of 2 but only one distinct name, and are refused. With equal counts and distinct names,
  // finding each pending id below proves that nothing is missing or extra.
  for (const auto& [id, config] : configs) named.insert(id);
  const Error changed("QUEUE_CONFIG_INPUTS_CHANGED", "");
  if (pending.empty() || pending.size() != configs.size() || named.size() != configs.size()) return changed;
  for (const QueuedInput* in : pending) {
    auto pair = std::find_if(configs.begin(), configs.end(), [&](const auto& p) { return p.first == in->input_id; });
    if (pair == configs.end()) return changed;
    auto draft = stored_draft(*in);
    if (!draft) return std::move(draft).error();
    // Only the configuration is replaced; the text and blocks stay as queued. Should a later input
    // fail, the drafts already rewritten in this loop are not committed.
    draft->config = pair->second;
    auto written = replace_input_draft(conn, in->input_id, draft->to_text());
    if (!written) return std::move(written).error();
  }
  auto resumed = db::resume_session_queue_row(conn, session_id);
  if (!resumed) return std::move(resumed).error();
  return commit_with_snapshot(conn, *tx, session_id);
}

// ---- the inputs ------------------------------------------------------------------------------

Result<QueueSnapshot> insert_queue_input(db::Connection& conn, const QueueDraft& draft) {
  // Adding is repeatable: sending the identical draft again answers with the current queue and
  // stores nothing. The same id with another content, configuration or purpose is a conflict.
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  struct Stored {
    std::string draft_json;
    std::string purpose;
  };
  auto stored = conn.query_row<Stored>(kStoredInputSql, {draft.input_id}, [](const db::Row& row) {
    db::RowReader r(row);
    Stored s{r.text(0), r.text(1)};
    return r.finish(std::move(s));
  });
  if (!stored) return std::move(stored).error();
  // Handled before the session check, so a repeated send gets its answer even if the session has
  // become inactive meanwhile.
  if (stored->has_value()) {
    if ((*stored)->purpose != "queue") return Error("QUEUE_INPUT_CONFLICT", "引导输入不能隐式改投队列");
    auto existing = QueueDraft::parse((*stored)->draft_json);
    if (!existing) return std::move(existing).error();
    // Compared with the draft as it is stored now. After update_queue_draft has changed the text,
    // sending the first version again is therefore a conflict.
    if (!(*existing == draft)) return Error("QUEUE_INPUT_CONFLICT", "输入身份已绑定其他内容或配置");
    return db::read_queue_snapshot(conn, draft.session_id);
  }
  if (Status s = ensure_session_active(conn, draft.session_id); !s) return std::move(s).error();
  // The id may also be in use outside the queue's own table lookup above, which found no row for
  // it.
  auto used = input_identity_used(conn, draft.input_id);
  if (!used) return std::move(used).error();
  if (*used) return Error("QUEUE_INPUT_CONFLICT", "输入身份已被使用");
  auto inserted = insert_queued_input(conn, draft.input_id, draft.session_id, draft.to_text());
  if (!inserted) return std::move(inserted).error();
  // Moves the queue's revision on, so a caller still holding the earlier snapshot gets QUEUE_STALE
  // from the operations that compare it.
  if (Status s = bump_queue_revision(conn, draft.session_id); !s) return std::move(s).error();
  return commit_with_snapshot(conn, *tx, draft.session_id);
}

// `revision` is that of the input, not of the queue: an edit is not refused merely because another
// input changed.
Result<QueueSnapshot> update_queue_draft(db::Connection& conn, const QueueDraft& draft, std::uint64_t revision) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  if (Status s = ensure_session_active(conn, draft.session_id); !s) return std::move(s).error();
  auto queue = db::read_queue_snapshot(conn, draft.session_id);
  if (!queue) return std::move(queue).error();
  auto in = queue->find_input(draft.input_id, revision);
  if (!in) return std::move(in).error();
  auto current = stored_draft(**in);
  if (!current) return std::move(current).error();
  // An edit must carry the stored configuration unchanged. New configurations enter only through
  // confirm_queue_configuration, where the caller states them for all pending inputs at once.
  if (!(current->config == draft.config))
    return Error("QUEUE_CONFIG_CHANGED", "修改正文不能隐式确认配置变化");
  auto written = replace_input_draft(conn, draft.input_id, draft.to_text(), *stored_input_revision(revision));
  if (!written) return std::move(written).error();
  if (Status s = bump_queue_revision(conn, draft.session_id); !s) return std::move(s).error();
  return commit_with_snapshot(conn, *tx, draft.session_id);
}

// `revision` belongs to the input here as well.
Result<QueueSnapshot> cancel_queue_input(db::Connection& conn, std::string_view session_id,
                                         std::string_view input_id, std::uint64_t revision) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto queue = db::read_queue_snapshot(conn, session_id);
  if (!queue) return std::move(queue).error();
  // An input whose dispatch failed never reached the agent: the window keeps showing it until
  // the user lets it go, which is this cancel.
  const QueuedInput* stored = queue->input(input_id);
  const bool not_sent = stored && stored->status == InputDelivery::failed && stored->revision == revision;
  // Any other input must pass the same lookup as an edit does in update_queue_draft. A failed
  // input with a different revision also ends up here.
  if (!not_sent) {
    auto in = queue->find_input(input_id, revision);
    if (!in) return std::move(in).error();
  }
  auto written = cancel_queued_input(conn, input_id, *stored_input_revision(revision));
  if (!written) return std::move(written).error();
  if (Status s = bump_queue_revision(conn, session_id); !s) return std::move(s).error();
  return commit_with_snapshot(conn, *tx, session_id);
}

// Settles an input whose delivery is unknown once the user has looked at it. Until then
// set_queue_paused refuses to resume the queue.
Result<QueueSnapshot> review_queue_delivery(db::Connection& conn, std::string_view session_id,
                                            std::string_view input_id, std::uint64_t revision) {
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto queue = db::read_queue_snapshot(conn, session_id);
  if (!queue) return std::move(queue).error();
  const QueuedInput* in = queue->input(input_id);
  if (!in) return Error("QUEUE_INPUT_NOT_FOUND", "");
  if (in->revision != revision) return Error("QUEUE_INPUT_STALE", "");
  if (in->status != InputDelivery::delivery_unknown) return Error("QUEUE_REVIEW_NOT_REQUIRED", "");
  if (!in->run_id) return Error("QUEUE_RUN_MISSING", "");
  auto run = run_store::load_run_checkpoint(conn, *in->run_id);
  if (!run) return std::move(run).error();
  // The run that carried the input has to be closed first; before that its own recovery could
  // still decide what became of the input.
  if (run->phase != RunPhase::closed) return Error("QUEUE_RUN_RECOVERY_REQUIRED", "请先结束原执行的恢复核对");
  // Reviewing a second time answers with the queue unchanged and leaves the revision alone.
  if (!in->unsettled) return queue;
  auto written = mark_input_reviewed(conn, input_id, *stored_input_revision(revision));
  if (!written) return std::move(written).error();
  if (Status s = bump_queue_revision(conn, session_id); !s) return std::move(s).error();
  return commit_with_snapshot(conn, *tx, session_id);
}

// Turns the first pending input into a user message and a run, all in one transaction. `fresh` is
// the configuration captured just before the start, and `expected_revision` the queue revision the
// caller saw. An empty optional means that nothing is to start now; it is no error.
Result<std::optional<QueueClaim>> claim_queue_head(db::Connection& conn, std::string_view session_id,
                                                   const QueueConfig& fresh, std::uint64_t expected_revision) {
  using Claimed = std::optional<QueueClaim>;
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  if (Status s = ensure_session_active(conn, session_id); !s) return std::move(s).error();
  auto queue = db::read_open_queue(conn, session_id);
  if (!queue) return std::move(queue).error();
  if (queue->revision != expected_revision) return Error("QUEUE_STALE", "");
  // One input runs at a time: while an earlier one is unsettled the head waits, and the caller has
  // to try again later.
  if (queue->paused || delivery_under_way(*queue) || !any_pending(*queue)) return Claimed();
  auto blocked = session_has_blocking_work(conn, session_id);
  if (!blocked) return std::move(blocked).error();
  if (*blocked) return Claimed();

  // Takes the first pending input in the snapshot's order. The any_pending check above guarantees
  // that there is one, so `head` is set after the loop.
  const QueuedInput* head = nullptr;
  for (const QueuedInput& in : queue->inputs) {
    if (in.status == InputDelivery::pending) {
      head = &in;
      break;
    }
  }
  auto draft = stored_draft(*head);
  if (!draft) return std::move(draft).error();
  // The surroundings have changed since the input was queued. The queue is paused instead of
  // running the input under a configuration nobody confirmed.
  if (!draft->config.matches(fresh)) {
    if (Status s = pause_session_queue(conn, session_id, kPauseConfigurationChanged); !s)
      return std::move(s).error();
    // This early return needs its own commit, or the pause would be lost and the next attempt
    // would meet the same mismatch. The input itself stays pending.
    if (Status s = tx->commit(); !s) return std::move(s).error();
    return Claimed();
  }

  Message message = run_store::queue_draft_to_user_message(head->draft);
  auto checked = chat_dispatch::validate_input_blocks(message);
  if (!checked) return std::move(checked).error();
  if (Status s = db::insert_message(conn, message); !s) return std::move(s).error();

  run_store::RunAdmission admission;
  admission.session_id = std::string(session_id);
  // The message's id serves as the run's input id and as its user message id, which ties the two
  // records together.
  admission.input_id = message.id;
  admission.user_message_id = message.id;
  admission.endpoint_id = fresh.endpoint_id;
  admission.model_id = fresh.model_id;
  admission.auto_model = fresh.auto_model;
  admission.origin = run_store::RunOrigin::local_ui;
  run_store::AdmissionContext context;
  context.queue_bound = true;
  auto run = run_store::create_run_checkpoint(conn, admission, context);
  if (!run) return std::move(run).error();
  // An existing run for this input id is never taken over. Returning here leaves the message
  // inserted above uncommitted.
  if (!run->created) return Error("RUN_INPUT_CONFLICT", "输入身份已绑定其他内容或配置");

  // Binds the input to the run; acknowledge_queue_input later compares this run id with the lease.
  auto marked = mark_input_claimed(conn, head->input_id, run->run.run_id, *stored_input_revision(head->revision));
  if (!marked) return std::move(marked).error();
  const std::string input_id = head->input_id;
  if (Status s = bump_queue_revision(conn, session_id); !s) return std::move(s).error();
  // Read again because `head` still shows the input as it was before the claim, without its run or
  // new status.
  auto after = db::read_open_queue(conn, session_id);
  if (!after) return std::move(after).error();
  const QueuedInput* claimed = after->input(input_id);
  if (!claimed) return Error("QUEUE_INPUT_NOT_FOUND", "");
  QueueClaim out{std::move(message), *claimed, std::move(run->run)};
  // Message, run and claimed input become visible together or not at all, so no run can exist for
  // an input that still looks pending.
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return Claimed(std::move(out));
}

// Marks a claimed input as delivered on behalf of the run holding `lease`. The run is checked
// first, then the input. An empty optional means the queue does not know the input, which the
// caller may treat as nothing to publish.
Result<std::optional<QueueSnapshot>> acknowledge_queue_input(db::Connection& conn, const run_store::RunLease& lease,
                                                             std::string_view session_id, std::string_view input_id) {
  using Answer = std::optional<QueueSnapshot>;
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto run = run_store::load_run_checkpoint(conn, lease.run_id);
  if (!run) return std::move(run).error();
  if (run->session_id != session_id || run->origin != run_store::RunOrigin::local_ui)
    return Error("QUEUE_ACK_OWNER_MISMATCH", "");
  // Only the newest leg may acknowledge, and only from the instance that owns it. If a run has
  // gone from leg 1 to leg 2, a late acknowledgement with leg 1's lease is refused as stale.
  const bool current = !run->legs.empty() && run->run_id == lease.run_id && run->legs.back().leg_id == lease.leg_id &&
                       run->legs.back().instance_id == lease.instance_id;
  if (!current) return Error("RUN_STALE_INSTANCE", "执行实例或传输段已更换");
  // Tested apart from the other phases so that a run between two legs is reported as a handover
  // and not as closed.
  if (run->phase == RunPhase::awaiting_retry) return Error("RUN_HANDOFF", "当前执行正在交接");
  if (run->phase != RunPhase::running || run->recovery_pending) return Error("QUEUE_ACK_RUN_CLOSED", "");

  auto queue = db::read_queue_snapshot(conn, session_id);
  if (!queue) return std::move(queue).error();
  const QueuedInput* in = queue->input(input_id);
  if (!in) return Answer();
  // An input not yet claimed has no run id, which also counts as a mismatch.
  if (in->run_id != lease.run_id) return Error("QUEUE_ACK_OWNER_MISMATCH", "");
  // A repeated acknowledgement is answered with the current queue, without another write or
  // revision step.
  if (in->status == InputDelivery::delivered) return Answer(std::move(*queue));
  // Input and newest leg must both be recorded as dispatched; otherwise a delivery would be stored
  // for something not yet noted as sent.
  if (in->status != InputDelivery::dispatching || !in->dispatched || !run->legs.back().dispatched)
    return Error("QUEUE_ACK_NOT_DISPATCHED", "");
  auto written = mark_input_delivered(conn, input_id);
  if (!written) return std::move(written).error();
  if (Status s = bump_queue_revision(conn, session_id); !s) return std::move(s).error();
  auto after = commit_with_snapshot(conn, *tx, session_id);
  if (!after) return std::move(after).error();
  return Answer(std::move(*after));
}

Task<Result<bool>> acknowledge_and_publish(std::shared_ptr<Database> db, EventSink* events,
                                           std::shared_ptr<TraceStore> trace, std::string session_id,
                                           run_store::RunLease lease, std::string input_id) {
  auto ack = [lease = std::move(lease), session_id, input_id = std::move(input_id)](db::Connection& c) {
    return acknowledge_queue_input(c, lease, session_id, input_id);
  };
  auto settled = co_await db->run(std::move(ack));
  if (!settled) co_return std::move(settled).error();
  if (!*settled) co_return false;
  emit_queue_snapshot(events, trace.get(), **settled);
  co_return true;
}

// ---- listings --------------------------------------------------------------------------------

Result<std::vector<std::string>> list_dispatchable_sessions(db::Connection& conn) {
  return ids_of(conn, kDispatchableSql);
}

// Reads each session's queue one after the other and opens no transaction of its own. One
// unreadable queue fails the whole listing.
Result<std::vector<QueueSnapshot>> list_queue_snapshots(db::Connection& conn) {
  auto ids = ids_of(conn, kListedSessionsSql);
  if (!ids) return std::move(ids).error();
  std::vector<QueueSnapshot> out;
  for (const std::string& id : *ids) {
    auto q = db::read_queue_snapshot(conn, id);
    if (!q) return std::move(q).error();
    // The statement also finds sessions whose inputs are all settled; unless paused, these are
    // left out here.
    if (q->paused || q->has_unsettled()) out.push_back(std::move(*q));
  }
  return out;
}
}  // namespace corvane::services::session_queue
