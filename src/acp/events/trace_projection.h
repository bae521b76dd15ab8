// The trace records of agent updates and of the session worker's own moments.
//
// project_update_trace writes, for one update of the running turn (none while idle), up to
// four records, in this order:
//   1-2. "step/end" + "step/start" when the update's hint moves the turn to a later step (the
//        turn's step counter only grows, by atomic maximum);
//   3.   the hint's own meaning (index 0): "step/start", "assistant/message",
//        "context/message" or "session/config";
//   4.   the update kind's record (index 1): "tool/call", "tool/progress", "tool/result",
//        "plan/update" or a model "session/config".
// Projection records have the source key "<instance>:<seq>:<index>", so a repeated update
// de-duplicates in the trace store. Hinted records take the hint's time ("sidecar_observed")
// and its source (else "claude-agent-acp"); records of updates without a hint are timed at
// the protocol boundary ("standard_acp_at_native_boundary", also their source label).
//
// The worker's own records (time source "native_observed", one clock reading per call):
//   emit_session_config_trace  after each successful model switch;
//   emit_turn_end_trace        after a turn's "turn_complete": "step/end" and "turn/end" (the
//                              latter keyed by the run's terminal event when the turn is a
//                              managed run; none while that id is unknown), plus the worker
//                              event "turn_finished_without_complete_outcomes" for an
//                              "interrupted" or "outcome_unknown" turn;
//   emit_worker_trace          a worker event (the trace store's runtime repair, which closes
//                              what the instance left open).
//
// The build_* functions are pure and return what the emit_* functions send. Sending never
// blocks and never fails visibly; with no trace store (nullptr) nothing is written.
// Thread safety: any thread; the step counter is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/events/shared_state.h"
#include "acp/events/trace_meta.h"
#include "acp/events/tool_diagnostics.h"
#include "acp/protocol/session_update.h"
#include "services/trace_store/trace_record.h"

namespace corvane::services {
class TraceStore;
}

namespace corvane::acp::events {

inline constexpr std::string_view kStandardAcpSource = "standard_acp_at_native_boundary";
inline constexpr std::string_view kDefaultHintSource = "claude-agent-acp";
inline constexpr std::string_view kTurnBoundarySource = "corvane_turn_boundary";
inline constexpr std::string_view kModelSwitchSource = "corvane_model_switch";
inline constexpr std::string_view kUnsettledTurnLabel = "turn_finished_without_complete_outcomes";

// The trace identity of the running prompt turn.
struct TurnTraceState {
  std::string turn_id;
  std::int64_t turn_no = 0;
  // Added to the hints' step numbers by the notification handler.
  std::int64_t step_offset = 0;
  // The turn's current step; shared by every copy of the state, only ever raised.
  std::shared_ptr<std::atomic<std::int64_t>> step = std::make_shared<std::atomic<std::int64_t>>(1);

  std::int64_t current_step() const { return step->load(); }
};

// A record of the worker's own (time source "native_observed", summary {}, nothing else set).
services::TraceRecord observed_trace_source(std::string session_id, std::string source_key,
                                            std::string event_type, std::int64_t occurred_at_ms);

std::int64_t trace_now_ms();

std::vector<services::TraceRecord> build_update_trace(
    const AcpSharedState& state, std::string_view session_id, std::uint64_t seq,
    const TurnTraceState* turn, const CorvaneTraceMetaV1* hint,
    const protocol::SessionUpdate& update, std::int64_t now_ms,
    const ResultScanner& scanner = default_result_scanner());
void project_update_trace(services::TraceStore* store, const AcpSharedState& state,
                          std::string_view session_id, std::uint64_t seq,
                          const TurnTraceState* turn, const CorvaneTraceMetaV1* hint,
                          const protocol::SessionUpdate& update,
                          const ResultScanner& scanner = default_result_scanner());

services::TraceRecord build_session_config_trace(const AcpSharedState& state,
                                                 std::string_view session_id,
                                                 const TurnTraceState* turn,
                                                 std::string_view model, std::string_view source,
                                                 std::int64_t now_ms);
void emit_session_config_trace(services::TraceStore* store, const AcpSharedState& state,
                               std::string_view session_id, const TurnTraceState* turn,
                               std::string_view model,
                               std::string_view source = kModelSwitchSource);

struct TurnEndTrace {
  std::vector<services::TraceRecord> records;  // "step/end", then "turn/end" when written
  bool unsettled = false;                      // the worker event is sent too
};
TurnEndTrace build_turn_end_trace(const AcpSharedState& state, std::string_view session_id,
                                  const TurnTraceState& turn, std::string_view status,
                                  const nlohmann::json& summary, std::int64_t now_ms);
void emit_turn_end_trace(services::TraceStore* store, const AcpSharedState& state,
                         std::string_view session_id, const TurnTraceState& turn,
                         std::string_view status, const nlohmann::json& summary);

void emit_worker_trace(services::TraceStore* store, const AcpSharedState& state,
                       std::string_view session_id, std::string_view label);

}  // namespace corvane::acp::events
