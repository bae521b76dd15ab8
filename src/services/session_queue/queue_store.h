// The database operations of the session queue: the archive guard, and the changes the queue's
// own commands and its dispatcher make. The guards every new run goes through, the pauses and
// the settlement of queued inputs with their runs are the input store's
// (session_inputs/input_store.h, included here); every row write goes through it.
//
// Every operation taking a db::Connection runs on the database thread. Those named "in one
// transaction" open their own (a savepoint inside a caller's); the rest run inside whatever
// transaction the caller holds. A failed operation leaves the database as it was.
//
// What it promises
// - Every change of a queue input raises its `revision` and the session's `queue_revision`; a
//   pause and a resume raise `queue_revision`. A pause never replaces a stored reason
//   "configuration_changed".
// - Operations that name a revision refuse when it moved on: a queue's revision with
//   "QUEUE_STALE" (bare, or "QUEUE_STALE: 队列状态已更新，请重新查看" for the user's pause), an
//   input's with "QUEUE_INPUT_STALE[: 输入已更新，请重新查看]".
// - Codes without an explanation are bare ("QUEUE_SESSION_UNAVAILABLE", ...); database failures
//   keep SQLite's English text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/db/session_records.h"
#include "services/run_records/run_records.h"
#include "services/session_inputs/input_store.h"
#include "services/session_inputs/queue_publish.h"
#include "services/session_queue/queue_records.h"

namespace corvane {
struct EventSink;
}
namespace corvane::services {
class Database;
class TraceStore;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::session_queue {

// ---- archive ---------------------------------------------------------------------------------

// In one transaction: archives the session unless its queue holds an unsettled input
// ("QUEUE_INPUTS_PENDING: 会话仍有待发或待核对输入"); the errors of read_queue_snapshot and of
// the archive.
Result<Session> ensure_queue_empty(db::Connection& conn, std::string_view session_id);
Task<Result<Session>> ensure_queue_empty(std::shared_ptr<Database> db, std::string session_id);

// ---- pauses and revisions --------------------------------------------------------------------

// In one transaction, against the queue revision read before: "QUEUE_STALE" when it moved on;
// a paused queue is left as it is, except that "configuration_changed" replaces another
// reason. The snapshot after it.
Result<QueueSnapshot> pause_queue(db::Connection& conn, std::string_view session_id, std::string_view reason,
                                  std::uint64_t expected_revision);

// The user's pause (`paused`) or resume, in one transaction. Refusals: an archived or missing
// session, "QUEUE_STALE: 队列状态已更新，请重新查看"; resuming: an unreviewed delivery_unknown
// input ("QUEUE_DELIVERY_REVIEW_REQUIRED: 请先核对交付不明的输入"), an unreviewed steering input,
// a queue paused for "configuration_changed" that still holds a pending input
// ("QUEUE_CONFIG_CHANGED: 请明确按当前配置继续"; with nothing pending there is nothing to
// confirm, and the plain resume lets it go).
Result<QueueSnapshot> set_queue_paused(db::Connection& conn, std::string_view session_id,
                                       std::uint64_t expected_revision, bool paused);

// The confirmation of the current configuration, in one transaction: every pending input gets
// its newly captured configuration and the queue resumes. Refusals: "QUEUE_SESSION_UNAVAILABLE",
// "QUEUE_STALE" (not paused, or the revision moved on), an unreviewed steering input,
// "QUEUE_DELIVERY_REVIEW_REQUIRED: 请先完成当前执行或核对交付", "QUEUE_CONFIG_INPUTS_CHANGED" when
// the pairs do not name exactly the pending inputs, each once.
Result<QueueSnapshot> confirm_queue_configuration(
    db::Connection& conn, std::string_view session_id, std::uint64_t expected_revision,
    const std::vector<std::pair<std::string, QueueConfig>>& configs);

// ---- the inputs ------------------------------------------------------------------------------

// In one transaction: stores a new pending input at the end of its queue, or answers the stored
// snapshot for the same draft again. Refusals: "QUEUE_INPUT_CONFLICT: 引导输入不能隐式改投队列",
// "QUEUE_INPUT_CONFLICT: 输入身份已绑定其他内容或配置", "QUEUE_SESSION_UNAVAILABLE: 会话不存在或
// 已归档", "QUEUE_INPUT_CONFLICT: 输入身份已被使用" (a message or a run has the id).
Result<QueueSnapshot> insert_queue_input(db::Connection& conn, const QueueDraft& draft);

// In one transaction: the pending input's text and blocks replaced (its configuration must be
// the stored one: "QUEUE_CONFIG_CHANGED: 修改正文不能隐式确认配置变化"); find_input's refusals.
Result<QueueSnapshot> update_queue_draft(db::Connection& conn, const QueueDraft& draft, std::uint64_t revision);

// In one transaction: the pending input cancelled; find_input's refusals.
Result<QueueSnapshot> cancel_queue_input(db::Connection& conn, std::string_view session_id,
                                         std::string_view input_id, std::uint64_t revision);

// In one transaction: a delivery_unknown input whose run closed marked reviewed (a repeat
// answers the snapshot unchanged). Refusals: "QUEUE_INPUT_NOT_FOUND", "QUEUE_INPUT_STALE",
// "QUEUE_REVIEW_NOT_REQUIRED", "QUEUE_RUN_MISSING", the run's load errors,
// "QUEUE_RUN_RECOVERY_REQUIRED: 请先结束原执行的恢复核对".
Result<QueueSnapshot> review_queue_delivery(db::Connection& conn, std::string_view session_id,
                                            std::string_view input_id, std::uint64_t revision);

// What a claim of the queue head gives: the stored user message, the input as dispatching and
// its new run (preparing).
struct QueueClaim {
  Message message;
  QueuedInput input;
  run_store::RunCheckpoint run;
};

// In one transaction, against the queue revision read before the capture: the head input
// becomes dispatching with its user message and its run. None (not claimed) when the queue is
// paused, the session has blocking work, an earlier input is still unsettled or none is pending;
// when the head's configuration differs from `fresh` the queue is paused with
// "configuration_changed" and none is answered. Refusals: ensure_session_active's,
// "QUEUE_STALE", the prompt check, the message insert, the run store's admission,
// "QUEUE_INPUT_NOT_FOUND".
Result<std::optional<QueueClaim>> claim_queue_head(db::Connection& conn, std::string_view session_id,
                                                   const QueueConfig& fresh, std::uint64_t expected_revision);

// The agent's acknowledgement of a queued input (or its answer to the prompt), in one transaction: dispatching and sent
// becomes delivered. None when the session's queue does not hold the input; the snapshot
// (unchanged for a repeat) otherwise. Refusals: "QUEUE_ACK_OWNER_MISMATCH",
// "RUN_STALE_INSTANCE: 执行实例或传输段已更换", "RUN_HANDOFF: 当前执行正在交接",
// "QUEUE_ACK_RUN_CLOSED", "QUEUE_ACK_NOT_DISPATCHED", the run's load errors.
Result<std::optional<QueueSnapshot>> acknowledge_queue_input(db::Connection& conn, const run_store::RunLease& lease,
                                                             std::string_view session_id, std::string_view input_id);

// ---- acknowledgement with publication ----------------------------------------------------------

// The session worker's proof that a queued input reached the agent (its "corvaneInputAck", or,
// from an agent that confirms none, its answer to the prompt): settled under the run's current
// lease and, when the queue holds the input, published; true then. The
// store's refusal otherwise ("QUEUE_ACK_NOT_DISPATCHED", ...).
Task<Result<bool>> acknowledge_and_publish(std::shared_ptr<Database> db, EventSink* events,
                                           std::shared_ptr<TraceStore> trace, std::string session_id,
                                           run_store::RunLease lease, std::string input_id);

// ---- listings --------------------------------------------------------------------------------

// Sessions not archived, not paused, with a pending queue input; by `updated_at`, then id.
Result<std::vector<std::string>> list_dispatchable_sessions(db::Connection& conn);

// The queues that need the user: not archived, and paused or holding an unsettled input. The
// first unreadable queue fails the whole listing.
Result<std::vector<QueueSnapshot>> list_queue_snapshots(db::Connection& conn);


}  // namespace corvane::services::session_queue
