/*
 * Converts between the relay's JSON and the GatewayMessage variant. Writing goes through
 * ordered_frame, on which both to_text and to_value rest. Reading goes through parse, which takes
 * the type out of the value, finds its index in kTypeNames and hands the remaining members to the
 * reader of that variant. Names, variant alternatives and switch cases are tied by position alone,
 * so they must change together.
 */
#include "services/gateway/frames.h"

#include <array>
#include <chrono>

#include "core/json_strict.h"
#include "services/chat_dispatch/dispatch_support.h"

namespace corvane::services::gateway {
namespace {

// Index 4, for instance, is "chat.stream" here, ChatStream in Frame and case 4 in parse.
constexpr std::array<std::string_view, 9> kTypeNames{
    kStatusUpdateType, kMetadataQueryType, kMetadataResponseType, kChatMessageType, kChatStreamType,
    kControlCmdType,   kControlResponseType, kBindingUnboundType, kErrorType};

using Ordered = nlohmann::ordered_json;

// Decides at compile time whether a frame's id is written and required. ChatStream has no id
// member, so neither happens for it; adding one to a struct changes its JSON form.
template <class F>
constexpr bool kHasId = requires(F f) { f.id; };

// ordered_json keeps members in the order they are first assigned, so the order of these
// statements is the order in the text.
Ordered ordered_frame(const GatewayMessage& m) {
  Ordered o = Ordered::object();
  o["type"] = m.type();
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (kHasId<F>) o["id"] = f.id;
        if constexpr (std::is_same_v<F, MetadataQuery>) o["target_device_id"] = json_value_of(f.target_device_id);
        o["timestamp"] = f.timestamp;
        o["payload"] = json_value_of(f.payload);
      },
      m.frame);
  return o;
}

// ---- reading -----------------------------------------------------------------------------

constexpr auto kForm = JsonRecordForm::object_or_array;

// The payload member, read by its record's reader; an error of the member is the frame's.
template <class P>
P payload_member(JsonObjectReader& r, Result<P> (*read)(const nlohmann::json&), Status& fault) {
  // When this yields no member, a default P is returned and no fault is set; that case is left to
  // r.finish() in read_frame.
  const nlohmann::json* raw = r.declare("payload", true);
  if (!raw) return P{};
  auto p = read(*raw);
  if (!p) {
    if (fault) fault = std::move(p).error();
    return P{};
  }
  return std::move(*p);
}

// The reads follow the declared order of the members, which is also the order of the values when a
// record is given as an array. An error from finish() is returned first; a fault inside the
// payload is reported only when finish() succeeds.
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

// Fields not set here keep their defaults, so the text carries current_task and active_session as
// null and progress as 0.0.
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

// Aggregate initialisation here and in the two builders below goes by position, so it depends on
// the declaration order in the structs.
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

// Reparsing the text gives up the member order but keeps the content tied to what to_text writes.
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
    // The type pointer refers into value, so the member is erased from a copy; erasing it from
    // value would leave the pointer dangling.
    members = value;
    members.erase("type");
  } else if (value.is_array()) {
    if (value.empty()) return json_invalid_length(0, "struct GatewayMessage with at least 1 element");
    type = &value[0];
    // An array such as ["chat.stream", 1000, {}] becomes [1000, {}], leaving the readers only the
    // members after the type.
    members = nlohmann::json::array();
    for (std::size_t i = 1; i < value.size(); ++i) members.push_back(value[i]);
  } else {
    return json_invalid_type(value, "internally tagged enum GatewayMessage");
  }
  if (!type->is_string()) return json_invalid_type(*type, "a string");
  auto index = read_variant(*type, std::span<const std::string_view>(kTypeNames));
  if (!index) return std::move(index).error();

  // The default case stands for index 8, the last name; a name added after it would be read as an
  // ErrorFrame until it has its own case.
  switch (*index) {
    case 0:
      return read_frame<StatusUpdate, StatusPayload>(members, "StatusUpdate", &read_json_record<StatusPayload>);
    case 1:
      return read_frame<MetadataQuery, MetadataQueryPayload>(members, "MetadataQuery",
                                                             &read_json_record<MetadataQueryPayload>);
    case 2:
      return read_frame_any_payload<MetadataResponse>(members, "MetadataResponse");
    case 3:
      return read_frame<ChatMessage, ChatMessagePayload>(members, "ChatMessage", &read_json_record<ChatMessagePayload>);
    case 4:
      return read_frame<ChatStream, ChatStreamPayload>(members, "ChatStream", &read_json_record<ChatStreamPayload>);
    case 5:
      return read_frame<ControlCmd, ControlCmdPayload>(members, "ControlCmd", &read_json_record<ControlCmdPayload>);
    case 6:
      return read_frame_any_payload<ControlResponse>(members, "ControlResponse");
    case 7:
      return read_frame<BindingUnbound, UnboundPayload>(members, "BindingUnbound", &read_json_record<UnboundPayload>);
    default:
      return read_frame<ErrorFrame, ErrorPayload>(members, "Error", &read_json_record<ErrorPayload>);
  }
}

void strip_handoff_blocks(std::optional<nlohmann::json>& blocks) {
  if (!blocks) return;
  // A missing or non-string type means no hand-off. The is_string test must come before get_ref,
  // which throws on a mismatched type.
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
  // Each element is tested before it is moved, and order is kept: text, hand-off, text becomes the
  // two texts. The old array holds moved-from elements until blocks is reset or replaced below.
  for (auto& b : *blocks)
    if (!is_handoff(b)) kept.push_back(std::move(b));
  if (kept.empty()) {
    blocks.reset();
    return;
  }
  *blocks = std::move(kept);
}

}  // namespace corvane::services::gateway
