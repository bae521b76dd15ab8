// The failure context of a failed tool result: a small, redacted JSON object with the facts
// that identify the failure (codes, kinds, statuses, request identifiers, the error lines of a
// text) and nothing else. Bounding it for storage is truncate_diagnostic_context (redactor.h).
//
// A text context is {"message": the kept lines joined by "\n", "diagnostic_lines_omitted": N}:
// at most 16 lines and 2048 bytes of lines that pass the diagnostic line filter, taken from the
// first and last 16 KiB of a text longer than 32 KiB (the middle counts as one omitted line). A text that
// starts (after white space) with "{" or "[" is read as JSON with the strict reader and never
// line by line; one that is not a JSON object, or is nested 128 levels deep or more, gives no
// context. Of an object, the members error, cause, details, errorCode, errorKind, errorType,
// type, code, message, reason, exitCode, httpStatus, http_status, statusCode, status_code,
// requestId and request_id are carried over (redacted), plus the text context of `stderr` and
// those of the text blocks of `content` (as `details`).
//
// Pure functions; no state, no failure. "No context" is nullopt, never an empty object.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::services {

std::optional<nlohmann::json> text_error_context(std::string_view text);
// Of a string (as a text) or an object; other values give none.
std::optional<nlohmann::json> tool_error_context(const nlohmann::json& value);
// The text contexts of the blocks of a content list whose `text` is a string, in order;
// blocks that give none are left out.
std::vector<nlohmann::json> collect_text_error_diagnostics(const nlohmann::json& blocks);

}  // namespace corvane::services
