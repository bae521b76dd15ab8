#include "acp/events/acp_event.h"

#include <span>

#include "core/json_strict.h"
#include "core/json_write.h"

namespace corvane::acp::events {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using protocol::PermissionOptionKind;

void key(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

void text_key(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  append_json_quoted(out, value);
}

void optional_text_key(std::string& out, std::string_view name,
                       const std::optional<std::string>& value) {
  if (value) text_key(out, name, *value);
}

// An enumeration written as a JSON string (the one-key object form is refused).
template <class E>
struct StrictEnum {
  E value{};
  static Result<StrictEnum> read_json(const json& v) {
    if (!v.is_string()) return json_invalid_type(v, "a string");
    auto r = JsonRead<E>::read(v);
    if (!r) return std::move(r).error();
    return StrictEnum{*r};
  }
};

// The permission option's own JSON form, read strictly.
struct OptionRecord {
  AcpEvent::PermissionOptionInfo info;
  static Result<OptionRecord> read_json(const json& v) {
    JsonObjectReader r(v, "PermissionOption");
    OptionRecord o;
    o.info.option_id = r.required<std::string>("optionId");
    o.info.name = r.required<std::string>("name");
    o.info.kind = r.required<StrictEnum<PermissionOptionKind>>("kind").value;
    return r.finish(std::move(o));
  }
  void write(std::string& out) const {
    out += "{\"optionId\":";
    append_json_quoted(out, info.option_id);
    text_key(out, "name", info.name);
    key(out, "kind");
    out += '"';
    out += json_enum_name(info.kind);
    out += "\"}";
  }
  ordered_json to_value() const {
    ordered_json o = ordered_json::object();
    o["optionId"] = info.option_id;
    o["name"] = info.name;
    o["kind"] = json_enum_name(info.kind);
    return o;
  }
};

std::vector<OptionRecord> option_records(const std::vector<AcpEvent::PermissionOptionInfo>& in) {
  std::vector<OptionRecord> out;
  out.reserve(in.size());
  for (const auto& o : in) out.push_back(OptionRecord{o});
  return out;
}

// Each variant's keys, in order, for both writers.
struct FieldWriter {
  std::string& out;

  void operator()(const AcpEvent::CompactionUpdate& e) const {
    key(out, "operation");
    out += dump_compact(e.operation);
  }
  void operator()(const AcpEvent::McpReadinessChanged& e) const {
    key(out, "readiness");
    e.readiness.write(out);
  }
  void operator()(const AcpEvent::ApiRetry& e) const {
    key(out, "retry");
    e.retry.write(out);
  }
  void operator()(const AcpEvent::ContentDelta& e) const { text_key(out, "text", e.text); }
  void operator()(const AcpEvent::Thinking& e) const {
    text_key(out, "thinkingText", e.thinking_text);
  }
  void operator()(const AcpEvent::ToolCall& e) const {
    optional_text_key(out, "exactToolName", e.exact_tool_name);
    text_key(out, "toolCallId", e.tool_call_id);
    text_key(out, "toolName", e.tool_name);
    text_key(out, "toolTitle", e.tool_title);
    optional_text_key(out, "toolInput", e.tool_input);
  }
  void operator()(const AcpEvent::ToolCallUpdate& e) const {
    text_key(out, "toolCallId", e.tool_call_id);
    optional_text_key(out, "toolTitle", e.tool_title);
    optional_text_key(out, "toolInput", e.tool_input);
    optional_text_key(out, "toolOutput", e.tool_output);
    text_key(out, "toolStatus", e.tool_status);
  }
  void operator()(const AcpEvent::PermissionRequest& e) const {
    text_key(out, "requestId", e.request_id);
    key(out, "toolCall");
    out += dump_compact(e.tool_call);
    key(out, "options");
    write_list(out, option_records(e.options));
  }
  void operator()(const AcpEvent::PermissionResolved& e) const {
    text_key(out, "requestId", e.request_id);
  }
  void operator()(const AcpEvent::TurnComplete& e) const {
    key(out, "usage");
    if (e.usage)
      e.usage->write(out);
    else
      out += "null";
    text_key(out, "stopReason", stop_reason_name(e.stop_reason));
  }
  void operator()(const AcpEvent::Error& e) const { text_key(out, "error", e.error); }
  void operator()(const AcpEvent::StatusChanged& e) const { text_key(out, "status", e.status); }
  void operator()(const AcpEvent::UsageUpdate& e) const {
    key(out, "used");
    out += std::to_string(e.used);
    key(out, "size");
    out += std::to_string(e.size);
  }
  void operator()(const AcpEvent::ModelChanged& e) const {
    text_key(out, "modelId", e.model_id);
    text_key(out, "modelName", e.model_name);
  }
  void operator()(const AcpEvent::ModelListReady& e) const {
    key(out, "models");
    write_list(out, e.models);
    text_key(out, "currentModel", e.current_model);
  }
  void operator()(const AcpEvent::PlanUpdate& e) const {
    key(out, "entries");
    write_list(out, e.entries);
  }
};

struct ValueWriter {
  ordered_json& o;

  void operator()(const AcpEvent::CompactionUpdate& e) const { o["operation"] = e.operation; }
  void operator()(const AcpEvent::McpReadinessChanged& e) const {
    o["readiness"] = e.readiness.to_value();
  }
  void operator()(const AcpEvent::ApiRetry& e) const { o["retry"] = e.retry.to_value(); }
  void operator()(const AcpEvent::ContentDelta& e) const { o["text"] = e.text; }
  void operator()(const AcpEvent::Thinking& e) const { o["thinkingText"] = e.thinking_text; }
  void operator()(const AcpEvent::ToolCall& e) const {
    if (e.exact_tool_name) o["exactToolName"] = *e.exact_tool_name;
    o["toolCallId"] = e.tool_call_id;
    o["toolName"] = e.tool_name;
    o["toolTitle"] = e.tool_title;
    if (e.tool_input) o["toolInput"] = *e.tool_input;
  }
  void operator()(const AcpEvent::ToolCallUpdate& e) const {
    o["toolCallId"] = e.tool_call_id;
    if (e.tool_title) o["toolTitle"] = *e.tool_title;
    if (e.tool_input) o["toolInput"] = *e.tool_input;
    if (e.tool_output) o["toolOutput"] = *e.tool_output;
    o["toolStatus"] = e.tool_status;
  }
  void operator()(const AcpEvent::PermissionRequest& e) const {
    o["requestId"] = e.request_id;
    o["toolCall"] = e.tool_call;
    o["options"] = list_value(option_records(e.options));
  }
  void operator()(const AcpEvent::PermissionResolved& e) const { o["requestId"] = e.request_id; }
  void operator()(const AcpEvent::TurnComplete& e) const {
    o["usage"] = e.usage ? e.usage->to_value() : ordered_json(nullptr);
    o["stopReason"] = stop_reason_name(e.stop_reason);
  }
  void operator()(const AcpEvent::Error& e) const { o["error"] = e.error; }
  void operator()(const AcpEvent::StatusChanged& e) const { o["status"] = e.status; }
  void operator()(const AcpEvent::UsageUpdate& e) const {
    o["used"] = e.used;
    o["size"] = e.size;
  }
  void operator()(const AcpEvent::ModelChanged& e) const {
    o["modelId"] = e.model_id;
    o["modelName"] = e.model_name;
  }
  void operator()(const AcpEvent::ModelListReady& e) const {
    o["models"] = list_value(e.models);
    o["currentModel"] = e.current_model;
  }
  void operator()(const AcpEvent::PlanUpdate& e) const { o["entries"] = list_value(e.entries); }
};

// A value of any JSON type (null included) that must be present.
struct AnyValue {
  json value;
  static Result<AnyValue> read_json(const json& v) { return AnyValue{v}; }
};

struct StopReasonValue {
  AcpStopReason value = AcpStopReason::Unknown;
  static Result<StopReasonValue> read_json(const json& v) {
    auto r = read_stop_reason(v);
    if (!r) return std::move(r).error();
    return StopReasonValue{*r};
  }
};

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

Result<AcpEvent::Variant> read_fields(std::size_t index, JsonObjectReader& r) {
  using E = AcpEvent;
  switch (index) {
    case 0: return E::Variant{E::CompactionUpdate{ordered_json(r.required<AnyValue>("operation").value)}};
    case 1: return E::Variant{E::McpReadinessChanged{r.required<McpReadiness>("readiness")}};
    case 2: return E::Variant{E::ApiRetry{r.required<ApiRetryStatus>("retry")}};
    case 3: return E::Variant{E::ContentDelta{r.required<std::string>("text")}};
    case 4: return E::Variant{E::Thinking{r.required<std::string>("thinkingText")}};
    case 5: {
      E::ToolCall e;
      e.exact_tool_name = r.optional<std::string>("exactToolName");
      e.tool_call_id = r.required<std::string>("toolCallId");
      e.tool_name = r.required<std::string>("toolName");
      e.tool_title = r.required<std::string>("toolTitle");
      e.tool_input = r.optional<std::string>("toolInput");
      return E::Variant{std::move(e)};
    }
    case 6: {
      E::ToolCallUpdate e;
      e.tool_call_id = r.required<std::string>("toolCallId");
      e.tool_title = r.optional<std::string>("toolTitle");
      e.tool_input = r.optional<std::string>("toolInput");
      e.tool_output = r.optional<std::string>("toolOutput");
      e.tool_status = r.required<std::string>("toolStatus");
      return E::Variant{std::move(e)};
    }
    case 7: {
      E::PermissionRequest e;
      e.request_id = r.required<std::string>("requestId");
      e.tool_call = ordered_json(r.required<AnyValue>("toolCall").value);
      for (auto& o : r.required<std::vector<OptionRecord>>("options")) e.options.push_back(std::move(o.info));
      return E::Variant{std::move(e)};
    }
    case 8: return E::Variant{E::PermissionResolved{r.required<std::string>("requestId")}};
    case 9: {
      E::TurnComplete e;
      e.usage = r.optional<TokenUsage>("usage");
      e.stop_reason = r.required<StopReasonValue>("stopReason").value;
      return E::Variant{std::move(e)};
    }
    case 10: return E::Variant{E::Error{r.required<std::string>("error")}};
    case 11: return E::Variant{E::StatusChanged{r.required<std::string>("status")}};
    case 12: {
      E::UsageUpdate e;
      e.used = r.required<std::uint64_t>("used");
      e.size = r.required<std::uint64_t>("size");
      return E::Variant{e};
    }
    case 13: {
      E::ModelChanged e;
      e.model_id = r.required<std::string>("modelId");
      e.model_name = r.required<std::string>("modelName");
      return E::Variant{std::move(e)};
    }
    case 14: {
      E::ModelListReady e;
      e.models = r.required<std::vector<ModelOption>>("models");
      e.current_model = r.required<std::string>("currentModel");
      return E::Variant{std::move(e)};
    }
    default: return E::Variant{E::PlanUpdate{r.required<std::vector<PlanEntryInfo>>("entries")}};
  }
}

}  // namespace

void AcpEvent::write_fields(std::string& out) const {
  out += "\"type\":\"";
  out += type_name();
  out += '"';
  std::visit(FieldWriter{out}, value);
}

ordered_json AcpEvent::to_value() const {
  ordered_json o = ordered_json::object();
  o["type"] = type_name();
  std::visit(ValueWriter{o}, value);
  return o;
}

Result<AcpEvent> AcpEvent::deserialize(const json& object) {
  if (!object.is_object()) return json_invalid_type(object, "internally tagged enum AcpEvent");
  auto tag = object.find("type");
  if (tag == object.end()) return json_missing_field("type");
  auto index = read_type(*tag);
  if (!index) return std::move(index).error();
  JsonObjectReader r(object, kTypeNames[*index]);
  auto fields = read_fields(*index, r);
  auto done = r.finish();
  if (!done) return std::move(done).error();
  if (!fields) return std::move(fields).error();
  return AcpEvent{std::move(*fields)};
}

std::string EventEnvelope::to_json() const {
  std::string out;
  out.reserve(256);
  out += "{\"seq\":";
  out += std::to_string(seq);
  out += ",\"connectionId\":";
  append_json_quoted(out, connection_id);
  out += ",\"instanceId\":";
  out += std::to_string(instance_id);
  if (input_id) {
    out += ",\"inputId\":";
    append_json_quoted(out, *input_id);
  }
  if (execution) {
    out += ",\"execution\":";
    out += dump_compact(execution->serialize());
  }
  out += ',';
  event.write_fields(out);
  out += '}';
  return out;
}

Result<EventEnvelope> read_acp_event_envelope(std::string_view text) {
  // The strict reader refuses a repeated key and any trailing text.
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).error();
  const json& object = *parsed;
  if (!object.is_object()) return json_invalid_type(object, "struct EventEnvelope");

  JsonObjectReader r(object, "EventEnvelope");
  EventEnvelope envelope;
  envelope.seq = r.required<std::uint64_t>("seq");
  envelope.connection_id = r.required<std::string>("connectionId");
  envelope.instance_id = r.required<std::uint64_t>("instanceId");
  envelope.input_id = r.optional<std::string>("inputId");
  envelope.execution = r.optional<services::run_store::RunEventContext>("execution");
  auto head = r.finish();
  if (!head) return std::move(head).error();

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
