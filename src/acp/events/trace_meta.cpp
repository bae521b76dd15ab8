/*
 * Turns the "corvaneTrace" value of a `_meta` object into a typed hint, in two steps. A strict
 * record read comes first, then range checks on the version, time, turn id and turn number, and a
 * failure in either gives nothing instead of an error. TraceSemanticCodec is called back by the
 * record read for the "semantic" key and picks the variant from its "type" tag. The parent tool
 * call id has its own reader, which goes back to the raw JSON when the typed read gives none.
 */
#include "acp/events/trace_meta.h"

#include "core/json_strict.h"

namespace corvane::acp::events {

namespace {

using nlohmann::json;

constexpr std::string_view kTraceKey = "corvaneTrace";
// The position of a name here is the case number in TraceSemanticCodec::read, so the two must
// change together.
constexpr std::array<std::string_view, 4> kSemanticTypes{"session_config", "step_started",
                                                         "assistant_completed", "context"};

const json* trace_value(const json* meta) {
  if (!meta || !meta->is_object()) return nullptr;
  auto it = meta->find(kTraceKey);
  return it == meta->end() ? nullptr : &*it;
}

}  // namespace

Result<CorvaneTraceSemantic> TraceSemanticCodec::read(const json& v) {
  if (!v.is_object()) return json_invalid_type(v, "internally tagged enum CorvaneTraceSemantic");
  auto tag = v.find("type");
  if (tag == v.end()) return json_missing_field("type");
  auto index = read_variant(*tag, std::span<const std::string_view>(kSemanticTypes));
  // A tag that read_variant accepts must still be a JSON string, since the object form is
  // internally tagged.
  if (!index || !tag->is_string()) {
    if (!index) return std::move(index).error();
    return json_invalid_type(*tag, "variant identifier");
  }
  auto as_semantic = [](auto read) -> Result<CorvaneTraceSemantic> {
    if (!read) return std::move(read).error();
    return CorvaneTraceSemantic{std::move(*read)};
  };
  switch (*index) {
    case 0:
      return as_semantic(read_json_record<TraceSemanticSessionConfig>(v));
    // This kind has no fields, so the rest of the object is not read and cannot make it fail.
    case 1:
      return CorvaneTraceSemantic{TraceSemanticStepStarted{}};
    case 2:
      return as_semantic(read_json_record<TraceSemanticAssistantCompleted>(v));
    default:
      return as_semantic(read_json_record<TraceSemanticContext>(v));
  }
}

std::optional<CorvaneTraceMetaV1> read_trace_meta(const json* meta) {
  const json* value = trace_value(meta);
  if (!value) return std::nullopt;
  auto read = read_json<CorvaneTraceMetaV1>(*value);
  if (!read) return std::nullopt;
  if (read->v != 1 || read->occurred_at_ms <= 0 || read->turn_id.empty() || read->turn_no <= 0)
    return std::nullopt;
  return std::move(*read);
}

std::optional<std::string> read_trace_parent_tool_call_id(const json* meta) {
  if (auto full = read_trace_meta(meta); full && full->parent_tool_call_id &&
                                         !full->parent_tool_call_id->empty())
    return full->parent_tool_call_id;
  // A hint with turnNo 0 and parentToolCallId "t1" is rejected above, yet still gives "t1" here.
  const json* value = trace_value(meta);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("parentToolCallId");
  if (it == value->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace corvane::acp::events
