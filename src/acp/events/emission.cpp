/*
 * Turns an event into its envelope text and pushes it to the sink, leaving a diagnostic and a
 * replayable copy on the way. emit_next_acp_event draws a sequence number and hands over to
 * emit_acp_event, which records the diagnostic, builds the envelope, keeps the text for late pages
 * and pushes last. That order matters, because the event and then the text are moved from as they
 * pass along.
 */
#include "acp/events/emission.h"

#include <spdlog/spdlog.h>

#include "acp/events/tool_diagnostics.h"
#include "core/event_sink.h"
#include "core/logging.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/run_store/managed_run.h"

namespace corvane::acp::events {

const std::shared_ptr<spdlog::logger>& events_logger() {
  static const auto log = log_target("corvane::acp::events");
  return log;
}

namespace {

// Step 3 of the emission: the connection diagnostic of a retry or an error.
void record_event_diagnostic(const AcpSharedState& state, std::string_view session_id,
                             std::uint64_t seq, const AcpEvent& event) {
  // Events that yield no diagnostic fields end here. For the others, runId and legId are written
  // as null when no managed run is attached.
  auto fields = acp_event_diagnostic(event);
  if (!fields) return;
  std::optional<services::run_store::RunEventContext> run;
  if (state.managed_run) run = state.managed_run->event_context();
  (*fields)["sessionId"] = session_id;
  (*fields)["instanceId"] = std::to_string(state.instance_id);
  (*fields)["sourceSeq"] = seq;
  (*fields)["inputId"] = state.input_id ? nlohmann::json(*state.input_id) : nlohmann::json();
  (*fields)["runId"] = run ? nlohmann::json(run->lease.run_id) : nlohmann::json();
  (*fields)["legId"] = run ? nlohmann::json(run->lease.leg_id) : nlohmann::json();
  if (state.diagnostic_context)
    services::record_connection_diagnostic(*state.diagnostic_context, event.type_name(), *fields);
  else
    services::record_connection_diagnostic(event.type_name(), *fields);
}

// Compared with the spellings in AcpEvent::kTypeNames; a name changed there alone would silently
// stop being remembered.
bool is_session_state(std::string_view type) {
  return type == "model_list_ready" || type == "model_changed" || type == "usage_update" ||
         type == "mcp_readiness";
}

// A page that joins during the turn reads the turn back from the run's log; the log opens with
// the connection's session state, which was pushed before the turn.
void keep_for_late_pages(const AcpSharedState& state, std::string_view type,
                         const std::string& text) {
  if (state.managed_run) {
    services::run_store::TurnEventLog& log = state.managed_run->turn_events();
    // Held state goes in only ahead of the turn's first event. It must be read before remember
    // below: if that first event is itself a "model_changed", remembering it earlier could put its
    // text in the log twice.
    if (log.empty()) {
      for (std::string& held : state.state_events->texts()) log.append(std::move(held));
    }
    log.append(text);
  }
  // Outside the run check, so state that arrives between turns is held for the next log.
  if (is_session_state(type)) state.state_events->remember(type, text);
}

}  // namespace

EventEnvelope make_event_envelope(const AcpSharedState& state, std::string_view session_id,
                                  std::uint64_t seq, AcpEvent event) {
  EventEnvelope envelope;
  envelope.seq = seq;
  envelope.connection_id = std::string(session_id);
  envelope.instance_id = state.instance_id;
  envelope.input_id = state.input_id;
  if (state.managed_run) envelope.execution = state.managed_run->event_context();
  if (state.remote_turn) envelope.origin = std::string(kRemoteTurnOrigin);
  envelope.event = std::move(event);
  return envelope;
}

void emit_acp_event(EventSink& sink, const AcpSharedState& state, std::string_view session_id,
                    std::uint64_t seq, AcpEvent event) {
  // Views the static name table, not the event, so it stays valid after the event is moved into
  // the envelope.
  const std::string_view type = event.type_name();
  events_logger()->debug("Emitting ACP event: event_type={}", type);
  record_event_diagnostic(state, session_id, seq, event);

  const EventEnvelope envelope = make_event_envelope(state, session_id, seq, std::move(event));
  const std::string_view name = state.background ? kAcpBackgroundEventName : kAcpEventName;
  std::string text = envelope.to_json();
  // Must come before the push, which moves the text away. Background events are not kept.
  if (!state.background) keep_for_late_pages(state, type, text);
  // A failed push is logged and goes no further; the diagnostic and the kept copy remain.
  Status pushed = sink.emit_text(name, std::move(text));
  if (!pushed) {
    events_logger()->warn(
        "Failed to emit ACP event: error={} event_type={} connection_id={} instance_id={} "
        "source_seq={}",
        pushed.error().text(), type, session_id, state.instance_id, seq);
  }
}

std::uint64_t emit_next_acp_event(EventSink& sink, const AcpSharedState& state,
                                  std::string_view session_id, AcpEvent event) {
  // The number is used up even when the push fails, and the caller gets it back either way.
  const std::uint64_t seq = state.next_seq();
  emit_acp_event(sink, state, session_id, seq, std::move(event));
  return seq;
}

}  // namespace corvane::acp::events
