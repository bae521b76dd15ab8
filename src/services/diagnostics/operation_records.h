// Builders of the diagnostic records that describe what the running system did: a failed
// operation of any subsystem, the end of an agent connection task, a stop or cancel of an
// agent turn, and the window's view of a session's trace. Each ends in
// record_connection_diagnostic (diagnostic_records.h), so each is redacted there, never
// blocks and never fails.
//
// Every builder takes the DiagnosticContext of the work it describes explicitly; pass {} for
// work that belongs to no connection.
#pragma once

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

}  // namespace corvane::services
