#include "services/run_store/run_inputs.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/time_util.h"
#include "services/db/database.h"
#include "services/db/sqlite.h"
#include "services/diagnostics/operation_records.h"
#include "services/run_store/run_queries.h"
#include "services/run_store/run_store.h"

namespace corvane::services::run_store {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> kDeliveryNames{
    "pending", "dispatching", "delivered", "delivery_unknown", "failed", "cancelled"};

// The phase of the input's run comes along: whether a delivered input still holds the queue up
// depends only on whether its run closed.
constexpr std::string_view kListInputsSql =
    "SELECT i.sequence,i.revision,i.status,i.run_id,i.dispatched,i.draft_json,i.created_at,"
    "i.input_id,i.reviewed,r.phase FROM session_inputs AS i "
    "LEFT JOIN session_run_checkpoints AS r ON r.run_id=i.run_id "
    "WHERE i.session_id=?1 AND i.purpose=?2 ORDER BY i.sequence";
constexpr std::string_view kQueueStateSql =
    "SELECT queue_paused,queue_pause_reason,queue_revision FROM sessions WHERE id=?1";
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

// A row as stored, before it is interpreted.
struct InputRow {
  std::int64_t sequence = 0;
  std::int64_t revision = 0;
  std::string status;
  std::optional<std::string> run_id;
  bool dispatched = false;
  std::string draft_json;
  std::string created_at;
  std::string input_id;
  bool reviewed = false;
  std::optional<std::string> run_phase;  // none when the input has no run row
};

Error input_invalid() { return Error("QUEUE_INPUT_INVALID", ""); }

// The members every stored draft has; the rest belongs to the queue's own reader.
bool draft_well_formed(const ordered_json& d) {
  if (!d.is_object()) return false;
  for (const char* key : {"inputId", "sessionId", "content"}) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return false;
  }
  auto config = d.find("config");
  return config != d.end() && config->is_object();
}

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
  if (static_cast<std::size_t>(status) >= kDeliveryNames.size()) {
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
    if (!abnormal) return {};
    for (const QueuedInput& in : snapshot->inputs) {
      if (in.unsettled) return pause();
    }
    return {};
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

std::string_view to_text(InputDelivery v) { return kDeliveryNames[static_cast<std::size_t>(v)]; }

Result<InputDelivery> input_delivery_from_text(std::string_view text) {
  auto index = read_variant(nlohmann::json(std::string(text)),
                            std::span<const std::string_view>(kDeliveryNames));
  if (!index) return std::move(index).error();
  return static_cast<InputDelivery>(*index);
}

ordered_json QueuedInput::serialize() const {
  ordered_json out = ordered_json::object();
  out["sequence"] = sequence;
  out["revision"] = revision;
  out["status"] = to_text(status);
  out["runId"] = run_id ? ordered_json(*run_id) : ordered_json(nullptr);
  out["dispatched"] = dispatched;
  out["draft"] = draft;
  out["createdAt"] = created_at;
  out["unsettled"] = unsettled;
  out["reviewed"] = reviewed;
  return out;
}

ordered_json QueueSnapshot::serialize() const {
  ordered_json out = ordered_json::object();
  out["sessionId"] = session_id;
  out["revision"] = revision;
  out["paused"] = paused;
  out["pauseReason"] = pause_reason ? ordered_json(*pause_reason) : ordered_json(nullptr);
  ordered_json list = ordered_json::array();
  for (const QueuedInput& in : inputs) list.push_back(in.serialize());
  out["inputs"] = std::move(list);
  return out;
}

ordered_json SteeringView::serialize() const {
  ordered_json out = ordered_json::object();
  out["run"] = run.serialize();
  ordered_json list = ordered_json::array();
  for (const QueuedInput& in : inputs) list.push_back(in.serialize());
  out["inputs"] = std::move(list);
  return out;
}

Result<std::vector<QueuedInput>> list_session_inputs(db::Connection& conn,
                                                     std::string_view session_id,
                                                     std::string_view purpose) {
  std::vector<InputRow> rows;
  Status read = conn.for_each(kListInputsSql, {session_id, purpose}, [&](const db::Row& row) {
    db::RowReader r(row);
    InputRow in;
    in.sequence = r.i64(0);
    in.revision = r.i64(1);
    in.status = r.text(2);
    in.run_id = r.opt_text(3);
    in.dispatched = r.flag(4);
    in.draft_json = r.text(5);
    in.created_at = r.text(6);
    in.input_id = r.text(7);
    in.reviewed = r.flag(8);
    in.run_phase = r.opt_text(9);
    auto mapped = r.finish(std::move(in));
    if (!mapped) return Status(std::move(mapped).error());
    rows.push_back(std::move(*mapped));
    return Status{};
  });
  if (!read) return std::move(read).error();

  std::vector<QueuedInput> out;
  out.reserve(rows.size());
  for (InputRow& row : rows) {
    auto draft = parse_ordered_json_strict(row.draft_json);
    if (!draft || !draft_well_formed(*draft) || row.sequence < 0 || row.revision < 0) {
      return input_invalid();
    }
    if ((*draft)["inputId"].get_ref<const std::string&>() != row.input_id ||
        (*draft)["sessionId"].get_ref<const std::string&>() != session_id) {
      return Error("QUEUE_INPUT_IDENTITY_MISMATCH", "");
    }
    auto status = input_delivery_from_text(row.status);
    if (!status) return std::move(status).error();

    QueuedInput in;
    in.sequence = static_cast<std::uint64_t>(row.sequence);
    in.revision = static_cast<std::uint64_t>(row.revision);
    in.status = *status;
    in.run_id = std::move(row.run_id);
    in.dispatched = row.dispatched;
    in.draft = std::move(*draft);
    in.created_at = std::move(row.created_at);
    in.reviewed = row.reviewed;
    in.input_id = std::move(row.input_id);
    switch (in.status) {
      case InputDelivery::pending:
      case InputDelivery::dispatching:
        in.unsettled = true;
        break;
      case InputDelivery::delivered: {
        if (!in.run_id || !row.run_phase) return Error("QUEUE_RUN_MISSING", "");
        in.unsettled = *row.run_phase != to_text(RunPhase::closed);
        break;
      }
      case InputDelivery::delivery_unknown:
        in.unsettled = !in.reviewed;
        break;
      case InputDelivery::failed:
      case InputDelivery::cancelled:
        in.unsettled = false;
        break;
    }
    out.push_back(std::move(in));
  }
  return out;
}

Result<QueueSnapshot> read_queue_snapshot(db::Connection& conn, std::string_view session_id) {
  struct State {
    bool paused = false;
    std::optional<std::string> reason;
    std::int64_t revision = 0;
  };
  auto state = conn.query_row<State>(kQueueStateSql, {session_id}, [](const db::Row& row) {
    db::RowReader r(row);
    State s;
    s.paused = r.flag(0);
    s.reason = r.opt_text(1);
    s.revision = r.i64(2);
    return r.finish(std::move(s));
  });
  if (!state) return std::move(state).error();
  if (!state->has_value()) return Error("QUEUE_SESSION_UNAVAILABLE", "");

  auto inputs = list_session_inputs(conn, session_id, "queue");
  if (!inputs) return std::move(inputs).error();
  QueueSnapshot out;
  out.session_id = std::string(session_id);
  out.revision = static_cast<std::uint64_t>(std::max<std::int64_t>((*state)->revision, 0));
  out.paused = (*state)->paused;
  out.pause_reason = std::move((*state)->reason);
  out.inputs = std::move(*inputs);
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
  auto tx = db::Transaction::begin(conn, db::TxKind::deferred);
  if (!tx) return std::move(tx).error();
  auto run = load_run_checkpoint(conn, run_id);
  if (!run) return std::move(run).error();
  if (run->session_id != session_id) return Error("STEER_OWNER_MISMATCH", "");
  auto newer = has_newer_run(conn, session_id, run_id);
  if (!newer) return std::move(newer).error();
  if (*newer) return Error("RUN_RECOVERY_STALE", "会话已有后续回合，不能由旧操作暂停");
  if (Status s = pause_session_queue(conn, session_id, "user"); !s) return s;
  auto settled = conn.execute(kSettleSteeringSql, {run_id});
  if (!settled) return std::move(settled).error();
  return tx->commit();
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
