#include "acp/events/trace_meta.h"

#include "core/json_strict.h"

namespace corvane::acp::events {

namespace {

using nlohmann::json;

constexpr std::string_view kTraceKey = "corvaneTrace";
constexpr std::array<std::string_view, 4> kSemanticTypes{"session_config", "step_started",
                                                         "assistant_completed", "context"};

struct SemanticRecord {
  CorvaneTraceSemantic value;
  static Result<SemanticRecord> read_json(const json& v) {
    if (!v.is_object()) return json_invalid_type(v, "internally tagged enum CorvaneTraceSemantic");
    auto tag = v.find("type");
    if (tag == v.end()) return json_missing_field("type");
    auto index = read_variant(*tag, std::span<const std::string_view>(kSemanticTypes));
    if (!index || !tag->is_string()) {
      if (!index) return std::move(index).error();
      return json_invalid_type(*tag, "variant identifier");
    }
    switch (*index) {
      case 0: {
        JsonObjectReader r(v, "SessionConfig");
        TraceSemanticSessionConfig s;
        s.model = r.optional<json>("model");
        s.system_prompt = r.optional<json>("systemPrompt");
        s.tools = r.optional<std::vector<json>>("tools");
        s.mcp = r.optional<std::vector<json>>("mcp");
        auto done = r.finish(std::move(s));
        if (!done) return std::move(done).error();
        return SemanticRecord{std::move(*done)};
      }
      case 1:
        return SemanticRecord{TraceSemanticStepStarted{}};
      case 2: {
        JsonObjectReader r(v, "AssistantCompleted");
        TraceSemanticAssistantCompleted s;
        s.text = r.optional<std::string>("text");
        s.usage = r.optional<json>("usage");
        s.model = r.optional<std::string>("model");
        s.first_token_at_ms = r.optional<std::int64_t>("firstTokenAtMs");
        auto done = r.finish(std::move(s));
        if (!done) return std::move(done).error();
        return SemanticRecord{std::move(*done)};
      }
      default: {
        JsonObjectReader r(v, "Context");
        TraceSemanticContext s;
        s.context_source = r.optional<std::string>("contextSource");
        s.text = r.optional<std::string>("text");
        auto done = r.finish(std::move(s));
        if (!done) return std::move(done).error();
        return SemanticRecord{std::move(*done)};
      }
    }
  }
};

const json* trace_value(const json* meta) {
  if (!meta || !meta->is_object()) return nullptr;
  auto it = meta->find(kTraceKey);
  return it == meta->end() ? nullptr : &*it;
}

}  // namespace

Result<CorvaneTraceMetaV1> CorvaneTraceMetaV1::read_json(const json& v) {
  JsonObjectReader r(v, "CorvaneTraceMetaV1");
  CorvaneTraceMetaV1 m;
  m.v = r.required<std::uint8_t>("v");
  m.occurred_at_ms = r.required<std::int64_t>("occurredAtMs");
  m.turn_id = r.required<std::string>("turnId");
  m.turn_no = r.required<std::int64_t>("turnNo");
  m.step_no = r.optional<std::int64_t>("stepNo");
  m.parent_tool_call_id = r.optional<std::string>("parentToolCallId");
  m.source = r.optional<std::string>("source");
  if (auto semantic = r.optional<SemanticRecord>("semantic")) m.semantic = std::move(semantic->value);
  return r.finish(std::move(m));
}

std::optional<CorvaneTraceMetaV1> read_trace_meta(const json* meta) {
  const json* value = trace_value(meta);
  if (!value) return std::nullopt;
  auto read = CorvaneTraceMetaV1::read_json(*value);
  if (!read) return std::nullopt;
  if (read->v != 1 || read->occurred_at_ms <= 0 || read->turn_id.empty() || read->turn_no <= 0)
    return std::nullopt;
  return std::move(*read);
}

std::optional<std::string> read_trace_parent_tool_call_id(const json* meta) {
  if (auto full = read_trace_meta(meta); full && full->parent_tool_call_id &&
                                         !full->parent_tool_call_id->empty())
    return full->parent_tool_call_id;
  const json* value = trace_value(meta);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("parentToolCallId");
  if (it == value->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace corvane::acp::events
