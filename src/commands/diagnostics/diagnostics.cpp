/*
 * Answers the diagnostics commands. The two reports decode their arguments, hand them to the
 * operation records and finish without suspending. The export is a coroutine that gathers what the
 * application state offers, namely the trace store and the configured time budget, and leaves the
 * archive itself to the export service.
 */
#include "commands/diagnostics/diagnostics.h"

#include "core/runtime.h"
#include "services/diagnostics_export/diagnostics_export.h"
#include "services/diagnostics/operation_records.h"
#include "services/trace_store/trace_store.h"

namespace corvane::commands {

using nlohmann::json;

Result<json> diagnostics_report_error(AppState&, const CommandContext&, const json& json_args) {
  // The optional type is what lets a caller leave out "elapsed_ms"; the other three arguments are
  // required.
  auto in = CommandArgs("diagnostics_report_error", json_args)
                .all<std::string, std::string, json, std::optional<double>>("phase", "error", "context", "elapsed_ms");
  if (!in) return std::move(in).error();
  const auto& [phase, error, context, elapsed] = *in;
  services::record_frontend_error(phase, error, context, elapsed);
  return json(nullptr);
}

Result<json> diagnostics_report_trace_projection(AppState&, const CommandContext&,
                                                 const json& json_args) {
  // The two int64 values and the two strings are easy to swap unnoticed, since the compiler
  // accepts either order: keep the names, the binding and the record call in step.
  auto in = CommandArgs("diagnostics_report_trace_projection", json_args)
                .all<std::string, std::int64_t, std::uint64_t, std::string, std::optional<std::int64_t>>(
                    "session_id", "last_seq", "event_count", "origin", "applied_event_seq");
  if (!in) return std::move(in).error();
  const auto& [session_id, last_seq, event_count, origin, applied] = *in;
  services::record_frontend_projection(session_id, last_seq, event_count, origin, applied);
  return json(nullptr);
}

TextCommandTask export_diagnostics(AppState& state, const CommandContext&, const json&) {
  // Stays empty when there is no trace store, so the export service has to test it before calling.
  std::function<Task<bool>()> flush;
  // The lambda keeps its own copy of the store handle. A coroutine lambda reads its captures
  // through the closure object, so the function object must outlive the task it returns; moving it
  // into the export call hands that duty over.
  if (auto store = state.trace_store)
    flush = [store]() -> Task<bool> { co_return co_await store->flush(); };
  services::DiagnosticsExportOptions options;
  options.version = CORVANE_VERSION;
  // Without a timeouts object the budget keeps the default that the options type gives it; with
  // one, five seconds is passed along as the fallback for the named setting.
  if (state.timeouts) options.snapshot_budget = state.timeouts->get("diagnostics.snapshot", std::chrono::seconds(5));
  auto answer = co_await services::export_diagnostics_package(*state.runtime, state.db,
                                                              std::move(flush), std::move(options));
  if (!answer) co_return std::move(answer).error();
  // The package answer is already text, so it is wrapped as it is and not parsed into a JSON value
  // first.
  co_return JsonText{std::move(*answer)};
}

}  // namespace corvane::commands
