/*
 * Turns a dispatch or worker request into a single preparation run and reduces its outcome to a
 * snapshot or an error. Both capture functions derive a new diagnostic context from the caller's
 * and then go through the same runner. They differ in the session entries: dispatch hands over the
 * entry it already holds, the worker an empty table. No state is kept between captures.
 */
#include "acp/runtime_prep/runtime_snapshot.h"

#include "core/text.h"

namespace corvane::acp {

HistoryRequest HistoryRequest::classify(const std::optional<std::string>& text) {
  if (!text) return {};
  // Blankness is only tested, the text itself is kept: "  " becomes Blank with id "  ", while an
  // absent value becomes Absent with an empty id.
  if (is_blank(*text)) return HistoryRequest{Kind::Blank, *text};
  return HistoryRequest{Kind::Known, *text};
}

services::DiagnosticContext capture_context(const services::DiagnosticContext& caller,
                                            std::uint64_t generation) {
  return services::DiagnosticContext{services::next_diagnostic_sequence(), caller.instance,
                                     generation};
}

Task<Result<services::endpoints::AgentRuntimeConfig>> run_snapshot_capture(
    RuntimePreparation& preparation, services::DiagnosticContext context, SessionEntryTable entries,
    std::vector<ReloadIntent> requests, std::uint64_t generation) {
  PreparationOutcome outcome =
      co_await preparation.prepare(context, std::move(entries), std::move(requests), generation);
  // The preparation's own error is checked first, so it hides whatever the failure table holds.
  if (!outcome.snapshot.ok()) co_return std::move(outcome.snapshot).error();
  // With several requests only the first entry the table yields is looked at.
  if (!outcome.failures.empty() && outcome.failures.front().second) {
    co_return Error::plain(*outcome.failures.front().second);
  }
  co_return std::move(outcome.snapshot);
}

Task<Result<services::endpoints::AgentRuntimeConfig>> capture_worker_snapshot(
    RuntimePreparation& preparation, services::DiagnosticContext caller,
    std::vector<ReloadIntent> requests, std::uint64_t generation) {
  const auto context = capture_context(caller, generation);
  co_return co_await run_snapshot_capture(preparation, context, SessionEntryTable{},
                                          std::move(requests), generation);
}

Task<Result<services::endpoints::AgentRuntimeConfig>> capture_dispatch_snapshot(
    RuntimePreparation& preparation, services::DiagnosticContext caller, DispatchCapture capture) {
  // The fields are copied, not moved, because the session id is needed again as the key of the
  // entry table.
  std::vector<ReloadIntent> requests;
  requests.push_back(ReloadIntent{capture.session_id, capture.project_dir, capture.endpoint_id,
                                  capture.model_id,
                                  HistoryRequest::classify(capture.history_acp_session_id)});
  SessionEntryTable entries;
  entries.emplace(capture.session_id, std::move(capture.entry));
  const auto context = capture_context(caller, capture.generation);
  co_return co_await run_snapshot_capture(preparation, context, std::move(entries),
                                          std::move(requests), capture.generation);
}

}  // namespace corvane::acp
