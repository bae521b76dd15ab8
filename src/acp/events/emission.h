// emit_acp_event: the one way an agent connection's events reach the window.
//
// It wraps the caller's event in its EventEnvelope (seq as given; connectionId = the chat
// session id; instanceId, inputId and execution from the shared state, execution being a
// snapshot of the managed run's context taken at the call), and pushes the envelope's text
// unchanged as the payload of "acp://event", or "acp://background-event" for a background
// connection. In-process listeners of the sink get the same text.
//
// Before the push, the two events that report trouble ("api_retry" and "error") are recorded
// as connection diagnostics with the session, instance (as text), source sequence, input, run
// and leg, so a retry or error is in the diagnostics even when the window is gone.
//
// A push that fails is logged as the warning "Failed to emit ACP event" (error, event_type,
// connection_id, instance_id, source_seq) and forgotten: no retry, nothing for the caller.
//
// Thread safety: callable from any task or thread; holds no lock of its own and never blocks.
// Events of one connection may be pushed out of number order when several tasks emit at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "acp/events/acp_event.h"
#include "acp/events/shared_state.h"

namespace corvane {
struct EventSink;
}
namespace spdlog {
class logger;
}

namespace corvane::acp::events {

inline constexpr std::string_view kAcpEventName = "acp://event";
inline constexpr std::string_view kAcpBackgroundEventName = "acp://background-event";

// The envelope emit_acp_event would push (without pushing it).
EventEnvelope make_event_envelope(const AcpSharedState& state, std::string_view session_id,
                                  std::uint64_t seq, AcpEvent event);

void emit_acp_event(EventSink& sink, const AcpSharedState& state, std::string_view session_id,
                    std::uint64_t seq, AcpEvent event);

// The same with a number taken from the state's counter; returns that number.
std::uint64_t emit_next_acp_event(EventSink& sink, const AcpSharedState& state,
                                  std::string_view session_id, AcpEvent event);

// The log target of the event stream ("corvane::acp::events").
const std::shared_ptr<spdlog::logger>& events_logger();

}  // namespace corvane::acp::events
