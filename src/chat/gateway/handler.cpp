#include "chat/gateway/handler.h"

#include <cstdio>

#include "core/event_sink.h"
#include "services/db/database.h"
#include "services/diagnostics/operation_records.h"
#include "services/gateway/frames.h"
#include "services/gateway/gateway_secrets.h"
#include "services/gateway/gateway_service.h"
#include "services/redaction/redactor.h"

namespace corvane::chat::gateway {
namespace {

namespace gw = services::gateway;

void log_line(const std::string& line) {
  std::fprintf(stderr, "[Gateway] %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

Task<void> handle_gateway_message(FrameHandlerDeps deps, std::string text) {
  auto frame = gw::GatewayMessage::parse(text);
  if (!frame) {
    const std::string why = services::redact_diagnostic_text(frame.error().text());
    log_line("Invalid frame: " + why);
    services::record_operation_error({}, "gateway", "parse_frame", why);
    co_return;
  }
  if (auto* unbound = std::get_if<gw::BindingUnbound>(&frame->frame)) {
    if (deps.db) {
      Status removed = co_await deps.db->delete_gateway_binding(unbound->payload.binding_id);
      if (!removed) services::record_operation_error({}, "gateway", "binding_unbound", removed.error().text());
      Status forgotten = co_await gw::forget_pairing_secret(deps.db);
      if (!forgotten) services::record_operation_error({}, "gateway", "binding_unbound", forgotten.error().text());
    }
    if (deps.events) deps.events->emit(gw::kGatewayBindingEvent, nlohmann::json{{"paired", false}});
    co_return;
  }
  if (auto* error = std::get_if<gw::ErrorFrame>(&frame->frame)) {
    log_line("Relay error " + error->payload.code + ": " + services::redact_diagnostic_text(error->payload.message));
    co_return;
  }
  // Frames the desktop sends itself are ignored when they come back; remote requests are not
  // served by this build.
  log_line("Frame not served: " + std::string(frame->type()));
}

}  // namespace corvane::chat::gateway
