/*
 * Builds the JSON fields of several kinds of diagnostic record and passes them, with an event name
 * and a context, to record_connection_diagnostic. The functions are independent, share no mutable
 * state and need no order of calls. Window errors take two steps: frontend_error_fields selects
 * and masks the data, and record_frontend_error sends the result on. The other functions build
 * their fields in place.
 */
#include "services/diagnostics/operation_records.h"

#include <cmath>

#include "core/hash.h"
#include "core/text.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/redaction/redactor.h"

namespace corvane::services {
namespace {

// An absent value becomes JSON null rather than a missing key, so records of one kind keep the
// same set of keys.
nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The resource identity errors, in the order they are looked for; each counts only when ":"
// follows it.
constexpr std::array<std::string_view, 2> kResourceIdentityCodes = {
    "RUNTIME_RESOURCE_INVALID_ID", "RUNTIME_RESOURCE_MAPPING_CONFLICT"};
// The context members that may hold a resource identity (a skill's folder, a plugin's path).
constexpr std::array<std::string_view, 7> kResourceIdentityKeys = {
    "id", "resource_id", "resourceId", "skill_id", "skillId", "plugin_id", "pluginId"};

// The order of the array decides, not the position in the text. An occurrence without a colon is
// passed over and the search resumes one byte later: in "RUNTIME_RESOURCE_INVALID_ID seen,
// RUNTIME_RESOURCE_INVALID_ID: x" the second one matches. The returned view points at the
// constant, so it does not depend on the lifetime of error.
std::optional<std::string_view> resource_identity_code(std::string_view error) {
  for (std::string_view code : kResourceIdentityCodes) {
    for (std::size_t at = error.find(code); at != std::string_view::npos;
         at = error.find(code, at + 1)) {
      // The length test comes first because a code at the very end of the text has no following
      // character to read.
      if (at + code.size() < error.size() && error[at + code.size()] == ':') return code;
    }
  }
  return std::nullopt;
}

}  // namespace

nlohmann::json frontend_error_fields(std::string_view phase, std::string_view error,
                                     const nlohmann::json& context,
                                     std::optional<double> elapsed_ms) {
  nlohmann::json fields = nlohmann::json::object();
  if (context.is_object()) {
    for (std::string_view key : kFrontendContextKeys) {
      auto it = context.find(key);
      // Booleans, nulls, arrays and objects under an allowed key are dropped, so no nested data
      // enters through the context.
      if (it != context.end() && (it->is_string() || it->is_number())) fields[key] = *it;
    }
  }
  fields["source"] = "frontend";
  fields["phase"] = std::string(phase);
  if (auto code = resource_identity_code(error)) {
    // These keys are masked only when a code was found; otherwise they stay as sent. Each of them
    // is also in kFrontendContextKeys, and a new context key that can hold a resource identity has
    // to be added to both lists.
    for (std::string_view key : kResourceIdentityKeys) {
      auto it = fields.find(key);
      if (it == fields.end()) continue;
      // A number is hashed through its JSON text, so the id 42 and the id "42" give the same
      // reference.
      const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
      *it = "resource-ref:" + path_fingerprint(text);
    }
    fields["uiErrorRef"] = path_fingerprint(error);
    fields["error"] = std::string(*code) +
                      ": resource identity check rejected; readable UI detail omitted from "
                      "diagnostic copy";
  } else {
    fields["error"] = redact_diagnostic_text(truncate_middle(error, kFrontendErrorMaxBytes));
  }
  // NaN and infinity have no JSON form and nlohmann would write them as null; here the key is left
  // out instead. Zero is kept.
  if (elapsed_ms && std::isfinite(*elapsed_ms) && *elapsed_ms >= 0) fields["elapsedMs"] = *elapsed_ms;
  return fields;
}

void record_frontend_error(std::string_view phase, std::string_view error,
                           const nlohmann::json& context, std::optional<double> elapsed_ms) {
  record_connection_diagnostic(DiagnosticContext{}, "frontend_error",
                               frontend_error_fields(phase, error, context, elapsed_ms));
}

void record_operation_error(const DiagnosticContext& context, std::string_view source,
                            std::string_view phase, std::string_view error,
                            nlohmann::json details) {
  // Must come before the assignments: operator[] with a text key throws on an array, a string or a
  // number.
  if (!details.is_object()) details = nlohmann::json::object();
  details["source"] = std::string(source);
  details["phase"] = std::string(phase);
  details["error"] = std::string(error);
  // record_connection_diagnostic redacts every field; the query is scrubbed here as well
  // because its pass reaches only queries of text that looks like a URL with a scheme.
  if (auto url = details.find("url"); url != details.end() && url->is_string())
    *url = scrub_url(url->get_ref<const std::string&>());
  record_connection_diagnostic(context, "operation_error", details);
}

void record_connection_exit(const DiagnosticContext& context, bool failed) {
  record_connection_diagnostic(context, "connection_exit",
                               {{"status", failed ? "failed" : "completed"}});
}

void record_stop_command_event(const DiagnosticContext& context,
                               const StopCommandConnection& connection,
                               std::string_view session_id, std::string_view status,
                               std::optional<std::string> error,
                               std::optional<std::string> operation_id) {
  // nlohmann turns a braced list into an object only while every item is a pair that starts with a
  // string; one item of another shape would make it an array. The instance id is written as text,
  // so a value above 2^53 survives readers that hold numbers as doubles. The status is written as
  // given, without a check against a list.
  const nlohmann::json fields = {
      {"source", "acp"},
      {"phase", "stop"},
      {"status", std::string(status)},
      {"sessionId", std::string(session_id)},
      {"operationId", text_or_null(operation_id)},
      {"instanceId", std::to_string(connection.runtime_instance_id)},
      {"inputId", text_or_null(connection.current_input_id)},
      {"runId", text_or_null(connection.run_id)},
      {"legId", text_or_null(connection.leg_id)},
      {"error", text_or_null(error)},
  };
  record_connection_diagnostic(context, "stop_command", fields);
}

bool record_frontend_projection(std::string_view session_id, std::int64_t last_seq,
                                std::uint64_t event_count, std::string_view origin,
                                std::optional<std::int64_t> applied_event_seq) {
  // A last_seq of 0 is accepted and -1 is not. The origin must match exactly, including case.
  // applied_event_seq is not checked.
  if (last_seq < 0 || (origin != "load_latest" && origin != "terminal_event")) return false;
  const nlohmann::json fields = {
      {"source", "trace_store"},
      {"phase", "store_applied"},
      {"sessionId", std::string(session_id)},
      {"lastSeq", last_seq},
      {"eventCount", event_count},
      {"origin", std::string(origin)},
      {"appliedEventSeq",
       applied_event_seq ? nlohmann::json(*applied_event_seq) : nlohmann::json(nullptr)},
      {"status", "observed"},
  };
  record_connection_diagnostic(DiagnosticContext{}, "frontend_projection", fields);
  // Says that the arguments were accepted and the fields handed on; it carries no outcome from the
  // recording call.
  return true;
}

}  // namespace corvane::services
