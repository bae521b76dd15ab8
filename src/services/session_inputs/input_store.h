// services/session_inputs owns the `session_inputs` table and the queue state of a session as
// every run change sees it: this store, its one writer, and the publication of a queue snapshot
// to the window (queue_publish.h). The operations the user and the dispatcher start are the
// session queue's (services/session_queue/), built on it.
//
// The one writer of `session_inputs`, and the queue state every run change keeps in step: the
// guards a new run goes through, the pauses and revisions of a session's queue, the settlement
// of the inputs bound to a run when the run changes, and each row write the queue's and the
// steering store's operations are made of. It sits below the run store, which calls it inside
// every transition, and below the stores that own the operations (session_queue/queue_store.h,
// session_queue/steering_store.h); the names are the session queue's, whose inputs these are.
//
// Every function taking a db::Connection runs on the database thread inside the caller's
// transaction (none opens one), so that each operation keeps the extent its store gives it. A
// failed call leaves the rows as they were; database failures keep SQLite's English text.
//
// What it promises
// - Every row write raises the row's `revision` and sets `updated_at`; the callers raise the
//   session's `queue_revision` (bump_queue_revision) where their operation says so.
// - A pause raises `queue_revision` and never replaces a stored reason "configuration_changed".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/run_records/input_records.h"
#include "services/run_records/run_records.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::session_queue {

// Pause reasons the queue writes itself.
inline constexpr const char* kPauseUser = "user";
inline constexpr const char* kPauseConfigurationChanged = "configuration_changed";
inline constexpr const char* kPauseConfigurationUnavailable = "configuration_unavailable";
inline constexpr const char* kPauseSteeringUnconfirmed = "steering_delivery_unconfirmed";
inline constexpr const char* kPauseDeliveryUnknown = "delivery_unknown";

// ---- guards ----------------------------------------------------------------------------------

// "STEER_DELIVERY_REVIEW_REQUIRED: 请先核对交付不明的引导" while a steering input of the session
// has an unconfirmed delivery nobody has reviewed yet.
Status ensure_steering_reviewed(db::Connection& conn, std::string_view session_id);

// Whether the queue lets a new run of the session start. `queue_input_id` names the queue head
// being dispatched (none for a prompt typed directly); `queue_feature_on` is the session queue
// switch. Refusals, in this order:
//   "STEER_DELIVERY_REVIEW_REQUIRED: 请先核对交付不明的引导"
//   the errors of read_open_queue
//   queue off, direct prompt, an unsettled input whose delivery began:
//     "QUEUE_DELIVERY_REVIEW_REQUIRED: 请先核对已开始交付的输入"
//   "QUEUE_PAUSED: 请在桌面端核对并继续队列"
//   an unsettled input the run would overtake:
//     "QUEUE_PENDING: 会话已有待发输入，请加入队尾或先核对队列"
Status check_queue_admission(db::Connection& conn, std::string_view session_id,
                             std::optional<std::string_view> queue_input_id, bool queue_feature_on);

// Whether the session exists and is not archived; ensure_session_active refuses otherwise with
// "QUEUE_SESSION_UNAVAILABLE: 会话不存在或已归档".
Result<bool> is_session_active(db::Connection& conn, std::string_view session_id);
Status ensure_session_active(db::Connection& conn, std::string_view session_id);

// Whether an input identity is already taken by a message or a run (a queued and a steering
// input must both be new).
Result<bool> input_identity_used(db::Connection& conn, std::string_view input_id);

// A run not closed, a run blocked by an older-protocol question, or an open compaction
// maintenance of the session.
Result<bool> session_has_blocking_work(db::Connection& conn, std::string_view session_id);

// Whether a queue input (of any session and status) has this id.
Result<bool> is_queue_input(db::Connection& conn, std::string_view input_id);

// read_queue_snapshot as a database job.
Task<Result<QueueSnapshot>> load_queue_snapshot(std::shared_ptr<Database> db, std::string session_id);
// read_open_queue as a database job: what the dispatcher reads to find the head it claims.
Task<Result<QueueSnapshot>> load_open_queue(std::shared_ptr<Database> db, std::string session_id);

// ---- pauses and revisions --------------------------------------------------------------------

// Raises `queue_revision` by one. No session row: "QUEUE_SESSION_UNAVAILABLE".
Status bump_queue_revision(db::Connection& conn, std::string_view session_id);

// Pauses with `reason` (a stored "configuration_changed" stays) and raises `queue_revision`,
// even when the queue was paused already. No session row: "RUN_SESSION_UNAVAILABLE".
Status pause_session_queue(db::Connection& conn, std::string_view session_id, std::string_view reason);

// ---- the inputs bound to a run ---------------------------------------------------------------

// Keeps the inputs bound to a run in step with a change of that run, `before` as loaded and
// `after` as about to be saved (inside the save's transaction). Gateway runs have none. Steering
// inputs still pending or dispatching are settled when the run ends, gets a terminal event or
// enters recovery (sent: delivery_unknown, else cancelled) and the queue is paused
// ("steering_delivery_unconfirmed"). The queue input of the run follows its legs (`dispatched`)
// and its close (delivered stays, else delivery_unknown when sent, failed when not); the queue
// is paused on a close or an abnormal ending with the terminal reason's text (or
// "delivery_unknown").
//   "QUEUE_INPUT_STALE" when the input row moved on, "RUN_SESSION_UNAVAILABLE", the errors of
//   read_open_queue and bump_queue_revision.
Status sync_run_inputs(db::Connection& conn, const run_store::RunCheckpoint& before,
                       const run_store::RunCheckpoint& after);

// ---- the row writes --------------------------------------------------------------------------
// Each answers the number of rows it changed (0 when its condition no longer matched: the
// caller decides what that means). `revision` is the row revision as stored (signed).

// A revision as the window or a record holds it (unsigned), as SQLite stores it; none when it
// is beyond what the column holds, so that it never matches a row.
std::optional<std::int64_t> stored_input_revision(std::uint64_t revision);

// A new pending queue input at the end of all inputs.
Result<std::int64_t> insert_queued_input(db::Connection& conn, std::string_view input_id,
                                         std::string_view session_id, std::string_view draft_text);
// A new pending steering input of `run_id`.
Result<std::int64_t> insert_steering_input(db::Connection& conn, std::string_view input_id,
                                           std::string_view session_id, std::string_view run_id,
                                           std::string_view draft_text);
// The draft text replaced, only at `revision`; without one, whatever the row's revision.
Result<std::int64_t> replace_input_draft(db::Connection& conn, std::string_view input_id,
                                         std::string_view draft_text, std::int64_t revision);
Result<std::int64_t> replace_input_draft(db::Connection& conn, std::string_view input_id,
                                         std::string_view draft_text);
// The queue input cancelled, at `revision`.
Result<std::int64_t> cancel_queued_input(db::Connection& conn, std::string_view input_id,
                                         std::int64_t revision);
// The input reviewed, only at `revision`; without one, whatever the row's revision.
Result<std::int64_t> mark_input_reviewed(db::Connection& conn, std::string_view input_id,
                                         std::int64_t revision);
Result<std::int64_t> mark_input_reviewed(db::Connection& conn, std::string_view input_id);
// The queue head dispatching with its new run, at `revision`.
Result<std::int64_t> mark_input_claimed(db::Connection& conn, std::string_view input_id,
                                        std::string_view run_id, std::int64_t revision);
// The agent took the input (queued or steering).
Result<std::int64_t> mark_input_delivered(db::Connection& conn, std::string_view input_id);
// A steering input handed to the agent: dispatching, dispatched.
Result<std::int64_t> mark_steering_dispatching(db::Connection& conn, std::string_view input_id);
// A pending queue input taken over as a steering input of `run_id`, behind every other input.
Result<std::int64_t> convert_to_steering(db::Connection& conn, std::string_view input_id,
                                         std::string_view run_id);
// A pending, undispatched steering input of `run_id` withdrawn by the user (counted as
// reviewed), at `revision`.
Result<std::int64_t> cancel_pending_steering(db::Connection& conn, std::string_view input_id,
                                             std::string_view run_id, std::int64_t revision);
// A pending, undispatched steering input of `run_id` whose hand-over failed (not reviewed).
Result<std::int64_t> cancel_unsent_steering(db::Connection& conn, std::string_view input_id,
                                            std::string_view run_id);
// A dispatching steering input back at the head of its session's queue, pending, undispatched.
Result<std::int64_t> return_steering_input_to_queue(db::Connection& conn, std::string_view input_id);

}  // namespace corvane::services::session_queue
