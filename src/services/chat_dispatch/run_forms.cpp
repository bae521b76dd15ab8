/*
 * Turns an optional JSON value into text, testing for absence, null and string first, so that only
 * other kinds reach canonical_json_text.
 */
#include "services/chat_dispatch/run_forms.h"

#include "core/json_write.h"

namespace corvane::services::chat_dispatch {

std::optional<std::string> tool_value_text(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  if (value->is_null()) return std::string();
  if (value->is_string()) return value->get<std::string>();
  return canonical_json_text(*value);
}

}  // namespace corvane::services::chat_dispatch
