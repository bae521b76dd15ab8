// The agent's trace hint: the "corvaneTrace" object in the `_meta` of a session notification,
// which tells which turn and step of the agent's work an update belongs to, when the agent saw
// it, which tool call it hangs under and what kind of event it is.
//
// Reading is strict on types (an integer outside its type, a fractional number or another
// JSON type makes the record unreadable; a missing required key too) and ignores unknown
// keys; null is absent for the optional keys. read_trace_meta then accepts only v 1, a
// positive occurredAtMs, a non-empty turnId and a positive turnNo. Only the object form is
// read. Nothing in the system writes these records.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace corvane::acp::events {

struct TraceSemanticSessionConfig {  // "session_config"
  std::optional<nlohmann::json> model;
  std::optional<nlohmann::json> system_prompt;
  std::optional<std::vector<nlohmann::json>> tools;
  std::optional<std::vector<nlohmann::json>> mcp;
};
struct TraceSemanticStepStarted {};  // "step_started"
struct TraceSemanticAssistantCompleted {  // "assistant_completed"
  std::optional<std::string> text;
  std::optional<nlohmann::json> usage;
  std::optional<std::string> model;
  std::optional<std::int64_t> first_token_at_ms;
};
struct TraceSemanticContext {  // "context"
  std::optional<std::string> context_source;
  std::optional<std::string> text;
};
using CorvaneTraceSemantic =
    std::variant<TraceSemanticSessionConfig, TraceSemanticStepStarted,
                 TraceSemanticAssistantCompleted, TraceSemanticContext>;

struct CorvaneTraceMetaV1 {
  std::uint8_t v = 1;
  std::int64_t occurred_at_ms = 0;
  std::string turn_id;
  std::int64_t turn_no = 0;
  std::optional<std::int64_t> step_no;
  std::optional<std::string> parent_tool_call_id;
  std::optional<std::string> source;
  std::optional<CorvaneTraceSemantic> semantic;

  static Result<CorvaneTraceMetaV1> read_json(const nlohmann::json& v);
};

// The accepted hint of a `_meta` object (nullptr or not an object: nothing).
std::optional<CorvaneTraceMetaV1> read_trace_meta(const nlohmann::json* meta);
// The hint's non-empty parentToolCallId, also from a hint that is otherwise unreadable.
std::optional<std::string> read_trace_parent_tool_call_id(const nlohmann::json* meta);

}  // namespace corvane::acp::events
