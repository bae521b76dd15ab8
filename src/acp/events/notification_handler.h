// handle_session_notification: what the session worker calls for every `session/update`
// notification of its agent, one at a time, in arrival order (await each call before the next).
//
// Every `usage_update`, whichever path it then takes, first becomes the connection's latest
// context usage figure (AcpSharedState::context_usage), with the model of its
// `_meta["_claude/model"]`.
//
// The notification's `_meta` chooses the path; the first key present decides:
//   "corvaneBackground"  a background result: stored and announced ("chat://background-result",
//                        or "chat://background-error" with the session id); the update itself
//                        is neither observed, traced nor shown;
//   "corvaneInputAck"    an input acknowledgement (only while a managed run is recorded):
//                        checked (id 1-128 bytes, v the integer 1, else "STEER_ACK_INVALID"),
//                        settled as a steering input, else as a queued input; failures mark the
//                        run for recovery and show a fixed error text;
//   "corvaneCompaction"  a compaction notice, handed on with the raw "corvaneTrace" value;
//   a `compaction_update` of an agent that reports compactions in the standard form: read as
//                        compaction notices (standard_compaction.h), each handed on with a trace
//                        naming the turn's run;
//   otherwise            the ordinary path: the run observes the update (a failure shows
//                        "RUN_CHECKPOINT_SAVE_FAILED: 执行观察尚未持久保存，请保留当前会话" and drops
//                        the update), then ONE sequence number is taken for the update, its
//                        trace records are written, and — unless it is a sub-agent's chunk or
//                        tool update (a parent tool call id in the hint or in
//                        `_meta.claudeCode.parentToolUseId`) — it is mapped to its window event.
//
// The neighbours that settle acknowledgements, store background results and handle compaction
// are reached through NotificationSeams; an empty member behaves as the neighbour's absence
// does: no steering or queued input is known (the acknowledgement is dropped silently), a
// background result cannot be stored (the failure path), a compaction notice is dropped.
//
// Never fails and never ends the worker: every failure is an event or a log line.
// Borrowing: everything passed by reference must live until the returned task completes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acp/events/shared_state.h"
#include "acp/events/tool_diagnostics.h"
#include "acp/events/trace_projection.h"
#include "acp/protocol/session_update.h"
#include "core/error.h"
#include "core/task.h"
#include "services/run_store/managed_run.h"

namespace corvane {
struct EventSink;
}
namespace corvane::services {
class TraceStore;
}

namespace corvane::acp::events {

inline constexpr std::string_view kSteerAckInvalid = "STEER_ACK_INVALID";
inline constexpr std::string_view kSteerAckSaveFailed =
    "STEER_ACK_SAVE_FAILED: 引导交付确认尚未保存，请保留当前会话";
inline constexpr std::string_view kRunInstanceRequired = "RUN_INSTANCE_REQUIRED";
inline constexpr std::string_view kQueueAckSaveFailed =
    "QUEUE_ACK_SAVE_FAILED: 输入交付确认尚未保存，请保留当前会话";
inline constexpr std::string_view kObservationSaveFailed =
    "RUN_CHECKPOINT_SAVE_FAILED: 执行观察尚未持久保存，请保留当前会话";
inline constexpr std::string_view kBackgroundResultEvent = "chat://background-result";
inline constexpr std::string_view kBackgroundErrorEvent = "chat://background-error";
inline constexpr std::string_view kBackgroundUnavailable = "background results are not available";
inline constexpr std::size_t kMaxAckIdBytes = 128;

// A steering input settled by its acknowledgement.
struct SteeringSettlement {
  // The run's context derived from the settled checkpoint (nothing: none could be derived).
  std::optional<services::run_store::RunEventContext> context;
  // Writes the steering inputs' trace records and emits "chat://steering".
  std::function<void()> publish;
};

struct NotificationSeams {
  // Parses, stores and records the usage of a background result; answers the stored message
  // (its JSON form for "chat://background-result") or the failure. Usage recording failures
  // are the seam's to log ("Background message saved; usage recording failed").
  std::function<Task<Result<nlohmann::json>>(std::string session_id, nlohmann::json value)>
      store_background_result;
  // The same for the agent's own model cycle (agent_cycle.h), with the blocks it showed.
  std::function<Task<Result<nlohmann::json>>(std::string session_id, nlohmann::json value,
                                              nlohmann::json blocks)>
      store_agent_cycle;
  // Settles a steering input: nothing when the id is none of the run's steering inputs.
  std::function<Task<Result<std::optional<SteeringSettlement>>>(
      std::string session_id, services::run_store::RunEventContext context, std::string input_id)>
      acknowledge_steering;
  // Settles a queued input; true when it was one (the seam then records the queue trace and
  // emits "chat://queue"), false when the session's queue does not hold it.
  std::function<Task<Result<bool>>(std::string session_id,
                                   services::run_store::RunEventContext context,
                                   std::string input_id)>
      acknowledge_queue;
  // A compaction notice with the raw "corvaneTrace" value of the same `_meta` (when present).
  std::function<Task<void>(AcpSharedState state, std::string session_id,
                           nlohmann::json compaction, std::optional<nlohmann::json> trace)>
      compaction_notice;
  // Keeps a notice for the user in the chat as its own message and tells the window.
  std::function<Task<void>(std::string session_id, std::string text)> chat_notice;
};

// The chat notice for an agent's report in place of an answer: an MCP server of the session's
// that did not start or waits for a sign-in, which the agent sends as a line of text marked
// `_meta.claudeCode.kind = "mcpServerStatus"`; nothing for any other update.
std::optional<std::string> agent_status_notice(const protocol::SessionUpdate& update);

struct NotificationContext {
  EventSink* events = nullptr;
  services::TraceStore* trace = nullptr;  // nullptr: no trace records
  // The run observation's store; with a managed run and no store the update is not observed.
  services::run_store::RunStore* run_store = nullptr;
  services::run_store::LegacyQuestionCalls legacy;
  NotificationSeams seams;
  const ResultScanner* scanner = &default_result_scanner();
};

// The non-empty `_meta.claudeCode.parentToolUseId` of a chunk, tool call or tool call update.
std::optional<std::string> claude_code_parent_tool_use_id(const protocol::SessionUpdate& update);

// Tells the window of a stored background result ("chat://background-result" with the message),
// or of its failure (logged as "Background result persistence failed", "chat://background-error"
// with the session id).
void announce_background_result(const NotificationContext& ctx, std::string_view session_id,
                                const Result<nlohmann::json>& stored);

// The agent took `input_id` into the running turn of `state`'s run: a steering input is settled
// as delivered (the run's context moves to its new leg and the view is published), otherwise the
// queue's acknowledgement takes it. A failed save marks the run for recovery and reports
// "STEER_ACK_SAVE_FAILED: ..." (steering) or the queue's text as an error event.
Task<void> settle_input_acknowledgement(const NotificationContext& ctx, const AcpSharedState& state,
                                        std::string_view session_id, const std::string& input_id);

// The turn of `state` ended: the standard compaction reports still open are fenced
// (StandardCompactionReports::close_open; as interrupted when the turn failed) and handed on
// like the others.
Task<void> close_standard_compactions(const NotificationContext& context, const AcpSharedState& state,
                                      std::string_view session_id, bool interrupted = false);

// A manual compaction turn the agent answered normally without reporting a compaction: its
// operation settles as nothing to compact (StandardCompactionReports::end_manual_unreported),
// handed on like the others; nothing when the agent reported one.
Task<void> settle_unreported_standard_compaction(const NotificationContext& context,
                                                 const AcpSharedState& state, std::string_view session_id);

// A `usage_update` becomes `state`'s latest context usage figure; one that reports nothing used,
// and any other update, are ignored.
void remember_context_usage(const AcpSharedState& state, const protocol::SessionUpdate& update);

// Handles one notification. `turn` is the running prompt turn (nullptr while idle).
Task<void> handle_session_notification(const NotificationContext& context,
                                       const AcpSharedState& state, std::string_view session_id,
                                       const TurnTraceState* turn,
                                       const protocol::SessionNotification& notification);

}  // namespace corvane::acp::events
