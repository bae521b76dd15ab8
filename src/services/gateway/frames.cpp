#include "services/gateway/frames.h"

#include <array>
#include <chrono>
#include <cmath>

#include "core/json_strict.h"
#include "services/chat_dispatch/dispatch_support.h"

namespace corvane::services::gateway {
namespace {

constexpr std::array<std::string_view, 9> kTypeNames{
    kStatusUpdateType, kMetadataQueryType, kMetadataResponseType, kChatMessageType, kChatStreamType,
    kControlCmdType,   kControlResponseType, kBindingUnboundType, kErrorType};

using Ordered = nlohmann::ordered_json;

Ordered optional_text(const std::optional<std::string>& s) {
  return s ? Ordered(*s) : Ordered(nullptr);
}

// A float that JSON cannot hold is written as null.
Ordered finite_or_null(double v) { return std::isfinite(v) ? Ordered(v) : Ordered(nullptr); }

Ordered to_ordered(const nlohmann::json& v) { return Ordered::parse(v.dump()); }

Ordered payload_of(const StatusPayload& p) {
  Ordered o = Ordered::object();
  o["agent_status"] = p.agent_status;
  o["current_task"] = optional_text(p.current_task);
  o["progress"] = finite_or_null(p.progress);
  o["active_session"] = optional_text(p.active_session);
  return o;
}
Ordered payload_of(const ChatStreamPayload& p) {
  Ordered o = Ordered::object();
  o["session_id"] = p.session_id;
  o["event"] = to_ordered(p.event);
  o["done"] = p.done;
  return o;
}
Ordered payload_of(const ChatMessagePayload& p) {
  Ordered o = Ordered::object();
  o["session_id"] = p.session_id;
  o["project_path"] = p.project_path;
  o["content"] = p.content;
  return o;
}
Ordered payload_of(const MetadataQueryPayload& p) {
  Ordered o = Ordered::object();
  o["query"] = p.query;
  o["params"] = to_ordered(p.params);
  return o;
}
Ordered payload_of(const ControlCmdPayload& p) {
  Ordered o = Ordered::object();
  o["action"] = p.action;
  o["params"] = to_ordered(p.params);
  return o;
}
Ordered payload_of(const UnboundPayload& p) {
  Ordered o = Ordered::object();
  o["binding_id"] = p.binding_id;
  return o;
}
Ordered payload_of(const ErrorPayload& p) {
  Ordered o = Ordered::object();
  o["code"] = p.code;
  o["message"] = p.message;
  return o;
}
Ordered payload_of(const nlohmann::json& any) { return to_ordered(any); }

template <class F>
constexpr bool kHasId = requires(F f) { f.id; };

Ordered ordered_frame(const GatewayMessage& m) {
  Ordered o = Ordered::object();
  o["type"] = m.type();
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (kHasId<F>) o["id"] = f.id;
        if constexpr (std::is_same_v<F, MetadataQuery>) o["target_device_id"] = optional_text(f.target_device_id);
        o["timestamp"] = f.timestamp;
        o["payload"] = payload_of(f.payload);
      },
      m.frame);
  return o;
}

// ---- reading -----------------------------------------------------------------------------

constexpr auto kForm = JsonRecordForm::object_or_array;

Result<StatusPayload> read_status_payload(const nlohmann::json& v) {
  JsonObjectReader r(v, "StatusPayload", kForm);
  StatusPayload p;
  p.agent_status = r.required<std::string>("agent_status");
  p.current_task = r.optional<std::string>("current_task");
  p.progress = r.required<double>("progress");
  p.active_session = r.optional<std::string>("active_session");
  return r.finish(std::move(p));
}
Result<ChatStreamPayload> read_chat_stream_payload(const nlohmann::json& v) {
  JsonObjectReader r(v, "ChatStreamPayload", kForm);
  ChatStreamPayload p;
  p.session_id = r.required<std::string>("session_id");
  p.event = r.required<nlohmann::json>("event");
  p.done = r.required<bool>("done");
  return r.finish(std::move(p));
}
Result<ChatMessagePayload> read_chat_message_payload(const nlohmann::json& v) {
  JsonObjectReader r(v, "ChatMessagePayload", kForm);
  ChatMessagePayload p;
  p.session_id = r.required<std::string>("session_id");
  p.project_path = r.required<std::string>("project_path");
  p.content = r.required<std::string>("content");
  return r.finish(std::move(p));
}
Result<MetadataQueryPayload> read_metadata_query_payload(const nlohmann::json& v) {
  JsonObjectReader r(v, "MetadataQueryPayload", kForm);
  MetadataQueryPayload p;
  p.query = r.required<std::string>("query");
  p.params = r.defaulted<nlohmann::json>("params", nullptr);
  return r.finish(std::move(p));
}
Result<ControlCmdPayload> read_control_cmd_payload(const nlohmann::json& v) {
  JsonObjectReader r(v, "ControlCmdPayload", kForm);
  ControlCmdPayload p;
  p.action = r.required<std::string>("action");
  p.params = r.defaulted<nlohmann::json>("params", nullptr);
  return r.finish(std::move(p));
}
Result<UnboundPayload> read_unbound_payload(const nlohmann::json& v) {
  JsonObjectReader r(v, "UnboundPayload", kForm);
  UnboundPayload p;
  p.binding_id = r.required<std::string>("binding_id");
  return r.finish(std::move(p));
}
Result<ErrorPayload> read_error_payload(const nlohmann::json& v) {
  JsonObjectReader r(v, "ErrorPayload", kForm);
  ErrorPayload p;
  p.code = r.required<std::string>("code");
  p.message = r.required<std::string>("message");
  return r.finish(std::move(p));
}

// The payload member, read by its record's reader; an error of the member is the frame's.
template <class P>
P payload_member(JsonObjectReader& r, Result<P> (*read)(const nlohmann::json&), Status& fault) {
  const nlohmann::json* raw = r.declare("payload", true);
  if (!raw) return P{};
  auto p = read(*raw);
  if (!p) {
    if (fault) fault = std::move(p).error();
    return P{};
  }
  return std::move(*p);
}

template <class F, class P>
Result<GatewayMessage> read_frame(const nlohmann::json& members, std::string_view name,
                                  Result<P> (*read)(const nlohmann::json&)) {
  JsonObjectReader r(members, name, kForm);
  Status fault;
  F f;
  if constexpr (kHasId<F>) f.id = r.required<std::string>("id");
  if constexpr (std::is_same_v<F, MetadataQuery>) f.target_device_id = r.optional<std::string>("target_device_id");
  f.timestamp = r.required<std::int64_t>("timestamp");
  f.payload = payload_member<P>(r, read, fault);
  auto st = r.finish();
  if (!st) return std::move(st).error();
  if (!fault) return std::move(fault).error();
  return GatewayMessage{std::move(f)};
}

template <class F>
Result<GatewayMessage> read_frame_any_payload(const nlohmann::json& members, std::string_view name) {
  JsonObjectReader r(members, name, kForm);
  F f;
  f.id = r.required<std::string>("id");
  f.timestamp = r.required<std::int64_t>("timestamp");
  f.payload = r.required<nlohmann::json>("payload");
  return r.finish(GatewayMessage{std::move(f)});
}

}  // namespace

std::int64_t now_epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

GatewayMessage GatewayMessage::status(std::string agent_status) {
  StatusUpdate f;
  f.timestamp = now_epoch_ms();
  f.payload.agent_status = std::move(agent_status);
  return GatewayMessage{std::move(f)};
}

GatewayMessage GatewayMessage::chat_stream(std::string session_id, nlohmann::json event, bool done) {
  ChatStream f;
  f.timestamp = now_epoch_ms();
  f.payload = ChatStreamPayload{std::move(session_id), std::move(event), done};
  return GatewayMessage{std::move(f)};
}

GatewayMessage GatewayMessage::metadata_response(std::string id, nlohmann::json payload) {
  return GatewayMessage{MetadataResponse{std::move(id), now_epoch_ms(), std::move(payload)}};
}

GatewayMessage GatewayMessage::control_response(std::string id, nlohmann::json payload) {
  return GatewayMessage{ControlResponse{std::move(id), now_epoch_ms(), std::move(payload)}};
}

GatewayMessage GatewayMessage::error(std::string code, std::string message) {
  return GatewayMessage{ErrorFrame{now_epoch_ms(), ErrorPayload{std::move(code), std::move(message)}}};
}

std::string_view GatewayMessage::type() const { return kTypeNames[frame.index()]; }

std::string GatewayMessage::to_text() const { return ordered_frame(*this).dump(); }

nlohmann::json GatewayMessage::to_value() const { return nlohmann::json::parse(to_text()); }

Result<GatewayMessage> GatewayMessage::parse(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).error();
  nlohmann::json value = std::move(*parsed);

  // The type first, wherever it stands; the rest waits until the variant is known.
  nlohmann::json members;
  const nlohmann::json* type = nullptr;
  if (value.is_object()) {
    auto it = value.find("type");
    if (it == value.end()) return json_missing_field("type");
    type = &*it;
    members = value;
    members.erase("type");
  } else if (value.is_array()) {
    if (value.empty()) return json_invalid_length(0, "struct GatewayMessage with at least 1 element");
    type = &value[0];
    members = nlohmann::json::array();
    for (std::size_t i = 1; i < value.size(); ++i) members.push_back(value[i]);
  } else {
    return json_invalid_type(value, "internally tagged enum GatewayMessage");
  }
  if (!type->is_string()) return json_invalid_type(*type, "a string");
  auto index = read_variant(*type, std::span<const std::string_view>(kTypeNames));
  if (!index) return std::move(index).error();

  switch (*index) {
    case 0:
      return read_frame<StatusUpdate, StatusPayload>(members, "StatusUpdate", &read_status_payload);
    case 1:
      return read_frame<MetadataQuery, MetadataQueryPayload>(members, "MetadataQuery",
                                                             &read_metadata_query_payload);
    case 2:
      return read_frame_any_payload<MetadataResponse>(members, "MetadataResponse");
    case 3:
      return read_frame<ChatMessage, ChatMessagePayload>(members, "ChatMessage", &read_chat_message_payload);
    case 4:
      return read_frame<ChatStream, ChatStreamPayload>(members, "ChatStream", &read_chat_stream_payload);
    case 5:
      return read_frame<ControlCmd, ControlCmdPayload>(members, "ControlCmd", &read_control_cmd_payload);
    case 6:
      return read_frame_any_payload<ControlResponse>(members, "ControlResponse");
    case 7:
      return read_frame<BindingUnbound, UnboundPayload>(members, "BindingUnbound", &read_unbound_payload);
    default:
      return read_frame<ErrorFrame, ErrorPayload>(members, "Error", &read_error_payload);
  }
}

void strip_handoff_blocks(std::optional<nlohmann::json>& blocks) {
  if (!blocks) return;
  auto is_handoff = [](const nlohmann::json& b) {
    if (!b.is_object()) return false;
    auto t = b.find("type");
    return t != b.end() && t->is_string() &&
           t->get_ref<const std::string&>() == chat_dispatch::kHandoffBlockType;
  };
  if (blocks->is_object()) {
    if (is_handoff(*blocks)) blocks.reset();
    return;
  }
  if (!blocks->is_array()) return;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& b : *blocks)
    if (!is_handoff(b)) kept.push_back(std::move(b));
  if (kept.empty()) {
    blocks.reset();
    return;
  }
  *blocks = std::move(kept);
}

}  // namespace corvane::services::gateway
