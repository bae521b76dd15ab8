// Questions of the older question protocol on runs: recording them on the asking run,
// claiming one for the run that answers it, cancelling it, and settling it when the answer
// run closes.
//
// A run that asks a legacy question carries it as `legacyFollowup` (state "pending") with the
// "legacy_question" blocker. The user answers with a new run (the answer run) whose
// `legacyParent` names the question by run, call and revision (LegacyQuestionRef); claiming
// sets the follow-up "claimed" with the answer run's id. When the answer run closes, the
// transition that closes it settles the follow-up (settle_legacy_parent, part of the default
// hooks, run_neighbour_hooks in run_store.h): "settled" and the blocker removed when the answer
// completed, else back to "pending" under a new revision with the queue paused.
//
// Refusals are bare codes unless noted: LEGACY_QUESTION_INVALID, LEGACY_QUESTION_CLOSED,
// LEGACY_NOT_PENDING, "LEGACY_STALE: 问题已更新，请重新查看", LEGACY_ALREADY_CLAIMED,
// LEGACY_ANSWER_OWNER_MISMATCH, LEGACY_ANSWER_INPUT_INVALID, LEGACY_ANSWER_CONFLICT,
// LEGACY_PARENT_RUNNING, LEGACY_REVISION_OVERFLOW; plus the run store's own (lease, stale,
// load errors) and those of admission and the queue pause.
//
// The Connection functions run on the database thread; each store operation runs in its own
// transaction (a savepoint inside a caller's); settle_legacy_parent runs inside the caller's
// transaction and never commits or rolls back itself. The Task functions may be awaited from
// any task. Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/run_store/admission.h"
#include "services/run_records/run_records.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::run_store {

inline constexpr const char* kPauseLegacyRecovered = "会话恢复后等待继续";
inline constexpr const char* kPauseLegacyAnswerFailed = "旧式问题回答未成功，请核对后继续";
inline constexpr const char* kPauseLegacyCancelled = "已取消待答，队列保持暂停";

// The asking run's follow-up when `ref` names its current revision. No follow-up:
// "LEGACY_NOT_PENDING"; another run, call or revision: "LEGACY_STALE: 问题已更新，请重新查看".
// The follow-up's state is not looked at.
Result<LegacyFollowup> match_legacy_reference(const RunCheckpoint& asking,
                                              const LegacyQuestionRef& ref);

// Settles the asking run when this change closes an answer run (`before` not closed, `after`
// closed, `after` carries legacyParent); otherwise does nothing. Saves the asking run with the
// revisioned save and may pause the session's queue; every error aborts the caller.
Status settle_legacy_parent(db::Connection& conn, const RunCheckpoint& before,
                            const RunCheckpoint& after);

// Registers a tool call of a running run under its lease; answers whether it is the run's
// current legacy question call. Saves only when the call order changed.
Result<bool> register_legacy_question_call(db::Connection& conn, const RunLease& lease,
                                           std::string_view call_id, bool question_call);
Task<Result<bool>> register_legacy_question_call(std::shared_ptr<Database> db, RunLease lease,
                                                 std::string call_id, bool question_call);

// Records the question of the current legacy question call (a new pending follow-up, the
// "legacy_question" blocker); the same question again changes nothing.
Result<RunCheckpoint> record_legacy_question(db::Connection& conn, const RunLease& lease,
                                             std::string_view call_id, std::string_view text,
                                             const std::optional<nlohmann::json>& options);
Task<Result<RunCheckpoint>> record_legacy_question(std::shared_ptr<Database> db, RunLease lease,
                                                   std::string call_id, std::string text,
                                                   std::optional<nlohmann::json> options);

// Admits the answer run for `answer` (a saved window input whose user message id is its input
// id) and claims the question named by `question` for it, in one transaction. Answers the
// answer run and whether it was created now. An input that already has a run is asked through
// the ordinary admission again (a changed request is its RUN_INPUT_CONFLICT) and answered, not
// created, when that run answers this very question (else LEGACY_ANSWER_CONFLICT); nothing is
// written then. A question of a run still open, of another session or no longer blocking:
// LEGACY_NOT_PENDING.
Result<EnsuredRun> claim_legacy_answer(db::Connection& conn, const RunAdmission& answer,
                                       const LegacyQuestionRef& question);
Task<Result<EnsuredRun>> claim_legacy_answer(std::shared_ptr<Database> db, RunAdmission answer,
                                             LegacyQuestionRef question);

// The runs whose checkpoint carries the "legacy_question" blocker (pending and claimed
// questions), of one session or of every session, oldest run first. No transaction; the first
// checkpoint that does not load ends the listing with its error.
Result<std::vector<RunCheckpoint>> list_legacy_questions(
    db::Connection& conn, const std::optional<std::string>& session_id);
Task<Result<std::vector<RunCheckpoint>>> list_legacy_questions(
    std::shared_ptr<Database> db, std::optional<std::string> session_id);

// Cancels a pending question of a closed run: state "cancelled", blocker removed, the queue
// paused ("已取消待答，队列保持暂停"). Answers the asking run.
Result<RunCheckpoint> cancel_legacy_question(db::Connection& conn,
                                             const LegacyQuestionRef& question);
Task<Result<RunCheckpoint>> cancel_legacy_question(std::shared_ptr<Database> db,
                                                   LegacyQuestionRef question);

}  // namespace corvane::services::run_store
