/*
 * Turns what a session worker has to report into window events and trace records, adding the
 * stored session id to each call. The window side goes through the context's event sink and the
 * trace side through its trace store. Opening a prompt turn is split in two: one method builds the
 * list of records without writing anything, the other stamps the time and hands them to the store
 * in order. Apart from the constructor, nothing here changes the stored members.
 */
#include "acp/worker/worker_events.h"

#include <utility>

#include "acp/events/emission.h"
#include "acp/worker/support.h"
#include "core/event_sink.h"
#include "core/text.h"
#include "services/trace_store/trace_store.h"

namespace corvane::acp::worker {

using nlohmann::json;

namespace {

// Bounds only the preview in the summary of "user/message"; the payload of that record carries the
// whole text.
constexpr std::size_t kPreviewChars = 512;

std::string instance_text(const events::AcpSharedState& s) { return std::to_string(s.instance_id); }

}  // namespace

WorkerOutput::WorkerOutput(events::NotificationContext context, events::AcpSharedState connection,
                           std::string session_id)
    : context_(std::move(context)),
      connection_(std::move(connection)),
      session_id_(std::move(session_id)) {}

void WorkerOutput::emit(const events::AcpSharedState& state, events::AcpEvent event) {
  if (!context_.events) return;
  events::emit_next_acp_event(*context_.events, state, session_id_, std::move(event));
}

void WorkerOutput::status(const events::AcpSharedState& state, std::string status) {
  emit(state, events::AcpEvent::status_changed(std::move(status)));
}

void WorkerOutput::error(const events::AcpSharedState& state, std::string text) {
  emit(state, events::AcpEvent::error(std::move(text)));
}

// Sent straight to the sink under its own event name, not as an AcpEvent, so it takes the instance
// id from the stored connection and needs no state from the caller.
void WorkerOutput::compaction_capability(bool supported) {
  if (!context_.events) return;
  // The session id goes through json's dump, which adds the quotes and escapes; the number and the
  // boolean need neither. Session "s1" on instance 7 gives
  // {"sessionId":"s1","instanceId":7,"supported":true}.
  std::string payload = R"({"sessionId":)" + json(session_id_).dump() + R"(,"instanceId":)" +
                        std::to_string(connection_.instance_id) + R"(,"supported":)" +
                        (supported ? "true" : "false") + "}";
  (void)context_.events->emit_text("compaction://capability", std::move(payload));
}

// A coroutine that holds its arguments by reference: state, turn and notification must stay alive
// until the returned task has finished.
Task<void> WorkerOutput::session_update(const events::AcpSharedState& state,
                                        const events::TurnTraceState* turn,
                                        const protocol::SessionNotification& notification) {
  co_await events::handle_session_notification(context_, state, session_id_, turn, notification);
}

void WorkerOutput::worker_trace(std::string_view label) {
  events::emit_worker_trace(context_.trace, connection_, session_id_, label);
}

void WorkerOutput::session_config_trace(const events::TurnTraceState* turn,
                                        std::string_view model) {
  events::emit_session_config_trace(context_.trace, connection_, session_id_, turn, model);
}

void WorkerOutput::turn_end_trace(const events::AcpSharedState& state,
                                  const events::TurnTraceState& turn, std::string_view status,
                                  const json& summary) {
  events::emit_turn_end_trace(context_.trace, state, session_id_, turn, status, summary);
}

// Takes the clock value as an argument and touches no store, so the same turn, opening and time
// describe the same records.
std::vector<services::TraceRecord> WorkerOutput::build_turn_opening(
    const events::TurnTraceState& turn, const TurnOpening& opening, std::int64_t now_ms) const {
  const std::string instance = instance_text(connection_);
  // Record keys are built from instance and turn number: instance 7, turn 3 gives
  // "native:7:turn:3", to which each record of the turn adds its own suffix.
  const std::string prefix = "native:" + instance + ":turn:" + std::to_string(turn.turn_no);
  // Read once, so that the user, context and step records all name the same step.
  const std::int64_t step = turn.current_step();
  // Fills in what all opening records share. The step number is left to the caller, because
  // "session/config" and "turn/start" carry none.
  auto make = [&](std::string key, const char* type) {
    services::TraceRecord r =
        events::observed_trace_source(session_id_, std::move(key), type, now_ms);
    r.runtime_instance_id = instance;
    r.turn_id = turn.turn_id;
    r.turn_no = turn.turn_no;
    return r;
  };
  std::vector<services::TraceRecord> out;
  if (opening.first_prompt) {
    // This key has no turn number, since the configuration belongs to the instance and not to one
    // turn.
    services::TraceRecord r = make("native:" + instance + ":session-config", "session/config");
    // A missing and an empty model are both written as null. The descriptor is dumped and parsed
    // again to turn the ordered_json into the plain json used by the summary.
    r.summary = {{"source", "corvane_runtime_config"},
                 {"model", opening.current_model && !opening.current_model->empty()
                               ? json(*opening.current_model)
                               : json(nullptr)},
                 {"endpointProtocol", opening.endpoint_protocol},
                 {"descriptor", json::parse(opening.runtime_meta.dump())}};
    out.push_back(std::move(r));
  }
  // A turn that continues its run skips both records, but still gets its context record, if it has
  // blocks, and its step start.
  if (!opening.continues_run) {
    services::TraceRecord start = make(prefix + ":start", "turn/start");
    start.status = "running";
    start.summary = {{"label", "Turn " + std::to_string(turn.turn_no)},
                     {"source", events::kTurnBoundarySource}};
    out.push_back(std::move(start));
    services::TraceRecord user = make(prefix + ":user", "user/message");
    user.step_no = step;
    user.summary = {{"preview", std::string(truncate_chars(opening.text, kPreviewChars))},
                    {"source", "corvane_prompt_boundary"}};
    user.payload = json{{"text", opening.text}};
    out.push_back(std::move(user));
  }
  // Absent blocks, a value that is not an array and an empty array all leave the record out. Only
  // a summary of the blocks is stored here, not their content.
  if (opening.blocks && opening.blocks->is_array() && !opening.blocks->empty()) {
    services::TraceRecord context = make(prefix + ":context", "context/message");
    context.step_no = step;
    context.summary = {{"source", "corvane_prompt_boundary"},
                       {"contextSource", "prompt_blocks"},
                       {"blockCount", opening.blocks->size()},
                       {"blocks", json::parse(summarize_content_blocks(*opening.blocks).dump())}};
    out.push_back(std::move(context));
  }
  // The step number is part of the key, so a later step of the same turn gets a different one:
  // step 2 of the turn above is "native:7:turn:3:step:2:start".
  services::TraceRecord step_start =
      make(prefix + ":step:" + std::to_string(step) + ":start", "step/start");
  step_start.step_no = step;
  step_start.status = "running";
  step_start.summary = {{"label", "Step " + std::to_string(step)},
                        {"source", events::kTurnBoundarySource}};
  out.push_back(std::move(step_start));
  return out;
}

void WorkerOutput::turn_opening_traces(const events::TurnTraceState& turn,
                                       const TurnOpening& opening) {
  // Checked before building, so that without a trace store no record is put together. The clock is
  // read once, giving all records of the opening the same time; their order comes from the list.
  if (!context_.trace) return;
  for (auto& r : build_turn_opening(turn, opening, events::trace_now_ms())) {
    context_.trace->record(std::move(r));
  }
}

}  // namespace corvane::acp::worker
