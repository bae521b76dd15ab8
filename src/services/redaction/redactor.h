// The one redactor of the application: what every module applies to a text or JSON value
// before it logs, traces, shows or exports something that may carry credentials, secret-bearing
// URLs, cookies or private content (prompts, messages, tool input and output, configuration).
//
// Markers: "[REDACTED]" for a removed credential, "[PRIVATE_CONTENT_OMITTED]" for removed
// private content, "Bearer [REDACTED]" / "Basic [REDACTED]" where the scheme word stays.
//
// What it promises
// - Every function is pure, never fails and never throws, whatever the input: invalid UTF-8
//   (replaced by U+FFFD first), huge texts, JSON nested beyond the parser's depth (left as
//   text). Work is linear in the input for the text forms; the JSON forms recurse along the
//   nesting of the value they are given (values from our own parser are < 128 levels deep).
// - Results are idempotent: redacting a redacted text leaves its markers as they are.
// - JSON results keep unique keys in ascending byte order (nlohmann::json).
// - Regular expressions are RE2, compiled once per process on first use and shared
//   read-only, so all functions may run on any number of threads at once.
//
// One deliberate departure from a pure name-based rule: a field whose name merely ends in
// "id" ("requestId", "valid", "refreshTokenId") keeps its value only when that value does not
// look like a credential; such values still pass the credential patterns, and a name whose
// stem before "id"/"ids" names a secret ("refreshTokenId") is treated as a secret.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/redaction/compact_json.h"

namespace corvane::services {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kPrivateOmitted = "[PRIVATE_CONTENT_OMITTED]";

// ---- text ------------------------------------------------------------------------------------

// Applies the rules (private assignments and embedded JSON, URL auth queries, cookies,
// credential fragments, secret-named variables, bearer tokens, URL user info, URL scrub, bare
// tokens) once each, in order. Bare tokens are the keys of well-known formats ("sk-ant-...",
// "ghp_...", "AKIA...", JSON web tokens, PEM private keys) and long random-looking runs of
// letters and digits; hashes, UUIDs, paths and names made of words stay.

std::string redact_diagnostic_text(std::string_view text);

// The same rules without the first (private content stays): for the trace, which keeps the
// conversation it records and must lose exactly the credentials that the log loses.
std::string redact_credentials(std::string_view text);

// The URL step alone: values of sensitive query parameters, and of such parameters in the
// fragment ("#access_token=..."), become "[REDACTED]", and so do bare tokens anywhere in it.
std::string scrub_url(std::string_view url);

// Where the first diagnostic suffix ("; status=500", " request_id=...", " HTTP/1.1 503") in
// `text` begins, if any: the point where an omitted value stops.
std::optional<std::size_t> diagnostic_suffix_start(std::string_view text);

// ---- names -----------------------------------------------------------------------------------

// ASCII letters and digits of `name`, lower-cased; everything else dropped.
std::string normalized_key_name(std::string_view name);
bool is_sensitive_key(std::string_view normalized);
bool is_private_key(std::string_view normalized);

// ---- JSON ------------------------------------------------------------------------------------

// The trace's form, in place: texts go through redact_credentials, members named as secrets
// lose their values by the same name rule as redact_json_value, and error members go through
// redact_json_value as errors. Member names are never changed.
void redact_trace_value(nlohmann::json& value);

// Keeps the shape of `value`, redacting inside it. `error_context`: the value describes an
// error, so a bare "content"/"text" next to no "role" is an error message, not a conversation.
nlohmann::json redact_json_value(const nlohmann::json& value, bool error_context);

// A summary object with only the fields known to be diagnostic; {} for a non-object.
// `keep_other_scalars` also keeps null/boolean/number fields of other names.
nlohmann::json redact_structured_json(const nlohmann::json& value, bool keep_other_scalars);

// Whether redact_structured_json(value, keep_other_scalars) gives `value` back unchanged, for
// the object whose members read_compact_object read from its written text (compact_json.h).
// Decided from the text: each member by the rule redact_structured_json applies to its name,
// strings by the very text redactors that rule calls, nested objects the same way. False is
// no verdict: parse the text and redact the value.
bool structured_json_kept(const std::vector<CompactMember>& members, bool keep_other_scalars);

// The listed fields of an object (objects and mixed arrays skipped), redacted.
nlohmann::json pick_listed_fields(const nlohmann::json& value,
                                  const std::vector<std::string_view>& names);

// Null for null; else an object with the listed members of `value`: nested objects and arrays
// reduced to {"invalidType": ...}, identifiers kept (when they do not look like credentials),
// everything else through redact_json_value.
nlohmann::json select_diagnostic_fields(const nlohmann::json& value,
                                        const std::vector<std::string_view>& names);

// Bounds an error context to 2200 bytes of JSON text by shortening long texts (identifiers
// and codes stay whole); marks the result with diagnosticContextTruncated/OriginalBytes.
nlohmann::json truncate_diagnostic_context(const nlohmann::json& value);

// ---- special forms ---------------------------------------------------------------------------

// Tool result texts: the text redactor, then every bearer/basic credential of any length.
std::string redact_result_text(std::string_view text);
// The display text of an opener failure, redacted.
std::string redacted_opener_error_text(std::string_view error_text);
// A runtime resource id as written into errors: a path-like id as "[ID ref:<sha256 hex>]",
// else its first 80 characters, redacted, as a JSON string literal.
std::string diagnostic_resource_label(std::string_view resource_id);
// The full MODEL_CONFIRMATION_FAILED text for the agent's native error.
std::string model_route_error_hint(std::string_view native_error);

// What an outside server or peer answered (an HTTP body, a JSON-RPC error), as an error text
// may quote it: trimmed, its credentials redacted (redact_credentials: the server's own words
// stay readable), and cut to its first 240 characters with "..." after it when there was more;
// empty for a blank text. Whatever the answer's size, the error stays short and carries no
// credential the answer echoed.
inline constexpr std::size_t kOutsideExcerptChars = 240;
std::string outside_text_excerpt(std::string_view text);

// One entry of the settings table as a diagnostic report may show it.
std::string redact_setting_value(std::string_view key, std::string_view value);

}  // namespace corvane::services
