// Builders of the diagnostic records that describe what the running system did: a failed
// operation of any subsystem, the end of an agent connection task, a stop or cancel of an
// agent turn, and the window's view of a session's trace. Each ends in
// record_connection_diagnostic (diagnostic_records.h), so each is redacted there, never
// blocks and never fails.
//
// Every builder takes the DiagnosticContext of the work it describes explicitly; pass {} for
// work that belongs to no connection.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "services/diagnostics/diagnostic_context.h"

namespace corvane::services {

// "operation_error": details plus source, phase and error (replacing members of those names);
// a text "url" detail is redacted and its query scrubbed. `details` that is not an object is
// replaced by an empty object.
void record_operation_error(const DiagnosticContext& context, std::string_view source,
                            std::string_view phase, std::string_view error,
                            nlohmann::json details = nlohmann::json::object());

// "connection_exit": {"status":"completed"} or {"status":"failed"}; the error is not recorded.
void record_connection_exit(const DiagnosticContext& context, bool failed);

// What a stop record knows about the agent connection it concerns.
struct StopCommandConnection {
  std::optional<std::string> current_input_id;
  std::uint64_t runtime_instance_id = 0;
  // The lease of the connection's managed run, when it has one.
  std::optional<std::string> run_id;
  std::optional<std::string> leg_id;
};

// "stop_command" with source "acp" and phase "stop". Statuses in use: idle, observed,
// observed_during_drain, compaction_observed, cancel_submitted, cancel_failed.
void record_stop_command_event(const DiagnosticContext& context,
                               const StopCommandConnection& connection,
                               std::string_view session_id, std::string_view status,
                               std::optional<std::string> error,
                               std::optional<std::string> operation_id);

// "frontend_projection": the window loaded the newest page of a trace (origin "load_latest")
// or applied a "turn/end" row (origin "terminal_event"). A negative last_seq or another origin
// records nothing. Returns whether a record was made.
bool record_frontend_projection(std::string_view session_id, std::int64_t last_seq,
                                std::uint64_t event_count, std::string_view origin,
                                std::optional<std::int64_t> applied_event_seq);

// The window's report of an error it met: a failed command call (phase = the command), an
// uncaught error or rejection, a render failure or a failed trace load.
// - Only the identifier members of `context` named in kFrontendContextKeys whose values are
//   texts or numbers are kept; a context that is not an object gives none.
// - An error that names a resource identity code followed by ":" is replaced by a fixed text,
//   its resource identity members by "resource-ref:" + path_fingerprint, and uiErrorRef holds
//   the fingerprint of the whole text as sent.
// - Any other error text keeps at most kFrontendErrorMaxBytes of itself (its head and tail,
//   see truncate_middle) and is then redacted: a window may send a whole stack trace or a
//   failure text that embeds megabytes of arguments, and it is redacted on the dispatcher's
//   thread and held in the record queue.
// - elapsedMs only for a finite elapsed_ms of zero or more.
inline constexpr std::size_t kFrontendErrorMaxBytes = 16 * 1024;
inline constexpr std::array<std::string_view, 31> kFrontendContextKeys = {
    "session_id",  "sessionId",   "run_id",      "runId",      "turn_id",      "turnId",
    "input_id",    "inputId",     "call_id",     "callId",     "request_id",   "requestId",
    "server_id",   "serverId",    "endpoint_id", "endpointId", "device_id",    "deviceId",
    "id",          "resource_id", "resourceId",  "skill_id",   "skillId",      "plugin_id",
    "pluginId",    "operation_id", "operationId", "instance_id", "instanceId", "leg_id",
    "legId"};

// The fields of the "frontend_error" record, before the redaction every connection
// diagnostic gets.
nlohmann::json frontend_error_fields(std::string_view phase, std::string_view error,
                                     const nlohmann::json& context,
                                     std::optional<double> elapsed_ms);
// Records them, with the empty context: the window's reports belong to no connection.
void record_frontend_error(std::string_view phase, std::string_view error,
                           const nlohmann::json& context, std::optional<double> elapsed_ms);

}  // namespace corvane::services
