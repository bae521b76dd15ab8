#include "acp/events/acp_event.h"

#include <charconv>
#include <span>

#include "core/json_strict.h"
#include "core/json_write.h"

namespace corvane::acp::events {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using protocol::PermissionOptionKind;

Result<std::size_t> read_type(const json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    auto index = get_unsigned(v, AcpEvent::kTypeNames.size() - 1, "variant index 0 <= i < 16");
    if (!index) return std::move(index).error();
    return static_cast<std::size_t>(*index);
  }
  if (!v.is_string()) return json_invalid_type(v, "variant identifier");
  const auto& name = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < AcpEvent::kTypeNames.size(); ++i)
    if (AcpEvent::kTypeNames[i] == name) return i;
  return json_unknown_variant(name, std::span<const std::string_view>(AcpEvent::kTypeNames));
}

// The variant at `index`, its members read from `r`. The tag itself is a rule the
// declarations cannot say: a name or a position, beside the members in one object.
template <std::size_t... I>
AcpEvent::Variant read_fields(std::size_t index, JsonObjectReader& r, std::index_sequence<I...>) {
  AcpEvent::Variant out;
  auto read_at = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    if (index == N) read_json_members(r, out.emplace<N>());
  };
  (read_at(std::integral_constant<std::size_t, I>{}), ...);
  return out;
}

// A cursor over the head of an envelope's text; every step fails on anything unexpected.
struct HeadCursor {
  std::string_view text;
  std::size_t at = 0;

  bool literal(std::string_view expected) {
    if (text.substr(at, expected.size()) != expected) return false;
    at += expected.size();
    return true;
  }
  // A string without escapes, its quotes included.
  std::optional<std::string_view> plain_string() {
    if (!literal("\"")) return std::nullopt;
    std::size_t end = at;
    while (end < text.size() && text[end] != '"' && text[end] != '\\') ++end;
    if (end == text.size() || text[end] != '"') return std::nullopt;
    const std::string_view out = text.substr(at, end - at);
    at = end + 1;
    return out;
  }
  std::optional<std::uint64_t> unsigned_number() {
    std::uint64_t n = 0;
    const char* first = text.data() + at;
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), n);
    if (ec != std::errc() || end == first) return std::nullopt;
    at += static_cast<std::size_t>(end - first);
    return n;
  }
  // Steps over one value of any kind, up to the comma or brace after it; what it holds is
  // left to the full reader.
  bool skip_value() {
    const std::size_t start = at;
    int depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (depth == 0 && (c == ',' || c == '}')) return at > start;
      if (c == '"') {
        ++at;
        while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
        if (at >= text.size()) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth < 0) return false;
      }
      ++at;
    }
    return false;
  }
};

}  // namespace

void AcpEvent::write_fields(std::string& out) const {
  out += "\"type\":\"";
  out += type_name();
  out += '"';
  std::visit([&out](const auto& e) { append_json_members(out, e); }, value);
}

ordered_json AcpEvent::to_value() const {
  ordered_json o = ordered_json::object();
  o["type"] = type_name();
  std::visit([&o](const auto& e) { add_json_members(o, e); }, value);
  return o;
}

Result<AcpEvent> AcpEvent::deserialize(const json& object) {
  if (!object.is_object()) return json_invalid_type(object, "internally tagged enum AcpEvent");
  auto tag = object.find("type");
  if (tag == object.end()) return json_missing_field("type");
  auto index = read_type(*tag);
  if (!index) return std::move(index).error();
  JsonObjectReader r(object, kTypeNames[*index]);
  auto fields = read_fields(*index, r, std::make_index_sequence<std::variant_size_v<Variant>>{});
  auto done = r.finish();
  if (!done) return std::move(done).error();
  return AcpEvent{std::move(fields)};
}

std::string EventEnvelope::to_json() const {
  std::string out;
  out.reserve(256);
  append_json_record(out, *this);
  out.back() = ',';  // the event's members continue the object
  event.write_fields(out);
  out += '}';
  return out;
}

std::optional<EventEnvelopeHead> peek_acp_event_envelope_head(std::string_view text) {
  HeadCursor c{text};
  EventEnvelopeHead head;
  if (!c.literal("{\"seq\":") || !c.unsigned_number() || !c.literal(",\"connectionId\":")) return std::nullopt;
  auto id = c.plain_string();
  if (!id || !c.literal(",\"instanceId\":")) return std::nullopt;
  auto instance = c.unsigned_number();
  if (!instance) return std::nullopt;
  head.connection_id = *id;
  head.instance_id = *instance;
  // The optional keys between the instance and the type, in the writer's order.
  for (std::string_view key : {"inputId", "execution", "origin"}) {
    const std::size_t before = c.at;
    if (!c.literal(",\"") || !c.literal(key) || !c.literal("\":")) {
      c.at = before;
      continue;
    }
    if (!c.skip_value()) return std::nullopt;
  }
  if (!c.literal(",\"type\":")) return std::nullopt;
  auto type = c.plain_string();
  if (!type) return std::nullopt;
  head.type = *type;
  return head;
}

Result<EventEnvelope> read_acp_event_envelope(std::string_view text) {
  // The strict reader refuses a repeated key and any trailing text.
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).error();
  const json& object = *parsed;
  auto head = read_json_record<EventEnvelope>(object);
  if (!head) return std::move(head).error();
  EventEnvelope envelope = std::move(*head);

  auto event = AcpEvent::deserialize(object);
  if (!event) return std::move(event).error();
  envelope.event = std::move(*event);
  // The records carried whole keep the member order they were written in.
  auto* compaction = std::get_if<AcpEvent::CompactionUpdate>(&envelope.event.value);
  auto* permission = std::get_if<AcpEvent::PermissionRequest>(&envelope.event.value);
  if (compaction || permission) {
    auto ordered = parse_ordered_json_strict(text);
    if (!ordered) return std::move(ordered).error();
    if (compaction) compaction->operation = std::move((*ordered)["operation"]);
    if (permission) permission->tool_call = std::move((*ordered)["toolCall"]);
  }
  return envelope;
}

}  // namespace corvane::acp::events
