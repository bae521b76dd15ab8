/*
 * Keeps one record per tool call id and uses it to fill gaps in later reports. observe feeds the
 * record from start and progress updates and completes the progress update on the way; complete
 * only reads it, to fill a permission request. Both hold the mutex for their whole run, and entry
 * relies on that, as it takes no lock itself. The map owns the records, the list orders their ids
 * by last report, and the iterator in each record ties the two together.
 */
#include "acp/protocol/tool_call_memory.h"

namespace corvane::acp::protocol {

using nlohmann::json;

namespace {

json* claude_code_of(Meta& meta) {
  if (!meta || !meta->is_object()) return nullptr;
  auto it = meta->find("claudeCode");
  return it != meta->end() && it->is_object() ? &*it : nullptr;
}

// The keys of `held` that the meta's `claudeCode` does not carry, added to it (made when absent).
void fill_claude_code(Meta& meta, const json& held) {
  if (held.empty()) return;
  if (!meta || !meta->is_object()) meta = json::object();
  // operator[] inserts null for an absent key, which the next line turns into an object; a value
  // of some other type is the report's own and stays as sent.
  json& cc = (*meta)["claudeCode"];
  if (cc.is_null()) cc = json::object();
  if (!cc.is_object()) return;
  for (auto it = held.begin(); it != held.end(); ++it)
    if (!cc.contains(it.key())) cc[it.key()] = it.value();
}

// Only the keys that say which tool a call is and whose it is: a result's own keys (its
// response, say) may be large and belong to that one report.
constexpr const char* kIdentityKeys[] = {"toolName", "parentToolUseId", "mcpServer"};

void hold_claude_code(json& held, Meta& meta) {
  const json* cc = claude_code_of(meta);
  if (!cc) return;
  for (const char* key : kIdentityKeys)
    if (auto it = cc->find(key); it != cc->end()) held[key] = *it;
}

constexpr const char* kShownKeys[] = {"content", "locations"};

// A null counts as not sent and keeps the earlier value, while an empty array replaces it.
void hold_shown(json& held, const json& sent) {
  if (!sent.is_object()) return;
  for (const char* key : kShownKeys)
    if (auto it = sent.find(key); it != sent.end() && !it->is_null()) held[key] = *it;
}

// An unset status equals neither value, so such a call counts as still running.
bool ended(const std::optional<ToolCallStatus>& status) {
  return status == ToolCallStatus::Completed || status == ToolCallStatus::Failed;
}

}  // namespace

json ToolCallMemory::shown_fields(const json& sent_update) {
  json out = json::object();
  if (!sent_update.is_object()) return out;
  auto kind = sent_update.find("sessionUpdate");
  if (kind == sent_update.end() || !kind->is_string()) return out;
  if (*kind != "tool_call" && *kind != "tool_call_update") return out;
  hold_shown(out, sent_update);
  return out;
}

ToolCallMemory::Known& ToolCallMemory::entry(const std::string& id, bool fresh) {
  auto found = calls_.find(id);
  if (found != calls_.end()) {
    // The stored iterator is invalid from here until the insert below sets it again, so resetting
    // the whole record in between loses nothing.
    order_.erase(found->second.age);
    if (fresh) found->second = Known{};
  } else {
    if (calls_.size() >= kToolCallMemoryLimit) {
      // The map entry goes first because its key is read from the list node that pop_front
      // destroys.
      calls_.erase(order_.front());
      order_.pop_front();
    }
    found = calls_.emplace(id, Known{}).first;
  }
  found->second.age = order_.insert(order_.end(), id);
  return found->second;
}

void ToolCallMemory::observe(SessionUpdate& update, const json& sent) {
  std::lock_guard lock(mutex_);
  if (auto* started = std::get_if<ToolCallStarted>(&update)) {
    ToolCall& call = started->call;
    // A repeated start for a known id begins with an empty record, so nothing of the earlier call
    // leaks into it.
    Known& known = entry(call.tool_call_id, true);
    known.name = call.name;
    known.kind = call.kind;
    hold_claude_code(known.claude_code, call.meta);
    // A call that ends is asked about no more: what it showed is not kept for it.
    if (!ended(call.status)) hold_shown(known.shown, sent);
    return;
  }
  auto* progress = std::get_if<ToolCallProgress>(&update);
  if (!progress) return;
  ToolCallUpdate& call = progress->update;
  Known& known = entry(call.tool_call_id, false);
  fill_claude_code(call.meta, known.claude_code);
  hold_claude_code(known.claude_code, call.meta);
  if (call.name) known.name = call.name;
  if (call.kind) known.kind = call.kind;
  // Only the shown fields go at the end; name, kind and identity keys stay for later reports.
  if (ended(call.status))
    known.shown = json::object();
  else
    hold_shown(known.shown, sent);
}

void ToolCallMemory::complete(RequestPermissionRequest& request) const {
  std::lock_guard lock(mutex_);
  ToolCallUpdate& call = request.tool_call;
  auto found = calls_.find(call.tool_call_id);
  if (found == calls_.end()) return;
  const Known& known = found->second;
  json& raw = request.tool_call_raw;
  if (known.name && raw.is_object() && !raw.contains("name")) {
    raw["name"] = *known.name;
    call.name = known.name;
  }
  if (!call.kind) call.kind = known.kind;
  fill_claude_code(call.meta, known.claude_code);
  if (raw.is_object())
    for (auto it = known.shown.begin(); it != known.shown.end(); ++it)
      if (!raw.contains(it.key())) raw[it.key()] = it.value();
}

}  // namespace corvane::acp::protocol
