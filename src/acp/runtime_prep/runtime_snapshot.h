// Capturing a runtime configuration snapshot (AgentRuntimeConfig) around the runtime
// preparation: the requests handed to it, the diagnostic batch it runs under, and how a failure
// the preparation reports for a request turns the capture into an error.
//
// Two entry points: chat dispatch captures the snapshot of the session it is about to send to,
// the session worker captures one during its start-up when the pool handed it none. Both run
// the preparation under a new diagnostic context: batch = the next diagnostic sequence number,
// instance = the caller's, generation = the given one.
//
// The preparation itself (MCP servers, views, experts) belongs to the pool and comes in as a
// RuntimePreparation. Nothing is retried here. The pool lock is never held across a capture:
// dispatch reads the session's endpoint and model under the lock first and passes them in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/endpoints/session_options.h"

namespace corvane::acp {

// A history id given but blank: restoring it could silently lose the agent's memory.
inline constexpr std::string_view kHistoryIdMissing =
    "ACP_RELOAD_HISTORY_ID_MISSING: cannot safely restore session history";

// The agent session to restore, as the worker's non-blank check classified it: a text that is
// empty after trimming is blank, which differs from absent.
struct HistoryRequest {
  enum class Kind { Absent, Blank, Known };
  Kind kind = Kind::Absent;
  std::string id;  // the text as given, for Blank and Known

  static HistoryRequest classify(const std::optional<std::string>& text);
  bool operator==(const HistoryRequest&) const = default;
};

// One request of a capture.
struct ReloadIntent {
  std::string session_id;
  std::filesystem::path project_dir;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> model_id;
  HistoryRequest history;
};

using SessionEntryTable = std::map<std::string, services::endpoints::SessionRuntimeEntry>;
// Request key -> failure text (present: that request's preparation failed), in the order the
// preparation yields them.
using FailureTable = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct PreparationOutcome {
  Result<services::endpoints::AgentRuntimeConfig> snapshot;
  FailureTable failures;
};

class RuntimePreparation {
 public:
  virtual ~RuntimePreparation() = default;
  virtual Task<PreparationOutcome> prepare(services::DiagnosticContext context,
                                           SessionEntryTable entries,
                                           std::vector<ReloadIntent> requests,
                                           std::uint64_t generation) = 0;
};

// The context a capture runs under: the next batch, the caller's instance, `generation`.
services::DiagnosticContext capture_context(const services::DiagnosticContext& caller,
                                            std::uint64_t generation);

// Runs the preparation under `context`; its error, else the first failure-table entry's text
// when it holds one (the snapshot is dropped), else the snapshot.
Task<Result<services::endpoints::AgentRuntimeConfig>> run_snapshot_capture(
    RuntimePreparation& preparation, services::DiagnosticContext context, SessionEntryTable entries,
    std::vector<ReloadIntent> requests, std::uint64_t generation);

// The session worker's capture: no session entries.
Task<Result<services::endpoints::AgentRuntimeConfig>> capture_worker_snapshot(
    RuntimePreparation& preparation, services::DiagnosticContext caller,
    std::vector<ReloadIntent> requests, std::uint64_t generation);

// Chat dispatch's capture of one session. `endpoint_id`/`model_id` are the pool's selection of
// the session, read under the pool lock before the call.
struct DispatchCapture {
  std::string session_id;
  std::filesystem::path project_dir;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> model_id;
  std::optional<std::string> history_acp_session_id;
  services::endpoints::SessionRuntimeEntry entry;
  std::uint64_t generation = 0;
};
Task<Result<services::endpoints::AgentRuntimeConfig>> capture_dispatch_snapshot(
    RuntimePreparation& preparation, services::DiagnosticContext caller, DispatchCapture capture);

}  // namespace corvane::acp
