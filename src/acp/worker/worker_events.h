// What the session worker tells the window and the trace, on top of the agent event stream
// (acp/events): its events under the connection's or the turn's shared state, the agent's
// session updates through the notification handler, and its own trace records (the records
// that open a turn here; model switches, turn ends and worker events through acp/events).
//
// Events and records are handed on without waiting; nothing here fails the worker.
//
// Thread safety: one WorkerOutput per worker; the guards of a turn may call it from wherever
// they are dropped (every member only hands values on).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/events/acp_event.h"
#include "acp/events/notification_handler.h"
#include "acp/events/shared_state.h"
#include "acp/events/trace_projection.h"
#include "acp/protocol/session_update.h"
#include "core/task.h"

namespace corvane {
struct EventSink;
}

namespace corvane::acp::worker {

class WorkerOutput {
 public:
  // `context.events` may be null (no window); `context.trace` null writes no records.
  WorkerOutput(events::NotificationContext context, events::AcpSharedState connection,
               std::string session_id);

  const events::AcpSharedState& connection() const { return connection_; }
  const std::string& session_id() const { return session_id_; }
  const events::NotificationContext& context() const { return context_; }

  // ---- events (under `state`: the connection's, or a turn's copy)
  void emit(const events::AcpSharedState& state, events::AcpEvent event);
  void status(const events::AcpSharedState& state, std::string status);
  void error(const events::AcpSharedState& state, std::string text);
  // "compaction://capability" {sessionId, instanceId (a number), supported}.
  void compaction_capability(bool supported);

  // One session update of the agent (turn null while idle).
  Task<void> session_update(const events::AcpSharedState& state, const events::TurnTraceState* turn,
                            const protocol::SessionNotification& notification);

  // ---- trace records
  void worker_trace(std::string_view label);
  void session_config_trace(const events::TurnTraceState* turn, std::string_view model);
  void turn_end_trace(const events::AcpSharedState& state, const events::TurnTraceState& turn,
                      std::string_view status, const nlohmann::json& summary);

  // The records that open a prompt turn, in order: "session/config" (first prompt only),
  // "turn/start" and "user/message" (unless the turn continues its run), "context/message"
  // (window blocks present), "step/start".
  struct TurnOpening {
    bool first_prompt = false;
    std::optional<std::string> current_model;
    std::string endpoint_protocol;
    nlohmann::ordered_json runtime_meta;
    bool continues_run = false;
    std::string text;
    std::optional<nlohmann::json> blocks;
  };
  std::vector<services::TraceRecord> build_turn_opening(const events::TurnTraceState& turn,
                                                        const TurnOpening& opening,
                                                        std::int64_t now_ms) const;
  void turn_opening_traces(const events::TurnTraceState& turn, const TurnOpening& opening);

 private:
  events::NotificationContext context_;
  events::AcpSharedState connection_;
  std::string session_id_;
};

}  // namespace corvane::acp::worker
