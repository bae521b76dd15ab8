// The session inputs (queued and steering) as the run store sees them, and the queue guards
// and pauses that run changes rely on.
//
// Queue and steering inputs live in `session_inputs`; the queue state of a session (paused,
// pause reason, queue revision) lives in the queue columns of `sessions`. The database reads
// them (services/db/queue_store.h: QueueSnapshot and the one rule of an unsettled input); this
// module lists the steering inputs of a run, guards the admission of a new run against the
// queue (check_queue_admission), pauses a queue (pause_session_queue), and keeps the inputs
// bound to a run in step with every change of that run (sync_run_inputs, called by every run
// transition through the default hooks, run_neighbour_hooks in run_store.h).
//
// What it promises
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
#include "services/db/queue_store.h"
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

// The stored shape of the inputs and of a queue, and the one rule of an unsettled input, are
// the database's (services/db/queue_store.h); the run store names them as its own.
using services::input_delivery_from_text;
using services::input_unsettled;
using services::InputDelivery;
using services::QueuedInput;
using services::QueueSnapshot;
using services::to_text;
using services::db::list_session_inputs;
using services::db::read_queue_snapshot;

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
                             bool queue_feature_on);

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
// The same, and with `close_unsent` the run is also closed as not sent (its legacy parent and
// bound inputs settled, as settle_run_inputs does) when it is still open, no leg of it went to
// the agent and nothing else holds it (close_unsent's own refusals: then it stays open). In the
// same transaction; answers whether the run was closed.
Result<bool> pause_queue_after_stop(db::Connection& conn, std::string_view session_id,
                                    std::string_view run_id, bool close_unsent);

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
