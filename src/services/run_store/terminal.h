// The end of a run: its terminal event, its result message and its close.
//
// Three things happen at the end of a turn, from three places and in any order:
//   - the session worker records how the agent's turn ended (record_run_terminal);
//   - the window stores the assistant message that carries the run's result, under the run's
//     lease (save_run_result_message), or, when storing it failed, claims the run so the
//     session queue does not run on without it (claim_run_result_owner);
//   - the window finalises the run (finalize_run), which closes it once the result is stored
//     and nothing waits for the user.
// Phases: "running" -> "finalizing" (terminal event) -> "closed" (finalisation).
//
// What it promises
// - A terminal event, once recorded, is never replaced: the same event id with the same reason
//   is accepted again without a write (the revision stays); anything else is a conflict.
// - hasOutput is set by every stored result message; once set, a terminal event that claims
//   no output is refused, so a run never closes while a stored result is ignored.
// - A local run is closed only when every reserved result message is stored; a gateway run has
//   none to wait for. Finalising a closed run with its terminal event id changes nothing;
//   finalising with another id is refused, so a late finalisation of an older event never
//   closes a run that moved on.
// - A result message is stored under the run's reserved id only, exactly once; the same save
//   repeated answers inserted = false, a different message under that id is a conflict.
// - Every operation is one transaction; any refusal leaves the run, the message table and the
//   session queue as they were. Revisions never wrap (RUN_REVISION_OVERFLOW).
//
// Refusals (the window shows the text as it stands):
//   every lease operation: "RUN_STALE_INSTANCE: 执行实例或传输段已更换",
//     "RUN_HANDOFF: 当前执行正在交接" (a retry is being prepared)
//   record_run_terminal: "RUN_TERMINAL_ID_REQUIRED", "RUN_TERMINAL_CONFLICT", "RUN_NOT_RUNNING",
//     "RUN_OUTPUT_MANIFEST_CONFLICT"
//   finalize_run: "RUN_TERMINAL_MISSING", "RUN_TERMINAL_MISMATCH", "RUN_NOT_FINALIZING",
//     "RUN_PENDING_RESPONSE: 仍有问题、权限或压缩未结束", "RUN_RESULT_NOT_SAVED: 结果尚未完整保存"
//   save_run_result_message: "RUN_MESSAGE_MISMATCH: 结果身份不属于当前回合",
//     "RUN_MESSAGE_CONFLICT: 同一结果身份内容不一致", "RUN_CLOSED: 回合已关闭", the hand-off
//     block checks of the experts area, the message insert's database error
//   claim_run_result_owner: "RUN_RESULT_OWNER_CHANGED", "RUN_SESSION_UNAVAILABLE"
//   and the load errors of the store ("RUN_NOT_FOUND: 执行记录不存在", ...).
//
// Every change is a transition with the neighbours' hooks (the session inputs and a legacy
// parent follow the close); the message operations change only the run's hasOutput (or
// nothing), which the hooks leave alone.
//
// Thread safety: the blocking functions run on the database thread (inside a Database job,
// composable inside a caller's transaction: they then use a savepoint). The asynchronous forms
// may be awaited from any task; keep the Database alive while awaiting.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/db/session_records.h"
#include "services/run_records/run_records.h"
#include "services/run_store/run_store.h"

namespace corvane::services::run_store {

// ---- the record changes, without a database ------------------------------------------------

// Records terminal event `event_id` with `reason` on a run the caller already checked the
// lease of. A repeat of the recorded event leaves the record unchanged.
Status apply_run_terminal(RunCheckpoint& run, std::string_view event_id, RunTerminalReason reason,
                          bool has_output);

// Closes a "finalizing" run whose terminal event is `event_id`; `results_saved` says whether
// every reserved result message is stored (asked only for a local run about to close: pass a
// function so a closed run or a refusal costs no query). A closed run stays unchanged.
Status apply_run_finalize(RunCheckpoint& run, std::string_view event_id,
                          const std::function<Result<bool>(const RunCheckpoint&)>& results_saved);

// ---- blocking operations (database thread) ---------------------------------------------------

Result<RunCheckpoint> record_run_terminal(db::Connection& conn, const RunTransitionHooks& hooks,
                                          const RunLease& lease, std::string_view event_id,
                                          RunTerminalReason reason, bool has_output);

Result<RunCheckpoint> finalize_run(db::Connection& conn, const RunTransitionHooks& hooks,
                                   const RunLease& lease, std::string_view event_id);

// Stores `message` (unchanged) as the run's result. True when inserted now, false when the
// identical message was already stored.
Result<bool> save_run_result_message(db::Connection& conn, const RunLease& lease,
                                     const Message& message);

// Pauses the session queue ("result_save_failed") for the run that `lease` still owns, when
// `message_id` is one of its reserved results and it is not closed. The run is not changed.
Status claim_run_result_owner(db::Connection& conn, const RunLease& lease,
                              std::string_view message_id);

// ---- asynchronous forms (one Database job each) ----------------------------------------------
// The transitions use the neighbours' hooks (run_neighbour_hooks) unless others are given.

Task<Result<RunCheckpoint>> record_run_terminal(std::shared_ptr<Database> db, RunLease lease,
                                                std::string event_id, RunTerminalReason reason,
                                                bool has_output,
                                                RunTransitionHooks hooks = run_neighbour_hooks());
Task<Result<RunCheckpoint>> finalize_run(std::shared_ptr<Database> db, RunLease lease,
                                         std::string event_id,
                                         RunTransitionHooks hooks = run_neighbour_hooks());
Task<Result<bool>> save_run_result_message(std::shared_ptr<Database> db, RunLease lease,
                                           Message message);
Task<Status> claim_run_result_owner(std::shared_ptr<Database> db, RunLease lease,
                                    std::string message_id);

}  // namespace corvane::services::run_store
