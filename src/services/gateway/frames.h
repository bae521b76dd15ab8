// The frames exchanged with the relay over the gateway's WebSocket: one JSON object per text
// message, told apart by its "type". Here alone the frame format lives: the records, the
// builders of what the desktop sends, the two written forms and the reader of what arrives.
//
// Written forms:
// - to_text: compact JSON with "type" first and every member in its declared order; an absent
//   optional string is written as null, never left out.
// - to_value: the same frame as a JSON value, whose keys sort themselves; that is what the
//   outbound queue holds. Key order carries no meaning for any reader.
//
// The reader is strict about what matters (one value, a known type, the members each frame
// needs with their types, an integer timestamp, no member twice) and lenient about the rest:
// unknown members are ignored, "type" may stand anywhere, and a record may be given as an
// array holding its values in declared order.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/record_codec.h"

namespace corvane::services::gateway {

struct StatusPayload {
  std::string agent_status;
  std::optional<std::string> current_task;
  double progress = 0.0;
  std::optional<std::string> active_session;

  static constexpr auto json_fields() {
    return json_record<StatusPayload>(
               "StatusPayload", json_field("agent_status", &StatusPayload::agent_status),
               json_field("current_task", &StatusPayload::current_task, json_null_when_absent),
               json_field("progress", &StatusPayload::progress),
               json_field("active_session", &StatusPayload::active_session, json_null_when_absent))
        .object_or_array();
  }
};

struct ChatStreamPayload {
  std::string session_id;
  nlohmann::json event;
  bool done = false;

  static constexpr auto json_fields() {
    return json_record<ChatStreamPayload>("ChatStreamPayload",
                                          json_field("session_id", &ChatStreamPayload::session_id),
                                          json_field("event", &ChatStreamPayload::event),
                                          json_field("done", &ChatStreamPayload::done))
        .object_or_array();
  }
};

struct ChatMessagePayload {
  std::string session_id;
  std::string project_path;
  std::string content;

  static constexpr auto json_fields() {
    return json_record<ChatMessagePayload>("ChatMessagePayload",
                                           json_field("session_id", &ChatMessagePayload::session_id),
                                           json_field("project_path", &ChatMessagePayload::project_path),
                                           json_field("content", &ChatMessagePayload::content))
        .object_or_array();
  }
};

struct MetadataQueryPayload {
  std::string query;
  nlohmann::json params;

  static constexpr auto json_fields() {
    return json_record<MetadataQueryPayload>(
               "MetadataQueryPayload", json_field("query", &MetadataQueryPayload::query),
               json_field("params", &MetadataQueryPayload::params, json_defaulted))
        .object_or_array();
  }
};

struct ControlCmdPayload {
  std::string action;
  nlohmann::json params;

  static constexpr auto json_fields() {
    return json_record<ControlCmdPayload>("ControlCmdPayload",
                                          json_field("action", &ControlCmdPayload::action),
                                          json_field("params", &ControlCmdPayload::params, json_defaulted))
        .object_or_array();
  }
};

struct UnboundPayload {
  std::string binding_id;

  static constexpr auto json_fields() {
    return json_record<UnboundPayload>("UnboundPayload", json_field("binding_id", &UnboundPayload::binding_id))
        .object_or_array();
  }
};

struct ErrorPayload {
  std::string code;
  std::string message;

  static constexpr auto json_fields() {
    return json_record<ErrorPayload>("ErrorPayload", json_field("code", &ErrorPayload::code),
                                     json_field("message", &ErrorPayload::message))
        .object_or_array();
  }
};

struct StatusUpdate {
  std::int64_t timestamp = 0;
  StatusPayload payload;
};
struct MetadataQuery {
  std::string id;
  std::optional<std::string> target_device_id;
  std::int64_t timestamp = 0;
  MetadataQueryPayload payload;
};
struct MetadataResponse {
  std::string id;
  std::int64_t timestamp = 0;
  nlohmann::json payload;
};
struct ChatMessage {
  std::string id;
  std::int64_t timestamp = 0;
  ChatMessagePayload payload;
};
struct ChatStream {
  std::int64_t timestamp = 0;
  ChatStreamPayload payload;
};
struct ControlCmd {
  std::string id;
  std::int64_t timestamp = 0;
  ControlCmdPayload payload;
};
struct ControlResponse {
  std::string id;
  std::int64_t timestamp = 0;
  nlohmann::json payload;
};
struct BindingUnbound {
  std::int64_t timestamp = 0;
  UnboundPayload payload;
};
struct ErrorFrame {
  std::int64_t timestamp = 0;
  ErrorPayload payload;
};

// The type names, in the order of the variants below.
inline constexpr std::string_view kStatusUpdateType = "status.update";
inline constexpr std::string_view kMetadataQueryType = "metadata.query";
inline constexpr std::string_view kMetadataResponseType = "metadata.response";
inline constexpr std::string_view kChatMessageType = "chat.message";
inline constexpr std::string_view kChatStreamType = "chat.stream";
inline constexpr std::string_view kControlCmdType = "control.cmd";
inline constexpr std::string_view kControlResponseType = "control.response";
inline constexpr std::string_view kBindingUnboundType = "binding.unbound";
inline constexpr std::string_view kErrorType = "error";

// Milliseconds since the Unix epoch, from the system clock, truncated.
std::int64_t now_epoch_ms();

struct GatewayMessage {
  using Frame = std::variant<StatusUpdate, MetadataQuery, MetadataResponse, ChatMessage, ChatStream,
                             ControlCmd, ControlResponse, BindingUnbound, ErrorFrame>;
  Frame frame;

  // Builders of the frames the desktop sends; each stamps the current time.
  static GatewayMessage status(std::string agent_status);
  static GatewayMessage chat_stream(std::string session_id, nlohmann::json event, bool done);
  static GatewayMessage metadata_response(std::string id, nlohmann::json payload);
  static GatewayMessage control_response(std::string id, nlohmann::json payload);
  static GatewayMessage error(std::string code, std::string message);

  // The frame's "type".
  std::string_view type() const;

  std::string to_text() const;
  nlohmann::json to_value() const;

  // One incoming message; the error names the fault (unknown type, missing or repeated member,
  // wrong type, trailing text).
  static Result<GatewayMessage> parse(std::string_view text);
};

// Removes expert hand-off references from a message's blocks before they leave the desktop:
// a single hand-off object, or hand-off elements of an array, go; an array left empty (or
// empty already) becomes absent; any other value stays.
void strip_handoff_blocks(std::optional<nlohmann::json>& blocks);

}  // namespace corvane::services::gateway
