// How one agent `session/update` becomes (at most) one window event.
//
//   agent_message_chunk   "content_delta" for a non-empty text; an empty text carries the
//                         agent's notices in the chunk's `_meta`: "corvane.mcpReadiness" gives
//                         "mcp_readiness" (or nothing when refused), else "corvane.apiRetry"
//                         gives "api_retry" when its values are in range (logged as
//                         "SDK API retry"); anything else gives nothing
//   agent_thought_chunk   "thinking" for a text block (also empty)
//   tool_call             "tool_call": name = first word of the title, lower-cased ("tool"
//                         when there is none), exact name from `_meta.claudeCode.toolName`
//   tool_call_update      "tool_call_update": status "pending", "inprogress", "completed",
//                         "failed", or "" when the update has none; a completed or failed
//                         update without `rawOutput` takes its output from the text of its
//                         content (a command's without the console fence)
//   plan                  "plan_update"
//   config_option_update  "model_changed" when an option has the id "model" (every time)
//   usage_update          "usage_update" (used, size)
//   session_info_update   "api_retry" for a retry warning of the agent's failure reports
//                         (session_failure.h), with the attempt, the cause and the wait it
//                         names and no delay or status; its other reports give nothing
//   every other kind      nothing
//
// Tool input and output travel as text: a JSON string's content, "" for null, the compact
// text (keys in byte order) of anything else.
//
// Stateless; map_update_event is pure, map_session_update_event hands its event to
// emit_acp_event with the caller's sequence number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/events/acp_event.h"
#include "acp/events/shared_state.h"
#include "acp/protocol/session_update.h"

namespace corvane {
struct EventSink;
}

namespace corvane::acp::events {

// null -> "", a string -> its content, anything else -> compact text with sorted keys.
std::string json_value_text(const nlohmann::json& value);

// The model option of a session's configuration options (the first whose id is "model").
struct ModelConfig {
  std::string current;
  std::string current_label;  // the name of the current value, else the value itself
  std::vector<ModelOption> models;
};
std::optional<ModelConfig> model_options_from_config(
    const std::vector<protocol::SessionConfigOption>& options);

std::optional<AcpEvent> map_agent_message_chunk(const protocol::AgentMessageChunk& chunk);
std::optional<AcpEvent> map_update_event(const protocol::SessionUpdate& update);

void map_session_update_event(EventSink& sink, const AcpSharedState& state,
                              std::string_view session_id, std::uint64_t seq,
                              const protocol::SessionUpdate& update);

}  // namespace corvane::acp::events
