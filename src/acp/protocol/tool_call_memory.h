// What a connection has been told about each tool call, so that a later report of the call
// reads whole.
//
// The installed agent, once the client announces its failure reports (see initialize_params),
// sends a tool call's `_meta.claudeCode` keys only when they change, and a permission request
// names only the call's id, title and input: the client is expected to hold the rest from the
// call's earlier reports. Corvane reads every report on its own (the sub-agent filter reads
// `claudeCode.parentToolUseId`, the permission rules the tool's name and kind), so the reader
// completes each one here before anything else sees it: a `tool_call_update` gets the
// `claudeCode` identity keys (toolName, parentToolUseId, mcpServer) the call carried before and
// did not repeat, and a permission request its
// call's `name`, `kind` and `claudeCode` keys, and the `content` and `locations` of the call's
// latest reports while it runs (an edit's diff, say), where it left them out. What a report
// carries itself always wins; an agent that repeats every key is read as before.
//
// Bounded: the oldest calls are forgotten past kToolCallMemoryLimit.
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "acp/protocol/messages.h"
#include "acp/protocol/session_update.h"

namespace corvane::acp::protocol {

inline constexpr std::size_t kToolCallMemoryLimit = 2048;

class ToolCallMemory {
 public:
  // Remembers what a `tool_call` or `tool_call_update` says, and completes an update's
  // `claudeCode` from what came before. Other updates pass unchanged. `sent` is the update as
  // the agent sent it (its `content` and `locations` are kept as they came); may be null.
  void observe(SessionUpdate& update, const nlohmann::json& sent = nullptr);
  // The members of an update that observe keeps as they came.
  static nlohmann::json shown_fields(const nlohmann::json& sent_update);
  // Fills what the request's tool call leaves out from the call's earlier reports.
  void complete(RequestPermissionRequest& request) const;

 private:
  struct Known {
    std::optional<std::string> name;
    std::optional<ToolKind> kind;
    nlohmann::json claude_code = nlohmann::json::object();
    nlohmann::json shown = nlohmann::json::object();  // content, locations: only while the call runs
    std::list<std::string>::iterator age;
  };
  Known& entry(const std::string& id, bool fresh);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Known> calls_;
  std::list<std::string> order_;  // oldest first
};

}  // namespace corvane::acp::protocol
