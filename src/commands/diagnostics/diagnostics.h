// The window's reports to the native diagnostics, both synchronous and both answering null:
//
// diagnostics_report_error {phase: text, error: text, context: any JSON (null allowed),
//   elapsed_ms?: number}: one "frontend_error" record (services/diagnostics/operation_records.h
//   says what it keeps of the context and the text).
// diagnostics_report_trace_projection {session_id: text, last_seq: i64, event_count: u64,
//   origin: text, applied_event_seq?: i64}: a "frontend_projection" record when last_seq is 0
//   or more and the origin is "load_latest" or "terminal_event"; otherwise nothing, and still
//   null.
//
// export_diagnostics {}: writes the diagnostics archive into "Corvane Diagnostics" in the
//   Downloads folder (else the application data folder), opens that folder and answers
//   {"zipPath","fileCount","sizeBytes","warnings"} (services/diagnostics/diagnostics_export.h).
//
// A missing or mistyped argument is the dispatcher's argument error and records nothing. The
// records carry the empty diagnostic context: they belong to no agent connection.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/error.h"

namespace corvane::commands {

Result<nlohmann::json> diagnostics_report_error(AppState& state, const CommandContext& ctx,
                                                const nlohmann::json& args);
Result<nlohmann::json> diagnostics_report_trace_projection(AppState& state,
                                                           const CommandContext& ctx,
                                                           const nlohmann::json& args);

TextCommandTask export_diagnostics(AppState& state, const CommandContext& ctx,
                                   const nlohmann::json& args);

}  // namespace corvane::commands
