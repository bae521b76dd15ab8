// The agent runtime status commands.
//
//   sidecar_status  -> the current status as JSON text (a string the window parses), for
//                      example "{\"state\":\"checking\"}" before the first run has reported
//   sidecar_retry   -> runs provisioning again and waits for it: null on success; on failure
//                      the `error` status is emitted first, then the command fails with the
//                      same text
//
// Both reach AppState::sidecar and emit through AppState::events; the work is in
// services/sidecar. The provisioning run at launch is one of the app's launch tasks.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "core/task.h"

namespace corvane {
class Runtime;
}
namespace corvane::sidecar {
class SidecarService;
}

namespace corvane::commands {


CommandTask sidecar_status(AppState& state, const CommandContext& ctx,
                                const nlohmann::json& args);
CommandTask sidecar_retry(AppState& state, const CommandContext& ctx,
                               const nlohmann::json& args);

// The commands' work on the service itself (what the handlers above call).
Result<nlohmann::json> sidecar_status_text(const sidecar::SidecarService& service);
Task<Result<nlohmann::json>> run_sidecar_retry(sidecar::SidecarService& service, Runtime& runtime,
                                               EventSink& events);

}  // namespace corvane::commands
