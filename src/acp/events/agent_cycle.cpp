/*
 * Folds a stream of session updates into an ordered list of items, then renders that list as a
 * stored result with its blocks. The static tests look at a single update and touch no state; take
 * is what changes the items, and record reads them without altering them. Updates that carry a
 * parent tool use id are dropped both when deciding whether a cycle opens and while folding.
 */
#include "acp/events/agent_cycle.h"

#include <fmt/format.h>

#include "acp/events/notification_handler.h"
#include "acp/events/update_mapping.h"
#include "core/text.h"

namespace corvane::acp::events {

namespace {

namespace p = protocol;
using nlohmann::json;

// Maps two spellings and passes the rest through, so "completed" stays "completed". record looks
// for "running" when a cycle was cut off, so take must store statuses through this mapping.
std::string stored_status(std::string_view window_status) {
  if (window_status == "inprogress") return "running";
  if (window_status == "failed") return "error";
  return std::string(window_status);
}

// The window's cut of a long output: whole characters up to the limit, and how much went.
std::string cut_output(const std::string& text) {
  if (text.size() <= kCycleToolOutputLimit) return text;
  // text[end] exists because the text is longer than the limit. Bytes of the form 10xxxxxx
  // continue a UTF-8 character, so a three-byte character starting at 65535 moves end from 65536
  // back to 65535, and the notice counts its bytes as cut.
  std::size_t end = kCycleToolOutputLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}…（已截断 {} 字节）", text.substr(0, end), text.size() - end);
}

bool subagent_output(const p::SessionUpdate& update) {
  return claude_code_parent_tool_use_id(update).has_value();
}

}  // namespace

bool AgentCycle::opens(const p::SessionUpdate& update) {
  if (subagent_output(update)) return false;
  if (const auto* chunk = std::get_if<p::AgentMessageChunk>(&update)) {
    // The pointer is null when the chunk's content has no text; such a chunk opens nothing, and
    // neither does an empty one.
    const std::string* text = chunk->content.text();
    return text && !text->empty();
  }
  return std::holds_alternative<p::AgentThoughtChunk>(update) ||
         std::holds_alternative<p::ToolCallStarted>(update);
}

bool AgentCycle::ends(const p::SessionUpdate& update) {
  const auto* usage = std::get_if<p::UsageUpdate>(&update);
  return usage && usage->cost.has_value();
}

std::optional<std::string> AgentCycle::reported_model(const p::SessionUpdate& update) {
  const auto* usage = std::get_if<p::UsageUpdate>(&update);
  if (!usage || !usage->meta || !usage->meta->is_object()) return std::nullopt;
  auto it = usage->meta->find("_claude/model");
  if (it == usage->meta->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

void AgentCycle::take(const p::SessionUpdate& update) {
  if (subagent_output(update)) return;
  std::optional<AcpEvent> event = map_update_event(update);
  if (!event) return;
  if (const auto* delta = std::get_if<AcpEvent::ContentDelta>(&event->value)) {
    if (delta->text.empty()) return;
    // Neighbouring deltas grow one item, and another kind of item in between starts a new one:
    // "Hel", "lo", a tool call, "done" gives three items in that order.
    if (items_.empty() || items_.back().kind != Item::Kind::Text) items_.push_back({Item::Kind::Text});
    items_.back().text += delta->text;
  } else if (const auto* thinking = std::get_if<AcpEvent::Thinking>(&event->value)) {
    if (items_.empty() || items_.back().kind != Item::Kind::Thinking)
      items_.push_back({Item::Kind::Thinking});
    items_.back().text += thinking->thinking_text;
  } else if (const auto* call = std::get_if<AcpEvent::ToolCall>(&event->value)) {
    Item* held = nullptr;
    for (Item& it : items_)
      if (it.kind == Item::Kind::Tool && it.tool_call_id == call->tool_call_id) held = &it;
    // A repeated start for a known id refreshes that card in place and keeps its output and
    // status. The pointer is taken after push_back, which may move the items.
    if (!held) {
      items_.push_back({Item::Kind::Tool});
      held = &items_.back();
      held->tool_call_id = call->tool_call_id;
    }
    held->tool_name = call->tool_name;
    held->exact_tool_name = call->exact_tool_name;
    held->title = call->tool_title.empty() ? call->tool_name : call->tool_title;
    if (call->tool_input) held->input = call->tool_input;
  } else if (const auto* change = std::get_if<AcpEvent::ToolCallUpdate>(&event->value)) {
    // An update whose id matches no card changes nothing. Fields it leaves out keep their old
    // value, while a new output replaces the earlier one whole.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (it->kind != Item::Kind::Tool || it->tool_call_id != change->tool_call_id) continue;
      if (change->tool_title && !change->tool_title->empty()) it->title = *change->tool_title;
      if (change->tool_input) it->input = change->tool_input;
      if (change->tool_output) {
        it->text = *change->tool_output;
        // Tells an empty output, written as "", from no output, written as null.
        it->has_output = true;
      }
      if (!change->tool_status.empty()) it->status = stored_status(change->tool_status);
      break;
    }
  }
}

std::optional<AgentCycle::Record> AgentCycle::record(bool interrupted,
                                                     const std::optional<std::string>& model) const {
  if (items_.empty()) return std::nullopt;
  std::string text;
  json blocks = json::array();
  for (const Item& it : items_) {
    switch (it.kind) {
      case Item::Kind::Text:
        // Texts join without a separator: "a", a tool call, "b" gives "ab" here but two separate
        // text blocks.
        text += it.text;
        blocks.push_back({{"type", "text"}, {"text", it.text}});
        break;
      case Item::Kind::Thinking:
        blocks.push_back({{"type", "thinking"}, {"text", it.text}, {"durationMs", nullptr}});
        break;
      case Item::Kind::Tool: {
        // A copy, so the held item keeps the status the agent last reported.
        std::string status = it.status;
        if (interrupted && (status == "pending" || status == "running")) status = "error";
        blocks.push_back({{"type", "tool_call"},
                          {"toolCallId", it.tool_call_id},
                          {"toolName", it.tool_name},
                          {"exactToolName", it.exact_tool_name ? json(*it.exact_tool_name) : json(nullptr)},
                          {"title", it.title},
                          {"input", it.input ? json(*it.input) : json(nullptr)},
                          {"output", it.has_output ? json(cut_output(it.text)) : json(nullptr)},
                          {"status", status},
                          {"durationMs", nullptr}});
        break;
      }
    }
  }
  if (interrupted) blocks.push_back({{"type", "error"}, {"retryable", false}, {"message", kCycleInterruptedNotice}});
  // Only the result's text is replaced when blank; the blocks stay as gathered.
  if (trim(text).empty()) text = interrupted ? kCycleInterruptedNotice : kCycleWithoutText;
  json value = {{"v", 1},
                {"id", id_},
                {"text", std::move(text)},
                {"failed", interrupted},
                {"occurredAtMs", started_at_ms_}};
  if (model && !model->empty()) value["model"] = *model;
  return Record{std::move(value), std::move(blocks)};
}

}  // namespace corvane::acp::events
