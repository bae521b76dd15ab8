#include "chat/gateway/bridge.h"

#include "acp/events/acp_event.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "services/gateway/frames.h"
#include "services/gateway/gateway_service.h"

namespace corvane::chat::gateway {

namespace gw = services::gateway;
using acp::events::AcpEvent;

std::optional<std::string> remote_agent_status(std::string_view type, std::string_view status) {
  if (type == "turn_complete") return "idle";
  if (type == "error") return "error";
  if (type == "status_changed") {
    if (status == "prompting") return "running";
    if (status == "connected") return "idle";
  }
  return std::nullopt;
}

namespace {

// The event kinds that can give a status, whatever their status text.
bool is_status_event(std::string_view type) {
  return type == "status_changed" || remote_agent_status(type, {}).has_value();
}

}  // namespace

void bridge_agent_event(const std::shared_ptr<gw::GatewayService>& service, const Executor& ex,
                        std::string_view payload) {
  if (!service || service->shutdown_signalled()) return;
  // Most events are another session's and give no status: the head of the text says so
  // without reading the rest, and nothing would be sent for them whether the rest reads or not.
  if (auto head = acp::events::peek_acp_event_envelope_head(payload))
    if (!is_status_event(head->type) && !service->streams(head->connection_id, head->instance_id)) return;
  auto envelope = acp::events::read_acp_event_envelope(payload);
  if (!envelope) return;
  const AcpEvent& event = envelope->event;
  std::string_view status_text;
  if (auto* changed = std::get_if<AcpEvent::StatusChanged>(&event.value)) status_text = changed->status;
  // Status frames are best effort: a full queue drops them.
  if (auto status = remote_agent_status(event.type_name(), status_text))
    (void)service->outbound().try_send(gw::GatewayMessage::status(*status).to_value());

  const bool done = std::holds_alternative<AcpEvent::TurnComplete>(event.value) ||
                    std::holds_alternative<AcpEvent::Error>(event.value);
  auto forwarded = service->forward_stream_event(envelope->connection_id, envelope->instance_id,
                                                 nlohmann::json(event.to_value()), done);
  if (forwarded.final_frame)
    spawn_detached(ex, gw::send_final_stream_frame(service, std::move(*forwarded.final_frame),
                                                   envelope->connection_id, envelope->instance_id));
}

Task<void> end_streams_of_removed_runtimes(std::shared_ptr<acp::AcpPool> pool,
                                          const std::shared_ptr<gw::GatewayService>& service) {
  co_await acp::observe_removed_runtimes(
      std::move(pool), [weak = std::weak_ptr<gw::GatewayService>(service)](const std::string& session, std::uint64_t instance) {
        if (auto g = weak.lock()) (void)g->release_remote_stream(session, instance);
      });
}

}  // namespace corvane::chat::gateway
