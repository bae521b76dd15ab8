// The stored session inputs (queued and steering) and the queue snapshot of a session, read
// from the database, with the one rule of when an input is settled.
//
// Queue and steering inputs live in `session_inputs`; the queue state of a session (paused,
// pause reason, queue revision) lives in the queue columns of `sessions`. Everything that asks
// whether a queue still holds work reads it here: the run store's admission guard and the hooks
// that keep inputs in step with their runs, the restart pause, and the archive that refuses
// while a queue is not empty. What the run store does with the inputs (binding, pausing,
// following a run) stays in services/run_store/run_inputs.h.
//
// What it promises
// - Inputs come back in queue order (ascending `sequence`), each read strictly: a row that
//   cannot be read fails the whole read, never a silent skip, because a caller that skipped it
//   could take a queue holding an undelivered input for an empty one.
// - An input is unsettled while it still holds the queue up: pending or dispatching; delivered
//   while its run is not closed; delivery_unknown until reviewed. failed and cancelled are
//   settled. input_unsettled is the only place this rule is written.
//
// Thread safety: the functions taking a db::Connection run on the database thread inside the
// caller's transaction (none opens one).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::services {

// The delivery state of one input; the same text is stored in `session_inputs.status`.
enum class InputDelivery { pending, dispatching, delivered, delivery_unknown, failed, cancelled };
std::string_view to_text(InputDelivery v);
// Unknown text: "unknown variant `x`, expected one of `pending`, ...".
Result<InputDelivery> input_delivery_from_text(std::string_view text);

// Whether an input in `status` still holds its queue up. `run_closed` matters only for a
// delivered input (its run has closed), `reviewed` only for delivery_unknown.
bool input_unsettled(InputDelivery status, bool run_closed, bool reviewed);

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

  // Whether any input still holds the queue up.
  bool has_unsettled() const;
  // {sessionId, revision, paused, pauseReason, inputs}: the payload of chat://queue.
  nlohmann::ordered_json serialize() const;
};

namespace db {

class Connection;

// The inputs of a session with `purpose` ("queue" or "steering"), in queue order.
//   a column of the wrong type: the database's column error; an unknown status: the variant
//   error of input_delivery_from_text; unreadable draft: "QUEUE_INPUT_INVALID"; a draft naming
//   another input or session: "QUEUE_INPUT_IDENTITY_MISMATCH"; a delivered input without a run
//   (or whose run row is gone): "QUEUE_RUN_MISSING".
Result<std::vector<QueuedInput>> list_session_inputs(Connection& conn, std::string_view session_id,
                                                     std::string_view purpose);

// The session's queue. No session row: "QUEUE_SESSION_UNAVAILABLE"; else the errors of
// list_session_inputs.
Result<QueueSnapshot> read_queue_snapshot(Connection& conn, std::string_view session_id);

}  // namespace db
}  // namespace corvane::services
