// The window's commands for questions of the older question protocol: an agent asked through
// an ordinary tool call named "question" (or "ask_question", also behind an MCP prefix); the
// run closed with the question open, and the session takes no new prompt until it is answered
// or cancelled.
//   chat_legacy_questions  {session_id: text | null}
//                          -> [RunCheckpoint] whose blockers hold "legacy_question", oldest
//                             run first (pending and claimed questions)
//   chat_legacy_answer     {session_id, project_path, input_id, question: LegacyQuestionRef}
//                          -> the answer run's execution view {run, execution, runtimeActive}.
//                             The answer's user message is saved first under input_id; the
//                             answer run is admitted by claiming the question (not through the
//                             prompt admission, which the open question would refuse) and runs
//                             on the session's own endpoint and model. The same input again
//                             answers the same run's view and starts nothing.
//   chat_legacy_cancel     {session_id, question: LegacyQuestionRef} -> null; the question is
//                             cancelled, the queue paused ("已取消待答，队列保持暂停") and
//                             published on chat://queue
// LegacyQuestionRef is {runId, callId, questionRevision} or the array of those three. Errors
// are one text: the LEGACY_* refusals of the store (services/run_store/legacy.h), bare
// "LEGACY_ANSWER_CONFLICT" for an input bound to another run, "RUN_OWNER_MISMATCH",
// "LEGACY_MODEL_REQUIRED: 请先确认会话模型", the pool's and the dispatch's refusals.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

inline constexpr std::string_view kLegacyModelRequired = "LEGACY_MODEL_REQUIRED: 请先确认会话模型";

CommandTask chat_legacy_questions(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask chat_legacy_answer(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask chat_legacy_cancel(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
