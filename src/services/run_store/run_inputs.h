// The session inputs (queued and steering) as the run store sees them, and the queue guards
// and pauses that run changes rely on.
//
// Queue and steering inputs live in `session_inputs`; the queue state of a session (paused,
// pause reason, queue revision) lives in the queue columns of `sessions`. This module reads
// them (QueueSnapshot, the steering inputs of a run), guards the admission of a new run
// against them (check_queue_admission), pauses a queue (pause_session_queue), and keeps the
// inputs bound to a run in step with every change of that run (sync_run_inputs, called by
// every run transition through the default hooks, run_neighbour_hooks in run_store.h).
//
// What it promises
// - Inputs come back in queue order (ascending `sequence`). An input is unsettled while it
//   still holds the queue up: pending or dispatching; delivered while its run is not closed;
//   delivery_unknown until reviewed. failed and cancelled are settled.
// - A pause never replaces the reason "configuration_changed"; every pause and every change of
//   a queue input raises `queue_revision`.
// - Refusals are the queue's own texts ("QUEUE_PAUSED: 请在桌面端核对并继续队列", ...); codes
//   that carry no explanation are bare ("QUEUE_SESSION_UNAVAILABLE", "QUEUE_INPUT_STALE",
//   "RUN_SESSION_UNAVAILABLE", ...). Database failures keep SQLite's English text.
//
// Thread safety: the functions taking a db::Connection run on the database thread inside the
// caller's transaction (none opens one); publish_queue_state may be awaited from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/event_sink.h"
#include "core/task.h"
#include "services/db/session_records.h"
#include "services/run_store/run_records.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::run_store {

inline constexpr const char* kQueueEventName = "chat://queue";
inline constexpr const char* kQueueErrorEventName = "chat://queue-error";

// Pause reasons written by the run store's neighbours.
inline constexpr const char* kPauseConfigurationChanged = "configuration_changed";
inline constexpr const char* kPauseSteeringUnconfirmed = "steering_delivery_unconfirmed";
inline constexpr const char* kPauseDeliveryUnknown = "delivery_unknown";

// The delivery state of one input; the same text is stored in `session_inputs.status`.
enum class InputDelivery { pending, dispatching, delivered, delivery_unknown, failed, cancelled };
std::string_view to_text(InputDelivery v);
// Unknown text: "unknown variant `x`, expected one of `pending`, ...".
Result<InputDelivery> input_delivery_from_text(std::string_view text);

// One stored input as the window sees it. `draft` is the stored draft object, parsed strictly
// and kept in its stored member order.
struct QueuedInput {
  std::uint64_t sequence = 0;
  std::uint64_t revision = 0;
  InputDelivery status = InputDelivery::pending;
  std::optional<std::string> run_id;
  bool dispatched = false;
  nlohmann::ordered_json draft;
  std::string created_at;
  bool unsettled = false;
  bool reviewed = false;
  std::string input_id;  // the row's `input_id` (equal to the draft's `inputId`)

  // {sequence, revision, status, runId, dispatched, draft, createdAt, unsettled, reviewed}
  nlohmann::ordered_json serialize() const;
};

// The queue state of one session (queue inputs only; steering inputs are never part of it).
struct QueueSnapshot {
  std::string session_id;
  std::uint64_t revision = 0;
  bool paused = false;
  std::optional<std::string> pause_reason;
  std::vector<QueuedInput> inputs;

  // {sessionId, revision, paused, pauseReason, inputs}: the payload of chat://queue.
  nlohmann::ordered_json serialize() const;
};

// A run with the steering inputs bound to it.
struct SteeringView {
  RunCheckpoint run;
  std::vector<QueuedInput> inputs;

  // {"run": RunCheckpoint, "inputs": [...]}: the payload of chat://steering.
  nlohmann::ordered_json serialize() const;
};

// The user message a stored input becomes when its run starts: id the draft's inputId, its
// session, role "user", the draft's text and blocks (none when it has none), created now (UTC,
// RFC 3339); no tokens, model, duration, timing or usage. Drafts are read strictly when they
// are loaded, so this never fails.
Message queue_draft_to_user_message(const nlohmann::ordered_json& draft);

// The inputs of a session with `purpose` ("queue" or "steering"), in queue order.
//   unreadable draft: "QUEUE_INPUT_INVALID"; a draft naming another input or session:
//   "QUEUE_INPUT_IDENTITY_MISMATCH"; a delivered input without a run (or whose run row is
//   gone): "QUEUE_RUN_MISSING".
Result<std::vector<QueuedInput>> list_session_inputs(db::Connection& conn,
                                                     std::string_view session_id,
                                                     std::string_view purpose);

// The session's queue. No session row: "QUEUE_SESSION_UNAVAILABLE".
Result<QueueSnapshot> read_queue_snapshot(db::Connection& conn, std::string_view session_id);

// "STEER_DELIVERY_REVIEW_REQUIRED: 请先核对交付不明的引导" while a steering input of the session
// has an unconfirmed delivery nobody has reviewed yet.
Status ensure_steering_reviewed(db::Connection& conn, std::string_view session_id);

// Whether the queue lets a new run of the session start. `queue_input_id` names the queue head
// being dispatched (none for a prompt typed directly); `queue_feature_on` is the session queue
// switch (the application passes its feature flag). Refusals, in this order:
//   "STEER_DELIVERY_REVIEW_REQUIRED: 请先核对交付不明的引导"
//   the errors of read_queue_snapshot
//   queue off, direct prompt, an unsettled input whose delivery began:
//     "QUEUE_DELIVERY_REVIEW_REQUIRED: 请先核对已开始交付的输入"
//   "QUEUE_PAUSED: 请在桌面端核对并继续队列"
//   an unsettled input the run would overtake:
//     "QUEUE_PENDING: 会话已有待发输入，请加入队尾或先核对队列"
Status check_queue_admission(db::Connection& conn, std::string_view session_id,
                             std::optional<std::string_view> queue_input_id,
                             bool queue_feature_on = true);

// Pauses the session's queue with `reason` (a current "configuration_changed" stays) and raises
// `queue_revision`, even when it was already paused. No session row: "RUN_SESSION_UNAVAILABLE".
Status pause_session_queue(db::Connection& conn, std::string_view session_id,
                           std::string_view reason);

// What a user stop of `run_id` leaves behind, in one transaction (a savepoint inside the
// caller's): the session queue paused with reason "user" (as pause_session_queue) and the run's
// steering inputs still pending or dispatching settled (sent: delivery_unknown, else cancelled).
//   the load errors of the run; "STEER_OWNER_MISMATCH" for a run of another session;
//   "RUN_RECOVERY_STALE: 会话已有后续回合，不能由旧操作暂停" once the session has a later run (the
//   stop would pause a queue the user has moved on with); "RUN_SESSION_UNAVAILABLE".
Status pause_queue_after_stop(db::Connection& conn, std::string_view session_id,
                              std::string_view run_id);

// Raises `queue_revision` by one. No session row: "QUEUE_SESSION_UNAVAILABLE".
Status bump_queue_revision(db::Connection& conn, std::string_view session_id);

// Keeps the inputs bound to a run in step with a change of that run, `before` as loaded and
// `after` as about to be saved. Gateway runs have none. Steering inputs still pending or
// dispatching are settled when the run ends, gets a terminal event or enters recovery (sent:
// delivery_unknown, else cancelled) and the queue is paused ("steering_delivery_unconfirmed").
// The queue input of the run follows its legs (`dispatched`) and its close (delivered stays,
// else delivery_unknown when sent, failed when not); the queue is paused on a close or an
// abnormal ending with the terminal reason's text (or "delivery_unknown").
//   "QUEUE_INPUT_STALE" when the input row moved on, "RUN_SESSION_UNAVAILABLE", the errors of
//   read_queue_snapshot and bump_queue_revision.
Status sync_run_inputs(db::Connection& conn, const RunCheckpoint& before,
                       const RunCheckpoint& after);

// The run with the steering inputs of its session that are bound to it.
Result<SteeringView> run_steering_inputs(db::Connection& conn, const RunCheckpoint& run);

// Reads the session's queue and emits it on chat://queue. A failed read is recorded as an
// operation error (source "queue", phase "read_snapshot") and emitted on chat://queue-error as
// {"error": text, "sessionId": id}. Never fails; `events` must outlive the call.
Task<void> publish_queue_state(EventSink& events, std::shared_ptr<Database> db,
                               std::string session_id);

}  // namespace corvane::services::run_store
