// One window event of an agent connection: EventEnvelope (which connection, agent process,
// input and run it belongs to) around AcpEvent (what happened), merged into one JSON object.
//
// Text form (to_json): compact JSON, keys in this order: seq, connectionId, instanceId (a
// number), inputId (only when present), execution (only when present), origin (only for a
// turn a paired remote device started: "gateway"), type, then the variant's keys in their
// fixed order. That text is the payload of "acp://event" /
// "acp://background-event" as it reaches the window, byte for byte.
//
// AcpEvent::to_value builds the event alone (type first, no envelope keys) as a value, with
// the same omission and null rules: the gateway forwards events in that form.
//
// read_acp_event_envelope reads what to_json writes and more: keys in any order, "type" also
// as the variant's position 0-15, unknown keys ignored. It refuses (with no partial result)
// text that is not exactly one JSON object, a key given twice, a missing seq / connectionId /
// instanceId / type or required variant key, an unknown type, and a value of the wrong type
// or range anywhere inside, payload records included. inputId and execution given as null
// read as absent; so do the optional variant keys.
//
// Plain data; every function is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/events/payload_types.h"
#include "acp/protocol/messages.h"
#include "core/error.h"
#include "core/record_codec.h"
#include "services/run_records/run_records.h"

namespace corvane::acp::events {

struct AcpEvent {
  // 0: compaction progress; the operation record as the compaction side wrote it.
  struct CompactionUpdate {
    nlohmann::ordered_json operation;
    static constexpr auto json_fields() {
      using T = CompactionUpdate;
      return json_members<T>(json_field("operation", &T::operation));
    }
    bool operator==(const CompactionUpdate&) const = default;
  };
  struct McpReadinessChanged {  // 1 "mcp_readiness"
    McpReadiness readiness;
    static constexpr auto json_fields() {
      using T = McpReadinessChanged;
      return json_members<T>(json_field("readiness", &T::readiness));
    }
    bool operator==(const McpReadinessChanged&) const = default;
  };
  struct ApiRetry {  // 2
    ApiRetryStatus retry;
    static constexpr auto json_fields() {
      using T = ApiRetry;
      return json_members<T>(json_field("retry", &T::retry));
    }
    bool operator==(const ApiRetry&) const = default;
  };
  struct ContentDelta {  // 3
    std::string text;
    static constexpr auto json_fields() {
      using T = ContentDelta;
      return json_members<T>(json_field("text", &T::text));
    }
    bool operator==(const ContentDelta&) const = default;
  };
  struct Thinking {  // 4
    std::string thinking_text;
    static constexpr auto json_fields() {
      using T = Thinking;
      return json_members<T>(json_field("thinkingText", &T::thinking_text));
    }
    bool operator==(const Thinking&) const = default;
  };
  struct ToolCall {  // 5
    std::optional<std::string> exact_tool_name;
    std::string tool_call_id;
    std::string tool_name;
    std::string tool_title;
    std::optional<std::string> tool_input;
    static constexpr auto json_fields() {
      using T = ToolCall;
      return json_members<T>(
          json_field("exactToolName", &T::exact_tool_name),
          json_field("toolCallId", &T::tool_call_id), json_field("toolName", &T::tool_name),
          json_field("toolTitle", &T::tool_title), json_field("toolInput", &T::tool_input));
    }
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolCallUpdate {  // 6
    std::string tool_call_id;
    std::optional<std::string> tool_input;
    std::optional<std::string> tool_output;
    std::string tool_status;
    // The agent names a call when it knows what it does, after a first generic title
    // ("Preparing file…", "Terminal"): absent when the update keeps the title.
    std::optional<std::string> tool_title;
    static constexpr auto json_fields() {
      using T = ToolCallUpdate;
      return json_members<T>(
          json_field("toolCallId", &T::tool_call_id), json_field("toolTitle", &T::tool_title),
          json_field("toolInput", &T::tool_input), json_field("toolOutput", &T::tool_output),
          json_field("toolStatus", &T::tool_status));
    }
    bool operator==(const ToolCallUpdate&) const = default;
  };
  struct PermissionOptionInfo {  // {optionId, name, kind}
    std::string option_id;
    std::string name;
    protocol::PermissionOptionKind kind = protocol::PermissionOptionKind::RejectOnce;
    static constexpr auto json_fields() {
      using T = PermissionOptionInfo;
      return json_record<T>(
          "PermissionOption", json_field("optionId", &T::option_id), json_field("name", &T::name),
          json_field("kind", &T::kind, json_codec<JsonEnumString<protocol::PermissionOptionKind>>));
    }
    bool operator==(const PermissionOptionInfo&) const = default;
  };
  struct PermissionRequest {  // 7
    std::string request_id;
    nlohmann::ordered_json tool_call;  // any value, carried unchanged
    std::vector<PermissionOptionInfo> options;
    static constexpr auto json_fields() {
      using T = PermissionRequest;
      return json_members<T>(json_field("requestId", &T::request_id),
                             json_field("toolCall", &T::tool_call),
                             json_field("options", &T::options));
    }
    bool operator==(const PermissionRequest&) const = default;
  };
  struct PermissionResolved {  // 8
    std::string request_id;
    static constexpr auto json_fields() {
      using T = PermissionResolved;
      return json_members<T>(json_field("requestId", &T::request_id));
    }
    bool operator==(const PermissionResolved&) const = default;
  };
  struct TurnComplete {  // 9: usage written as null when absent
    std::optional<TokenUsage> usage;
    AcpStopReason stop_reason = AcpStopReason::EndTurn;
    static constexpr auto json_fields() {
      using T = TurnComplete;
      return json_members<T>(
          json_field("usage", &T::usage, json_null_when_absent),
          json_field("stopReason", &T::stop_reason, json_codec<StopReasonCodec>));
    }
    bool operator==(const TurnComplete&) const = default;
  };
  struct Error {  // 10
    std::string error;
    static constexpr auto json_fields() {
      using T = Error;
      return json_members<T>(json_field("error", &T::error));
    }
    bool operator==(const Error&) const = default;
  };
  // 11: free text; the system sends "connecting", "connected", "prompting", "disconnected".
  struct StatusChanged {
    std::string status;
    static constexpr auto json_fields() {
      using T = StatusChanged;
      return json_members<T>(json_field("status", &T::status));
    }
    bool operator==(const StatusChanged&) const = default;
  };
  struct UsageUpdate {  // 12
    std::uint64_t used = 0;
    std::uint64_t size = 0;
    static constexpr auto json_fields() {
      using T = UsageUpdate;
      return json_members<T>(json_field("used", &T::used), json_field("size", &T::size));
    }
    bool operator==(const UsageUpdate&) const = default;
  };
  struct ModelChanged {  // 13
    std::string model_id;
    std::string model_name;
    static constexpr auto json_fields() {
      using T = ModelChanged;
      return json_members<T>(json_field("modelId", &T::model_id),
                             json_field("modelName", &T::model_name));
    }
    bool operator==(const ModelChanged&) const = default;
  };
  struct ModelListReady {  // 14
    std::vector<ModelOption> models;
    std::string current_model;
    static constexpr auto json_fields() {
      using T = ModelListReady;
      return json_members<T>(json_field("models", &T::models),
                             json_field("currentModel", &T::current_model));
    }
    bool operator==(const ModelListReady&) const = default;
  };
  struct PlanUpdate {  // 15
    std::vector<PlanEntryInfo> entries;
    static constexpr auto json_fields() {
      using T = PlanUpdate;
      return json_members<T>(json_field("entries", &T::entries));
    }
    bool operator==(const PlanUpdate&) const = default;
  };

  // In the fixed order of the type names below.
  using Variant =
      std::variant<CompactionUpdate, McpReadinessChanged, ApiRetry, ContentDelta, Thinking,
                   ToolCall, ToolCallUpdate, PermissionRequest, PermissionResolved, TurnComplete,
                   Error, StatusChanged, UsageUpdate, ModelChanged, ModelListReady, PlanUpdate>;
  Variant value;

  static constexpr std::array<std::string_view, 16> kTypeNames{
      "compaction_update", "mcp_readiness",      "api_retry",     "content_delta",
      "thinking",          "tool_call",          "tool_call_update", "permission_request",
      "permission_resolved", "turn_complete",    "error",         "status_changed",
      "usage_update",      "model_changed",      "model_list_ready", "plan_update"};

  // The events most callers build.
  static AcpEvent error(std::string text) { return {Error{std::move(text)}}; }
  static AcpEvent status_changed(std::string status) { return {StatusChanged{std::move(status)}}; }
  static AcpEvent turn_complete(std::optional<TokenUsage> usage, AcpStopReason reason) {
    return {TurnComplete{std::move(usage), reason}};
  }

  std::string_view type_name() const { return kTypeNames[value.index()]; }

  // `"type":"...",` and the variant's keys, without braces: what follows the envelope keys.
  void write_fields(std::string& out) const;
  // {"type": ..., variant keys}.
  nlohmann::ordered_json to_value() const;
  // Reads the event from an object's members; keys the variant does not know (envelope keys
  // among them) are ignored.
  static Result<AcpEvent> deserialize(const nlohmann::json& object);

  bool operator==(const AcpEvent&) const = default;
};

// The envelope's origin of a turn a paired remote device started.
inline constexpr std::string_view kRemoteTurnOrigin = "gateway";

struct EventEnvelope {
  std::uint64_t seq = 0;
  std::string connection_id;
  std::uint64_t instance_id = 0;
  std::optional<std::string> input_id;
  std::optional<services::run_store::RunEventContext> execution;
  // Absent for the window's own turns, so their text stays as it was.
  std::optional<std::string> origin;
  AcpEvent event;  // its members follow the envelope's in the same object

  static constexpr auto json_fields() {
    return json_record<EventEnvelope>("EventEnvelope", json_field("seq", &EventEnvelope::seq),
                                      json_field("connectionId", &EventEnvelope::connection_id),
                                      json_field("instanceId", &EventEnvelope::instance_id),
                                      json_field("inputId", &EventEnvelope::input_id),
                                      json_field("execution", &EventEnvelope::execution),
                                      json_field("origin", &EventEnvelope::origin));
  }
  std::string to_json() const;
  bool operator==(const EventEnvelope&) const = default;
};

Result<EventEnvelope> read_acp_event_envelope(std::string_view text);

// The envelope's connectionId, instanceId and event type, read from the head of text in the
// form to_json writes (the keys before "type" in their order) without reading the rest. None
// when the text does not begin that way (other key order, escapes in the id or the type): only
// read_acp_event_envelope says whether the text is an envelope at all. The views point into
// `text`.
struct EventEnvelopeHead {
  std::string_view connection_id;
  std::uint64_t instance_id = 0;
  std::string_view type;
};
std::optional<EventEnvelopeHead> peek_acp_event_envelope_head(std::string_view text);

}  // namespace corvane::acp::events
