// The records of a session's inputs: the stored inputs (queued and steering), the queue snapshot
// of a session, the configuration and draft of a queued input, a run with the steering inputs
// bound to it, and the one rule of when an input is settled. They sit below every store that
// keeps or reads them (the input store, the run store, the queue, compaction, the trace).
//
// Queue and steering inputs live in `session_inputs`; the queue state of a session (paused,
// pause reason, queue revision) lives in the queue columns of `sessions`. Everything that asks
// whether a queue still holds work reads it here: the run store's admission guard, the
// settlement of inputs with their runs, the restart pause, the archive that refuses while a
// queue is not empty and the queue's own commands (session_queue/queue_store.h).
//
// What it promises
// - Inputs come back in queue order (ascending `sequence`), each read strictly: a row that
//   cannot be read fails the whole read, never a silent skip, because a caller that skipped it
//   could take a queue holding an undelivered input for an empty one. The open queue passes
//   over only rows whose stored status and flags say they are settled; a row it cannot judge
//   by them is read, and fails it the same way.
// - An input is unsettled while it still holds the queue up: pending or dispatching; delivered
//   while its run is not closed; delivery_unknown until reviewed. failed and cancelled are
//   settled. input_unsettled is the only place this rule is written.
// - Drafts are written compact, keys in their fixed order, the objects inside `blocks` with
//   sorted keys, so two drafts equal as values have the same stored text.
//
// Thread safety: the functions taking a db::Connection run on the database thread inside the
// caller's transaction (none opens one); the rest are plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "services/run_records/run_records.h"

namespace corvane::services {

// The delivery state of one input; the same text is stored in `session_inputs.status`.
enum class InputDelivery { pending, dispatching, delivered, delivery_unknown, failed, cancelled };
std::string_view to_text(InputDelivery v);
// Unknown text: "unknown variant `x`, expected one of `pending`, ...".
Result<InputDelivery> input_delivery_from_text(std::string_view text);

// Whether an input in `status` still holds its queue up. `run_closed` matters only for a
// delivered input (its run has closed), `reviewed` only for delivery_unknown.
bool input_unsettled(InputDelivery status, bool run_closed, bool reviewed);

// The configuration a queued input is to run under (captured when queued and again before it
// starts, queue_capture.h).
struct QueueConfig {
  std::string project_path;
  std::string endpoint_id;
  std::string model_id;
  bool auto_model = false;
  std::string fingerprint;

  static constexpr auto json_fields() {
    return json_record<QueueConfig>("QueueConfig",
                                    json_field("projectPath", &QueueConfig::project_path),
                                    json_field("endpointId", &QueueConfig::endpoint_id),
                                    json_field("modelId", &QueueConfig::model_id),
                                    json_field("auto", &QueueConfig::auto_model),
                                    json_field("fingerprint", &QueueConfig::fingerprint));
  }
  static Result<QueueConfig> read_json(const nlohmann::json& v) { return read_json_record<QueueConfig>(v); }
  nlohmann::ordered_json serialize() const { return json_record_value(*this); }
  bool operator==(const QueueConfig&) const = default;
  // Unchanged for a queued input: same endpoint, auto and fingerprint, and (unless auto) model.
  bool matches(const QueueConfig& fresh) const;
};

// The stored form of one queued or steering input (`draft_json`).
struct QueueDraft {
  std::string input_id;
  std::string session_id;
  std::string content;
  std::optional<nlohmann::json> blocks;
  QueueConfig config;

  // {inputId, sessionId, content, blocks (null when none), config}.
  static constexpr auto json_fields() {
    return json_record<QueueDraft>("QueueDraft", json_field("inputId", &QueueDraft::input_id),
                                   json_field("sessionId", &QueueDraft::session_id),
                                   json_field("content", &QueueDraft::content),
                                   json_field("blocks", &QueueDraft::blocks, json_null_when_absent),
                                   json_field("config", &QueueDraft::config));
  }
  static Result<QueueDraft> read_json(const nlohmann::json& v) { return read_json_record<QueueDraft>(v); }
  // Reads `draft_json`: exactly one JSON value.
  static Result<QueueDraft> parse(std::string_view text);
  nlohmann::ordered_json serialize() const { return json_record_value(*this); }
  std::string to_text() const;
  bool operator==(const QueueDraft&) const = default;
};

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
  // The first input with this id, or none.
  const QueuedInput* input(std::string_view input_id) const;
  // The input a change names: "QUEUE_INPUT_NOT_FOUND", then "QUEUE_INPUT_STALE: 输入已更新，
  // 请重新查看" when its revision moved on, then "QUEUE_INPUT_CLAIMED: 输入已开始发送或已取消"
  // when it is no longer pending.
  Result<const QueuedInput*> find_input(std::string_view input_id, std::uint64_t revision) const;
  // {sessionId, revision, paused, pauseReason, inputs}: the payload of chat://queue.
  nlohmann::ordered_json serialize() const;
};

namespace db {

class Connection;

// The inputs of a session with `purpose` ("queue" or "steering"), in queue order.
//   a column of the wrong type: the database's column error; an unknown status: the variant
//   error of input_delivery_from_text; unreadable draft: "QUEUE_INPUT_INVALID"; a draft naming
//   another input or session: "QUEUE_INPUT_IDENTITY_MISMATCH"; a delivered input without a run:
//   "QUEUE_RUN_MISSING"; one whose run cannot be read: the run store's load error
//   ("RUN_NOT_FOUND: 执行记录不存在", ...).
Result<std::vector<QueuedInput>> list_session_inputs(Connection& conn, std::string_view session_id,
                                                     std::string_view purpose);
// The same, of the inputs bound to `run_id` alone: the other runs' drafts are never parsed.
Result<std::vector<QueuedInput>> list_session_inputs(Connection& conn, std::string_view session_id,
                                                     std::string_view purpose, std::string_view run_id);

// The steering inputs of `run_id` that are not settled yet (neither delivered, failed nor
// cancelled) and the input `input_id` whatever its state, in queue order: what decides whether
// that input may go out now, without parsing the drafts of the run's settled inputs. The errors
// of list_session_inputs.
Result<std::vector<QueuedInput>> list_open_steering_inputs(Connection& conn, std::string_view session_id,
                                                           std::string_view run_id, std::string_view input_id);

// The session's queue. No session row: "QUEUE_SESSION_UNAVAILABLE"; else the errors of
// list_session_inputs.
Result<QueueSnapshot> read_queue_snapshot(Connection& conn, std::string_view session_id);

// The part of the session's queue that decides what may start next, for the guards and the
// claim that run on every turn: read_queue_snapshot without the inputs whose stored status
// alone says they are settled (failed, cancelled, reviewed delivery_unknown, delivered with a
// closed run), except those bound to `run_id`. Every input that holds the queue up is there,
// read as strictly as in the full snapshot; a session's settled history is never parsed, so
// the read does not grow with it. Not the window's snapshot: publish read_queue_snapshot.
Result<QueueSnapshot> read_open_queue(Connection& conn, std::string_view session_id,
                                      std::optional<std::string_view> run_id = std::nullopt);

}  // namespace db
}  // namespace corvane::services

namespace corvane::services::run_store {

// A run with the steering inputs bound to it.
struct SteeringView {
  RunCheckpoint run;
  std::vector<QueuedInput> inputs;

  // {"run": RunCheckpoint, "inputs": [...]}: the payload of chat://steering.
  nlohmann::ordered_json serialize() const;
  // dump_compact(serialize()), written without copying the inputs' drafts into a document:
  // the view holds every input of the run, and is written on every change of one of them.
  std::string to_text() const;
};

}  // namespace corvane::services::run_store
