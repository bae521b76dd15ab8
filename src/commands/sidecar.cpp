/*
 * Answers the two sidecar commands. Each handler checks that AppState holds the parts it needs,
 * then passes them to a helper that knows nothing of AppState and so can run on a service alone.
 */
#include "commands/sidecar.h"

#include "commands/context/app_state.h"
#include "core/runtime.h"
#include "services/sidecar/sidecar_service.h"

namespace corvane::commands {
namespace {

// Set-up creates the service before commands can run; only a partial state (a test) lacks it.
constexpr const char* kNoService = "Sidecar service is not available";

}  // namespace

Result<nlohmann::json> sidecar_status_text(const sidecar::SidecarService& service) {
  try {
    // The status is dumped to text and that text is wrapped as a JSON string, so the reply is a
    // string and not an object. The replace handler turns invalid UTF-8 into U+FFFD, where the
    // default one would throw.
    return nlohmann::json(sidecar::status_json(service.status())
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return Error::plain(e.what());
  }
}

Task<Result<nlohmann::json>> run_sidecar_retry(sidecar::SidecarService& service, Runtime& runtime,
                                               EventSink& events) {
  auto ready = co_await service.ensure_ready(runtime, events);
  if (!ready) {
    service.record_error(events, ready.error());
    co_return Error::plain(ready.error().text());
  }
  co_return nlohmann::json(nullptr);
}

CommandTask sidecar_status(AppState& state, const CommandContext&, const nlohmann::json&) {
  if (!state.sidecar) co_return Error::plain(kNoService);
  co_return sidecar_status_text(*state.sidecar);
}

CommandTask sidecar_retry(AppState& state, const CommandContext&, const nlohmann::json&) {
  // All three pointers are dereferenced below, so a missing runtime or event sink gives the same
  // text as a missing service.
  if (!state.sidecar || !state.runtime || !state.events) co_return Error::plain(kNoService);
  co_return co_await run_sidecar_retry(*state.sidecar, *state.runtime, *state.events);
}

}  // namespace corvane::commands
