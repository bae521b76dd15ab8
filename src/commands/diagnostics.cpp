/*
 * Takes in two kinds of report, an error and a trace projection, and passes each on to the
 * operation records. Both handlers are synchronous and decode their named arguments first, so a
 * decoding error returns before anything is recorded.
 */
#include "commands/diagnostics.h"

#include "services/diagnostics/operation_records.h"

namespace corvane::commands {

using nlohmann::json;

Result<json> diagnostics_report_error(AppState&, const CommandContext&, const json& json_args) {
  // Types and names pair up by position, and the structured binding below relies on the same
  // order; a new argument has to be added at the same place in all three.
  auto in = CommandArgs("diagnostics_report_error", json_args)
                .all<std::string, std::string, json, std::optional<double>>("phase", "error", "context", "elapsed_ms");
  if (!in) return std::move(in).error();
  const auto& [phase, error, context, elapsed] = *in;
  services::record_frontend_error(phase, error, context, elapsed);
  return json(nullptr);
}

Result<json> diagnostics_report_trace_projection(AppState&, const CommandContext&,
                                                 const json& json_args) {
  auto in = CommandArgs("diagnostics_report_trace_projection", json_args)
                .all<std::string, std::int64_t, std::uint64_t, std::string, std::optional<std::int64_t>>(
                    "session_id", "last_seq", "event_count", "origin", "applied_event_seq");
  if (!in) return std::move(in).error();
  const auto& [session_id, last_seq, event_count, origin, applied] = *in;
  services::record_frontend_projection(session_id, last_seq, event_count, origin, applied);
  return json(nullptr);
}

}  // namespace corvane::commands
