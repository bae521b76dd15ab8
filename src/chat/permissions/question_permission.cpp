/*
 * Recognises tool calls that are questions to the user and builds the permission responses that
 * end them. Each builder decides which `_meta`, if any, goes along, and the acp::protocol helpers
 * write the outcome around it. No state is kept between calls.
 */
#include "chat/permissions/question_permission.h"

#include "acp/protocol/messages.h"

namespace corvane::chat::permissions {

using nlohmann::json;
using nlohmann::ordered_json;

bool is_question_request(const json& tool_call) {
  if (!tool_call.is_object()) return false;
  // A marker that is absent, not an integer or not 1 does not rule a question out; the title is
  // still tried. A marker of 1.0 therefore counts only together with the matching title.
  if (auto meta = tool_call.find("_meta"); meta != tool_call.end() && meta->is_object()) {
    auto marker = meta->find("corvaneQuestion");
    if (marker != meta->end() && marker->is_number_integer() && marker->get<std::int64_t>() == 1)
      return true;
  }
  auto title = tool_call.find("title");
  return title != tool_call.end() && title->is_string() &&
         title->get_ref<const std::string&>() == "AskUserQuestion";
}

ordered_json question_permission_outcome(std::string option_id,
                                         std::optional<QuestionAnswers> answers) {
  std::optional<ordered_json> meta;
  // An empty map still counts as answers given and is sent as an empty object; only nullopt leaves
  // `_meta` out.
  if (option_id == kAnswerOptionId && answers) {
    ordered_json given = ordered_json::object();
    for (auto& [key, value] : *answers) given[key] = std::move(value);
    meta = ordered_json{{"corvaneQuestionAnswers", std::move(given)}};
  }
  return acp::protocol::permission_selected(option_id, meta);
}

ordered_json question_answer_outcome(std::string option_id, const json* answers) {
  std::optional<ordered_json> meta;
  if (option_id == kAnswerOptionId && answers && answers->is_object()) {
    // One value that is not text drops the whole set, not just its entry: {"a":"x","b":2} sends no
    // `_meta`, while {} passes and is sent.
    bool texts = true;
    for (const auto& [key, value] : answers->items()) texts = texts && value.is_string();
    if (texts) meta = ordered_json{{"corvaneQuestionAnswers", ordered_json(*answers)}};
  }
  return acp::protocol::permission_selected(option_id, meta);
}

ordered_json timeout_outcome(bool is_question) {
  std::optional<ordered_json> meta;
  if (is_question) meta = ordered_json{{"corvaneQuestionEndReason", "timeout"}};
  return acp::protocol::permission_cancelled(meta);
}

ordered_json cancelled_outcome() { return acp::protocol::permission_cancelled(std::nullopt); }

}  // namespace corvane::chat::permissions
