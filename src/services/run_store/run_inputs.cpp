#include "services/run_store/run_inputs.h"

#include <utility>

#include "core/json_write.h"
#include "core/time_util.h"
#include "services/db/database.h"
#include "services/db/sqlite.h"
#include "services/diagnostics/operation_records.h"
#include "services/run_store/admission.h"
#include "services/run_store/run_queries.h"
#include "services/run_store/run_store.h"

namespace corvane::services::run_store {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kSteeringReviewSql =
    "SELECT EXISTS(SELECT 1 FROM session_inputs WHERE session_id=?1 AND purpose='steering' AND "
    "status='delivery_unknown' AND reviewed=0)";
constexpr std::string_view kPauseSql =
    "UPDATE sessions SET queue_paused=1,queue_pause_reason=CASE WHEN "
    "queue_pause_reason='configuration_changed' THEN queue_pause_reason ELSE ?1 END,"
    "queue_revision=queue_revision+1 WHERE id=?2";
constexpr std::string_view kBumpSql =
    "UPDATE sessions SET queue_revision=queue_revision+1 WHERE id=?1";
constexpr std::string_view kSettleSteeringSql =
    "UPDATE session_inputs SET status=CASE WHEN dispatched=1 THEN 'delivery_unknown' ELSE "
    "'cancelled' END,\n"
    "revision=revision+1,updated_at=datetime('now') WHERE run_id=?1 AND purpose='steering' AND "
    "status IN ('pending','dispatching')";
constexpr std::string_view kWriteQueueInputSql =
    "UPDATE session_inputs SET status=?1,dispatched=?2,revision=revision+1,"
    "updated_at=datetime('now') WHERE input_id=?3 AND revision=?4";

// Settles the steering inputs of a run that ends, gets a terminal event or enters recovery.
Status sync_steering(db::Connection& conn, const RunCheckpoint& before,
                     const RunCheckpoint& after) {
  const bool ending = after.terminal || after.phase == RunPhase::closed || after.recovery_pending;
  const bool moved = after.terminal != before.terminal || after.phase != before.phase ||
                     after.recovery_pending != before.recovery_pending;
  if (!ending || !moved) return {};
  auto changed = conn.execute(kSettleSteeringSql, {after.run_id});
  if (!changed) return std::move(changed).error();
  if (*changed == 0) return {};
  return pause_session_queue(conn, after.session_id, kPauseSteeringUnconfirmed);
}

Status write_queue_input(db::Connection& conn, const QueuedInput& q, InputDelivery status,
                         bool sent) {
  if (static_cast<std::size_t>(status) > static_cast<std::size_t>(InputDelivery::cancelled)) {
    return Error("QUEUE_STATUS_INVALID", "");
  }
  if (q.revision > kMaxStoredRevision) {
    return Error("QUEUE_INPUT_STALE", "");
  }
  auto changed = conn.execute(kWriteQueueInputSql, {to_text(status), sent, q.input_id,
                                                    static_cast<std::int64_t>(q.revision)});
  if (!changed) return std::move(changed).error();
  if (*changed != 1) return Error("QUEUE_INPUT_STALE", "");
  return {};
}

// The queue input of a run follows its legs and its close; an abnormal or unconfirmed ending
// pauses the queue so that the next input waits for the user.
Status sync_queue_input(db::Connection& conn, const RunCheckpoint& before,
                        const RunCheckpoint& after) {
  const bool closed = before.phase != RunPhase::closed && after.phase == RunPhase::closed;
  const bool abnormal =
      !before.terminal && after.terminal && after.terminal->reason != RunTerminalReason::completed;
  const bool run_sent = after.any_leg_dispatched();
  const bool sending_changed = before.any_leg_dispatched() != run_sent;
  if (!closed && !abnormal && !sending_changed) return {};

  auto snapshot = read_queue_snapshot(conn, after.session_id);
  if (!snapshot) return std::move(snapshot).error();
  const QueuedInput* bound = nullptr;
  for (const QueuedInput& in : snapshot->inputs) {
    if (in.run_id == after.run_id) {
      bound = &in;
      break;
    }
  }

  // The reason of a pause decided below; none when the ending needs no pause.
  auto pause_reason = [&]() -> std::optional<std::string> {
    if (!after.terminal) return std::string(kPauseDeliveryUnknown);
    if (after.terminal->reason == RunTerminalReason::completed) {
      if (!bound || bound->status == InputDelivery::delivered) return std::nullopt;
      return std::string(kPauseDeliveryUnknown);
    }
    return std::string(to_text(after.terminal->reason));
  };
  auto pause = [&]() -> Status {
    std::optional<std::string> reason = pause_reason();
    if (!reason) return {};
    return pause_session_queue(conn, after.session_id, *reason);
  };

  if (!bound) {
    if (!abnormal || !snapshot->has_unsettled()) return {};
    return pause();
  }

  const bool sent = run_sent || bound->dispatched;
  if (closed) {
    const InputDelivery target = sent ? InputDelivery::delivery_unknown : InputDelivery::failed;
    const InputDelivery next =
        bound->status == InputDelivery::delivered ? InputDelivery::delivered : target;
    const bool write = bound->dispatched != sent ||
                       (bound->status != InputDelivery::delivered && bound->status != target);
    if (write) {
      if (Status s = write_queue_input(conn, *bound, next, sent); !s) return s;
      if (Status s = bump_queue_revision(conn, after.session_id); !s) return s;
      return abnormal ? pause() : Status{};
    }
    if (Status s = bump_queue_revision(conn, after.session_id); !s) return s;
    return pause();
  }
  if (bound->dispatched != sent) {
    if (Status s = write_queue_input(conn, *bound, bound->status, sent); !s) return s;
    if (Status s = bump_queue_revision(conn, after.session_id); !s) return s;
  }
  return abnormal ? pause() : Status{};
}

}  // namespace

ordered_json SteeringView::serialize() const {
  ordered_json out = ordered_json::object();
  out["run"] = run.serialize();
  ordered_json list = ordered_json::array();
  for (const QueuedInput& in : inputs) list.push_back(in.serialize());
  out["inputs"] = std::move(list);
  return out;
}

Status ensure_steering_reviewed(db::Connection& conn, std::string_view session_id) {
  auto waiting = conn.query_i64(kSteeringReviewSql, {session_id});
  if (!waiting) return std::move(waiting).error();
  if (*waiting != 0) return Error("STEER_DELIVERY_REVIEW_REQUIRED", "请先核对交付不明的引导");
  return {};
}

Status check_queue_admission(db::Connection& conn, std::string_view session_id,
                             std::optional<std::string_view> queue_input_id,
                             bool queue_feature_on) {
  if (Status s = ensure_steering_reviewed(conn, session_id); !s) return s;
  auto snapshot = read_queue_snapshot(conn, session_id);
  if (!snapshot) return std::move(snapshot).error();

  if (!queue_input_id && !queue_feature_on) {
    for (const QueuedInput& in : snapshot->inputs) {
      const bool delivery_began =
          in.status != InputDelivery::pending || in.dispatched || in.run_id.has_value();
      if (in.unsettled && delivery_began) {
        return Error("QUEUE_DELIVERY_REVIEW_REQUIRED", "请先核对已开始交付的输入");
      }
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
  if (!queue_input_id) {
    if (head) return pending;
    return {};
  }
  if (!head || head->input_id != *queue_input_id || !all_pending) return pending;
  return {};
}

Status pause_session_queue(db::Connection& conn, std::string_view session_id,
                           std::string_view reason) {
  auto changed = conn.execute(kPauseSql, {reason, session_id});
  if (!changed) return std::move(changed).error();
  if (*changed == 0) return Error("RUN_SESSION_UNAVAILABLE", "");
  return {};
}

Status pause_queue_after_stop(db::Connection& conn, std::string_view session_id,
                              std::string_view run_id) {
  auto paused = pause_queue_after_stop(conn, session_id, run_id, false);
  if (!paused) return std::move(paused).error();
  return {};
}

Result<bool> pause_queue_after_stop(db::Connection& conn, std::string_view session_id,
                                    std::string_view run_id, bool close_unsent) {
  auto tx = db::Transaction::begin(conn, db::TxKind::deferred);
  if (!tx) return std::move(tx).error();
  auto run = load_run_checkpoint(conn, run_id);
  if (!run) return std::move(run).error();
  if (run->session_id != session_id) return Error("STEER_OWNER_MISMATCH", "");
  auto newer = has_newer_run(conn, session_id, run_id);
  if (!newer) return std::move(newer).error();
  if (*newer) return Error("RUN_RECOVERY_STALE", "会话已有后续回合，不能由旧操作暂停");
  bool closed = false;
  if (close_unsent && run->phase != RunPhase::closed && !run->any_leg_dispatched()) {
    // The close's own checks decide whether anything else holds the run (a bound instance, a
    // pending answer, output): those leave it open for the agent's end of the turn. It closes
    // before the pause, so that the queue's reason is the user's stop, not the close's.
    auto unsent = settle_run_inputs(conn, run_id, run->revision);
    if (unsent) {
      closed = true;
    } else if (!unsent.error().is("RUN_STALE") && !unsent.error().is("RUN_PENDING_RESPONSE")) {
      return std::move(unsent).error();
    }
  }
  if (Status s = pause_session_queue(conn, session_id, "user"); !s) return std::move(s).error();
  auto settled = conn.execute(kSettleSteeringSql, {run_id});
  if (!settled) return std::move(settled).error();
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return closed;
}

Status bump_queue_revision(db::Connection& conn, std::string_view session_id) {
  auto changed = conn.execute(kBumpSql, {session_id});
  if (!changed) return std::move(changed).error();
  if (*changed != 1) return Error("QUEUE_SESSION_UNAVAILABLE", "");
  return {};
}

Status sync_run_inputs(db::Connection& conn, const RunCheckpoint& before,
                       const RunCheckpoint& after) {
  if (after.origin == RunOrigin::gateway) return {};
  if (Status s = sync_steering(conn, before, after); !s) return s;
  return sync_queue_input(conn, before, after);
}

Result<SteeringView> run_steering_inputs(db::Connection& conn, const RunCheckpoint& run) {
  auto inputs = list_session_inputs(conn, run.session_id, "steering");
  if (!inputs) return std::move(inputs).error();
  SteeringView view;
  view.run = run;
  for (QueuedInput& in : *inputs) {
    if (in.run_id == run.run_id) view.inputs.push_back(std::move(in));
  }
  return view;
}

Task<void> publish_queue_state(EventSink& events, std::shared_ptr<Database> db,
                               std::string session_id) {
  auto job = [session_id](db::Connection& conn) -> Result<QueueSnapshot> {
    return read_queue_snapshot(conn, session_id);
  };
  auto snapshot = co_await db->run(std::move(job));
  if (snapshot) {
    events.emit(kQueueEventName, to_sorted_json(snapshot->serialize()));
    co_return;
  }
  const std::string text = snapshot.error().text();
  record_operation_error({}, "queue", "read_snapshot", text,
                         nlohmann::json{{"sessionId", session_id}});
  events.emit(kQueueErrorEventName, nlohmann::json{{"error", text}, {"sessionId", session_id}});
}

Message queue_draft_to_user_message(const nlohmann::ordered_json& draft) {
  auto text = [&draft](const char* name) {
    auto it = draft.find(name);
    return it != draft.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Message m;
  m.id = text("inputId");
  m.session_id = text("sessionId");
  m.role = "user";
  m.content = text("content");
  if (auto b = draft.find("blocks"); b != draft.end() && !b->is_null()) m.blocks = nlohmann::json(*b);
  m.created_at = format_rfc3339(std::chrono::system_clock::now());
  return m;
}

}  // namespace corvane::services::run_store
