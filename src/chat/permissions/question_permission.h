// Questions of the agent to the user. They travel as `session/request_permission` like tool
// permissions, marked by `_meta.corvaneQuestion` = 1 on the tool call (or the exact title
// "AskUserQuestion"). A question is never approved by the rules, waits longer for its answer
// and counts towards the run's "question" blocker; the user's answers go back in the response's
// `_meta.corvaneQuestionAnswers`.
//
// Pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace corvane::chat::permissions {

inline constexpr const char* kQuestionTimeoutName = "question.timeout";
inline constexpr std::chrono::seconds kQuestionTimeout{1800};
inline constexpr const char* kPermissionTimeoutName = "permission.timeout";
inline constexpr std::chrono::seconds kPermissionTimeout{300};
inline constexpr const char* kAnswerOptionId = "answer";

using QuestionAnswers = std::map<std::string, std::string>;

// The tool call (ACP JSON form) is a question.
bool is_question_request(const nlohmann::json& tool_call);

// The response to the user's answer: "selected" with the option; `_meta.corvaneQuestionAnswers`
// only for the option "answer" with answers given.
nlohmann::ordered_json question_permission_outcome(std::string option_id,
                                                   std::optional<QuestionAnswers> answers);
// The same with the answers as the JSON object the command has already checked (text values),
// so they are not read a second time; any other value counts as no answers.
nlohmann::ordered_json question_answer_outcome(std::string option_id, const nlohmann::json* answers);

// The response to a request whose deadline passed: "cancelled"; a question adds
// `_meta.corvaneQuestionEndReason` "timeout".
nlohmann::ordered_json timeout_outcome(bool is_question);

// The response of a cancellation: "cancelled" without `_meta`.
nlohmann::ordered_json cancelled_outcome();

}  // namespace corvane::chat::permissions
