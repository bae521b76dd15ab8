#include "commands/diagnostics.h"

#include "services/diagnostics/operation_records.h"

namespace corvane::commands {

using nlohmann::json;

Result<json> diagnostics_report_error(AppState&, const CommandContext&, const json& json_args) {
  CommandArgs args("diagnostics_report_error", json_args);
  auto phase = args.required<std::string>("phase");
  if (!phase) return std::move(phase).error();
  auto error = args.required<std::string>("error");
  if (!error) return std::move(error).error();
  auto context = args.required<json>("context");
  if (!context) return std::move(context).error();
  auto elapsed = args.optional<double>("elapsed_ms");
  if (!elapsed) return std::move(elapsed).error();
  services::record_frontend_error(*phase, *error, *context, *elapsed);
  return json(nullptr);
}

Result<json> diagnostics_report_trace_projection(AppState&, const CommandContext&,
                                                 const json& json_args) {
  CommandArgs args("diagnostics_report_trace_projection", json_args);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) return std::move(session_id).error();
  auto last_seq = args.required<std::int64_t>("last_seq");
  if (!last_seq) return std::move(last_seq).error();
  auto event_count = args.required<std::uint64_t>("event_count");
  if (!event_count) return std::move(event_count).error();
  auto origin = args.required<std::string>("origin");
  if (!origin) return std::move(origin).error();
  auto applied = args.optional<std::int64_t>("applied_event_seq");
  if (!applied) return std::move(applied).error();
  services::record_frontend_projection(*session_id, *last_seq, *event_count, *origin, *applied);
  return json(nullptr);
}

}  // namespace corvane::commands
