/*
 * Translates one session update from the agent into at most one event for the window and emits it.
 * The outermost call asks the pure mapper for an event; the mapper tests which alternative the
 * update holds and passes it to a small builder for that kind. Builders return an empty optional
 * when the update carries nothing to show, and that ends the path before the sink is touched.
 * Nothing is remembered between updates, so each event is built from its own update alone.
 */
#include "acp/events/update_mapping.h"

#include <cmath>

#include <spdlog/spdlog.h>

#include "acp/events/emission.h"
#include "acp/events/tool_diagnostics.h"
#include "acp/protocol/session_failure.h"
#include "core/json_write.h"
#include "core/logging.h"
#include "core/text.h"
#include "services/endpoints/model_catalog.h"

namespace corvane::acp::events {

namespace {

using nlohmann::json;
namespace p = protocol;

// The first white-space separated word of a title, lower-cased; "tool" when there is none.
std::string tool_name_of(std::string_view title) {
  // "  Read file.txt" is trimmed to "Read file.txt", the scan stops at byte 4, and the result is
  // "read".
  const std::string_view rest = trim_start(title);
  std::size_t end = 0;
  while (end < rest.size()) {
    const Utf8Scalar c = decode_utf8(rest, end);
    // A byte sequence that fails to decode never ends the word; the scan steps over it and it
    // stays in the name.
    if (is_unicode_space(c.cp) && c.valid) break;
    end += c.length;
  }
  if (end == 0) return "tool";
  return to_lower(rest.substr(0, end));
}

// The window's spelling of a tool status: the status's name lower-cased ("inprogress").
std::string_view tool_status_text(const std::optional<p::ToolCallStatus>& status) {
  if (!status) return "";
  switch (*status) {
    case p::ToolCallStatus::Pending: return "pending";
    case p::ToolCallStatus::InProgress: return "inprogress";
    case p::ToolCallStatus::Completed: return "completed";
    case p::ToolCallStatus::Failed: return "failed";
  }
  // Reached only by a value outside the four cases. With no default label, compilers can warn here
  // when an enumerator is added.
  return "";
}

// Attempts count from 1 up to and including max_retries, so 3 of 2 is refused, and so is every
// attempt when max_retries is 0.
bool retry_in_range(const ApiRetryStatus& r) {
  if (r.attempt < 1 || r.attempt > r.max_retries) return false;
  // The delay must be present, and zero is accepted. The finite test is needed because NaN would
  // pass the "< 0" comparison.
  if (!r.retry_delay_ms || !std::isfinite(*r.retry_delay_ms) || *r.retry_delay_ms < 0) return false;
  if (r.error_status && (*r.error_status < 100 || *r.error_status > 599)) return false;
  return true;
}

std::optional<AcpEvent> api_retry_of(const json& value) {
  auto read = read_json<ApiRetryStatus>(value);
  if (!read || !retry_in_range(*read)) return std::nullopt;
  // Dereferencing retry_delay_ms relies on retry_in_range having refused a missing delay.
  events_logger()->info(
      "SDK API retry: attempt={} max_retries={} retry_delay_ms={} error_status={}", read->attempt,
      read->max_retries, *read->retry_delay_ms,
      read->error_status ? std::to_string(*read->error_status) : "none");
  return AcpEvent{AcpEvent::ApiRetry{*read}};
}

// A retry warning of the installed agent's failure reports. Its errors are not mapped here:
// a turn's failure arrives with the prompt's answer, and one outside a turn has no turn to end.
std::optional<AcpEvent> session_failure_event(const p::SessionInfoUpdate& info) {
  auto failure = p::session_failure_of(info.meta);
  if (!failure) return std::nullopt;
  auto notice = p::retry_notice_of(*failure);
  if (!notice) {
    events_logger()->info("Agent session failure report: category={} severity={}", failure->category,
                          failure->severity);
    return std::nullopt;
  }
  // These values do not pass through retry_in_range, and the delay stays unset, so code that
  // handles ApiRetry cannot count on a delay being there.
  ApiRetryStatus r;
  r.attempt = notice->attempt;
  r.max_retries = notice->max_retries;
  r.cause = notice->reconnecting ? std::string("connection") : failure->category;
  r.waited_ms = notice->waited_ms;
  r.wait_ms = notice->wait_ms;
  events_logger()->info("Agent API retry: attempt={} max_retries={} cause={}", r.attempt, r.max_retries, *r.cause);
  return AcpEvent{AcpEvent::ApiRetry{std::move(r)}};
}

AcpEvent tool_call_event(const p::ToolCall& call) {
  AcpEvent::ToolCall e;
  e.exact_tool_name = claude_code_tool_name(call.meta);
  e.tool_call_id = call.tool_call_id;
  e.tool_name = tool_name_of(call.title);
  e.tool_title = call.title;
  if (call.raw_input) e.tool_input = json_value_text(*call.raw_input);
  return {std::move(e)};
}

// The text a tool's result shows in its content: its text blocks, one after another, a command's
// output without the console fence the agent puts around it.
std::optional<std::string> result_content_text(const p::ToolCallUpdate& update) {
  if (!update.content) return std::nullopt;
  std::string out;
  // Tracks whether a text block was seen, which an empty `out` cannot tell: a single empty block
  // gives "", while no text block at all gives no value.
  bool any = false;
  for (const auto& item : *update.content) {
    auto* block = std::get_if<p::ToolCallContentBlock>(&item.value);
    const std::string* text = block ? block->content.text() : nullptr;
    if (!text) continue;
    std::string_view t = *text;
    constexpr std::string_view kOpen = "```console\n";
    constexpr std::string_view kClose = "\n```";
    // The size test keeps the two fences from sharing a newline. "```console\n```" has 14 bytes
    // and matches both ends, but the fences need 11 + 4 = 15; without the test the unsigned
    // subtraction below would wrap around.
    if (t.starts_with(kOpen) && t.ends_with(kClose) && t.size() >= kOpen.size() + kClose.size())
      t = t.substr(kOpen.size(), t.size() - kOpen.size() - kClose.size());
    // The separator depends on `any`, so blocks "a" and "b" give "a\nb", and an empty first block
    // still leaves its line break.
    if (any) out += '\n';
    out += t;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

AcpEvent tool_call_update_event(const p::ToolCallUpdate& update) {
  AcpEvent::ToolCallUpdate e;
  e.tool_call_id = update.tool_call_id;
  // An empty title counts as no title, so the event does not carry a blank one.
  if (update.title && !update.title->empty()) e.tool_title = *update.title;
  if (update.raw_input) e.tool_input = json_value_text(*update.raw_input);
  // Raw output wins over the content whenever it is present, whatever the status; content is read
  // only for a finished call.
  if (update.raw_output) {
    e.tool_output = json_value_text(*update.raw_output);
  } else if (update.status == p::ToolCallStatus::Completed || update.status == p::ToolCallStatus::Failed) {
    // An agent that shows a result in the content leaves the raw output out.
    e.tool_output = result_content_text(update);
  }
  e.tool_status = std::string(tool_status_text(update.status));
  return {std::move(e)};
}

AcpEvent plan_event(const p::PlanUpdateKind& plan) {
  AcpEvent::PlanUpdate e;
  e.entries.reserve(plan.entries.size());
  for (const auto& entry : plan.entries) {
    e.entries.push_back({entry.content, std::string(json_enum_name(entry.priority)),
                         std::string(json_enum_name(entry.status))});
  }
  return {std::move(e)};
}

}  // namespace

// The string "5" and the number 5 both become 5, so the JSON type cannot be recovered from the
// text.
std::string json_value_text(const json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return dump_compact(value);
}

std::optional<ModelConfig> model_options_from_config(
    const std::vector<p::SessionConfigOption>& options) {
  for (const auto& option : options) {
    if (option.id != "model") continue;
    ModelConfig config;
    config.current = option.current_value.value_or("");
    auto add = [&](const p::ConfigSelectOption& o) {
      config.models.push_back({o.value, o.name});
    };
    // Ungrouped choices come first, then those of each group in order. Duplicates are kept, and
    // the label search below takes the first match.
    for (const auto& o : option.options) add(o);
    for (const auto& g : option.groups)
      for (const auto& o : g.options) add(o);
    // Stands as the label when the current value is not among the listed choices.
    config.current_label = config.current;
    for (const auto& m : config.models) {
      if (m.id == config.current) {
        config.current_label = m.name;
        break;
      }
    }
    return config;
  }
  return std::nullopt;
}

std::optional<AcpEvent> map_agent_message_chunk(const p::AgentMessageChunk& chunk) {
  const std::string* text = chunk.content.text();
  if (!text) return std::nullopt;
  if (!text->empty()) return AcpEvent{AcpEvent::ContentDelta{*text}};
  if (!chunk.meta || !chunk.meta->is_object()) return std::nullopt;
  const json& meta = *chunk.meta;
  // A readiness entry decides the outcome even when it cannot be read: a retry entry in the same
  // chunk is then not looked at.
  if (auto it = meta.find("corvane.mcpReadiness"); it != meta.end()) {
    auto readiness = read_mcp_readiness(*it);
    if (!readiness) return std::nullopt;
    return AcpEvent{AcpEvent::McpReadinessChanged{std::move(*readiness)}};
  }
  if (auto it = meta.find("corvane.apiRetry"); it != meta.end()) return api_retry_of(*it);
  return std::nullopt;
}

std::optional<AcpEvent> map_update_event(const p::SessionUpdate& update) {
  if (auto* chunk = std::get_if<p::AgentMessageChunk>(&update))
    return map_agent_message_chunk(*chunk);
  if (auto* thought = std::get_if<p::AgentThoughtChunk>(&update)) {
    const std::string* text = thought->content.text();
    if (!text) return std::nullopt;
    return AcpEvent{AcpEvent::Thinking{*text}};
  }
  if (auto* call = std::get_if<p::ToolCallStarted>(&update)) return tool_call_event(call->call);
  if (auto* progress = std::get_if<p::ToolCallProgress>(&update))
    return tool_call_update_event(progress->update);
  if (auto* plan = std::get_if<p::PlanUpdateKind>(&update)) return plan_event(*plan);
  if (auto* config = std::get_if<p::ConfigOptionUpdate>(&update)) {
    auto model = model_options_from_config(config->config_options);
    if (!model) return std::nullopt;
    // The label can be the bare id, so it is normalized in the same way as the id.
    return AcpEvent{AcpEvent::ModelChanged{services::endpoints::normalize_model_id(model->current),
                                           services::endpoints::normalize_model_id(model->current_label)}};
  }
  if (auto* usage = std::get_if<p::UsageUpdate>(&update))
    return AcpEvent{AcpEvent::UsageUpdate{usage->used, usage->size}};
  if (auto* info = std::get_if<p::SessionInfoUpdate>(&update)) return session_failure_event(*info);
  return std::nullopt;
}

// An update that maps to nothing emits nothing, so a caller that raises `seq` for every update
// leaves gaps in the emitted numbers.
void map_session_update_event(EventSink& sink, const AcpSharedState& state,
                              std::string_view session_id, std::uint64_t seq,
                              const p::SessionUpdate& update) {
  auto event = map_update_event(update);
  if (event) emit_acp_event(sink, state, session_id, seq, std::move(*event));
}

}  // namespace corvane::acp::events
