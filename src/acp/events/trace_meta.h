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
#include "core/record_codec.h"

namespace corvane::acp::events {

struct TraceSemanticSessionConfig {  // "session_config"
  std::optional<nlohmann::json> model;
  std::optional<nlohmann::json> system_prompt;
  std::optional<std::vector<nlohmann::json>> tools;
  std::optional<std::vector<nlohmann::json>> mcp;

  static constexpr auto json_fields() {
    using T = TraceSemanticSessionConfig;
    return json_record<T>("SessionConfig", json_field("model", &T::model),
                          json_field("systemPrompt", &T::system_prompt),
                          json_field("tools", &T::tools), json_field("mcp", &T::mcp));
  }
};
struct TraceSemanticStepStarted {};  // "step_started"
struct TraceSemanticAssistantCompleted {  // "assistant_completed"
  std::optional<std::string> text;
  std::optional<nlohmann::json> usage;
  std::optional<std::string> model;
  std::optional<std::int64_t> first_token_at_ms;

  static constexpr auto json_fields() {
    using T = TraceSemanticAssistantCompleted;
    return json_record<T>("AssistantCompleted", json_field("text", &T::text),
                          json_field("usage", &T::usage), json_field("model", &T::model),
                          json_field("firstTokenAtMs", &T::first_token_at_ms));
  }
};
struct TraceSemanticContext {  // "context"
  std::optional<std::string> context_source;
  std::optional<std::string> text;

  static constexpr auto json_fields() {
    using T = TraceSemanticContext;
    return json_record<T>("Context", json_field("contextSource", &T::context_source),
                          json_field("text", &T::text));
  }
};
using CorvaneTraceSemantic =
    std::variant<TraceSemanticSessionConfig, TraceSemanticStepStarted,
                 TraceSemanticAssistantCompleted, TraceSemanticContext>;

// The semantic object: internally tagged by "type", a rule a declaration cannot say.
struct TraceSemanticCodec {
  static Result<CorvaneTraceSemantic> read(const nlohmann::json& v);
};

struct CorvaneTraceMetaV1 {
  std::uint8_t v = 1;
  std::int64_t occurred_at_ms = 0;
  std::string turn_id;
  std::int64_t turn_no = 0;
  std::optional<std::int64_t> step_no;
  std::optional<std::string> parent_tool_call_id;
  std::optional<std::string> source;
  std::optional<CorvaneTraceSemantic> semantic;

  static constexpr auto json_fields() {
    using T = CorvaneTraceMetaV1;
    return json_record<T>(
        "CorvaneTraceMetaV1", json_field("v", &T::v),
        json_field("occurredAtMs", &T::occurred_at_ms), json_field("turnId", &T::turn_id),
        json_field("turnNo", &T::turn_no), json_field("stepNo", &T::step_no),
        json_field("parentToolCallId", &T::parent_tool_call_id), json_field("source", &T::source),
        json_field("semantic", &T::semantic, json_codec<TraceSemanticCodec>));
  }
};

// The accepted hint of a `_meta` object (nullptr or not an object: nothing).
std::optional<CorvaneTraceMetaV1> read_trace_meta(const nlohmann::json* meta);
// The hint's non-empty parentToolCallId, also from a hint that is otherwise unreadable.
std::optional<std::string> read_trace_parent_tool_call_id(const nlohmann::json* meta);

}  // namespace corvane::acp::events
