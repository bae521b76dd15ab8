// Keeping the partial answer of an interrupted run.
//
// When the application or the agent stopped in the middle of a turn, recovery closes the run as
// "interrupted_incomplete" without its result message, while the window still holds what it
// had received. save_run_partial_output stores that partial answer as the run's result message,
// marked as incomplete: every tool call still pending or running is shown as failed, the
// content is rebuilt from the text blocks, one error block saying the result is incomplete is
// appended, the run's model is named, and durations, timing, usage and token count are dropped
// (they describe a turn that never finished). The run record itself is not changed.
//
// What it promises
// - Only the output of a verified incomplete turn is kept: the run is local, closed, still
//   marked for recovery and ended "interrupted_incomplete", the message is the assistant
//   message under the run's one reserved id, and the run is still the newest of its session.
// - Exactly once: a message under the reserved id already stored makes the call a no-op
//   success, whatever its content.
// - One transaction; any refusal leaves the database unchanged. The run's stored turn events
//   (turn_event_log.h) are deleted with the insert.
//
// Refusals, checked in this order:
//   the owner guard's texts ("RUN_STALE_INSTANCE: 执行实例或传输段已更换", "RUN_HANDOFF: ...")
//   "RUN_MESSAGE_MISMATCH" (a gateway run, another session, not the assistant message under the
//     one reserved id)
//   "RUN_RECOVERY_OUTPUT_NOT_ALLOWED: 仅能保留已核实退出的不完整回合输出"
//   "RUN_RECOVERY_OWNER_CHANGED" (a newer run of the session exists)
//   "RUN_PARTIAL_BLOCKS_REQUIRED" (blocks missing or not an array)
//   the hand-off block checks of the experts area, the insert's database error, and the
//   store's load errors.
//
// Thread safety: as in terminal.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/db/session_records.h"
#include "services/run_records/run_records.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::run_store {

// The text of the block appended to every kept partial answer.
inline constexpr const char* kIncompleteResultNotice =
    "原回合已结束；仅保存已接收的部分内容，结果不完整，请核对。";

// The message as stored for a partial answer of a run dispatched with `model_id`. Blocks must
// be a JSON array ("RUN_PARTIAL_BLOCKS_REQUIRED"); id, session, role and creation time stay.
Result<Message> partial_output_message(const Message& given, std::string_view model_id);

// Blocking (database thread; a savepoint inside a caller's transaction).
Status save_run_partial_output(db::Connection& conn, const RunLease& lease, const Message& message);

// One Database job.
Task<Status> save_run_partial_output(std::shared_ptr<Database> db, RunLease lease, Message message);

}  // namespace corvane::services::run_store
