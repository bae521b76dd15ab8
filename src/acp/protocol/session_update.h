// `session/update`: the agent's notification of a session's progress, with every update kind
// of the protocol schema (version 1) as a typed record.
//
// The kind is named by "sessionUpdate". A kind this client does not know (a newer or an
// unstable one) is kept as UnknownUpdate with its name and the update object as received, never
// dropped. A known kind whose required members are missing or ill-typed fails to read, with
// the strict reader's error text; optional members are lenient as content.h says.
//
// Plain data; readers are pure functions of their input.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/protocol/content.h"
#include "core/error.h"

namespace corvane::acp::protocol {

// user_message_chunk, agent_message_chunk, agent_thought_chunk.
struct ContentChunk {
  ContentBlock content;
  std::optional<std::string> message_id;
  Meta meta;
};
struct UserMessageChunk : ContentChunk {};
struct AgentMessageChunk : ContentChunk {};
struct AgentThoughtChunk : ContentChunk {};

struct ToolCallStarted {  // tool_call
  ToolCall call;
};
struct ToolCallProgress {  // tool_call_update
  ToolCallUpdate update;
};

struct PlanUpdateKind {  // plan: the whole plan, replacing the last one
  std::vector<PlanEntry> entries;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<PlanUpdateKind>(
        "Plan", json_items("entries", &PlanUpdateKind::entries),
        json_meta(&PlanUpdateKind::meta));
  }
};

// plan_update: a plan with an id, as items or as markdown.
struct PlanWithId {
  std::string type;  // "items" or "markdown"
  std::string plan_id;
  std::vector<PlanEntry> entries;  // items
  std::string content;             // markdown
  std::optional<std::string> path;  // markdown
  Meta plan_meta;
  Meta meta;
};
struct PlanRemoved {
  std::string plan_id;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<PlanRemoved>("PlanRemoved", json_field("planId", &PlanRemoved::plan_id),
                                    json_meta(&PlanRemoved::meta));
  }
};

struct AvailableCommandsUpdate {
  std::vector<AvailableCommand> available_commands;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<AvailableCommandsUpdate>(
        "AvailableCommandsUpdate",
        json_items("availableCommands", &AvailableCommandsUpdate::available_commands),
        json_meta(&AvailableCommandsUpdate::meta));
  }
};
struct CurrentModeUpdate {
  std::string current_mode_id;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<CurrentModeUpdate>("CurrentModeUpdate",
                                          json_field("currentModeId", &CurrentModeUpdate::current_mode_id),
                                          json_meta(&CurrentModeUpdate::meta));
  }
};
struct ConfigOptionUpdate {
  std::vector<SessionConfigOption> config_options;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<ConfigOptionUpdate>(
        "ConfigOptionUpdate",
        json_items("configOptions", &ConfigOptionUpdate::config_options),
        json_meta(&ConfigOptionUpdate::meta));
  }
};
struct SessionInfoUpdate {
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<SessionInfoUpdate>("SessionInfoUpdate",
                                          json_field("title", &SessionInfoUpdate::title, json_lenient),
                                          json_field("updatedAt", &SessionInfoUpdate::updated_at, json_lenient),
                                          json_meta(&SessionInfoUpdate::meta));
  }
};
struct Cost {
  double amount = 0;
  std::string currency;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<Cost>("Cost", json_field("amount", &Cost::amount), json_field("currency", &Cost::currency),
                             json_meta(&Cost::meta));
  }
};
struct UsageUpdate {
  std::uint64_t used = 0;
  std::uint64_t size = 0;
  std::optional<Cost> cost;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<UsageUpdate>("UsageUpdate", json_field("used", &UsageUpdate::used),
                                    json_field("size", &UsageUpdate::size),
                                    json_field("cost", &UsageUpdate::cost, json_lenient),
                                    json_meta(&UsageUpdate::meta));
  }
};
struct Notice {
  std::string severity;  // "info", "warning", "error" or another word
  std::string title;     // not empty
  std::optional<std::string> description;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<Notice>("Notice", json_field("severity", &Notice::severity),
                               json_field("title", &Notice::title),
                               json_field("description", &Notice::description, json_lenient),
                               json_meta(&Notice::meta));
  }
};
struct CompactionUpdate {
  std::string compaction_id;
  std::string status;  // "in_progress", "completed", "failed", "cancelled" or another word
  std::optional<std::vector<ContentBlock>> summary;
  std::optional<std::string> error;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<CompactionUpdate>(
        "CompactionUpdate", json_field("compactionId", &CompactionUpdate::compaction_id),
        json_field("status", &CompactionUpdate::status),
        json_items("summary", &CompactionUpdate::summary),
        json_field("error", &CompactionUpdate::error, json_lenient), json_meta(&CompactionUpdate::meta));
  }
};
struct CompactionSummaryChunk {
  std::string compaction_id;
  ContentBlock content;
  Meta meta;
};
// A subagent's `state`: an object whose own "state" is a string, else absent.
struct SubagentState {
  static Result<nlohmann::json> read(const nlohmann::json& v);
};

struct SubagentUpdate {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<nlohmann::json> capabilities;  // as sent (an object)
  std::optional<nlohmann::json> state;         // as sent (an object with "state")
  std::optional<std::string> cwd;
  std::optional<std::vector<std::string>> additional_directories;
  Meta meta;
  // cwd and additionalDirectories have no default-on-error rule: ill-typed is an error.
  static constexpr auto json_fields() {
    return json_record<SubagentUpdate>(
        "SubagentUpdate", json_field("sessionId", &SubagentUpdate::session_id),
        json_field("cwd", &SubagentUpdate::cwd),
        json_field("additionalDirectories", &SubagentUpdate::additional_directories),
        json_field("title", &SubagentUpdate::title, json_lenient),
        json_field("description", &SubagentUpdate::description, json_lenient),
        json_field("capabilities", &SubagentUpdate::capabilities, json_codec<JsonObjectValue>, json_lenient),
        json_field("state", &SubagentUpdate::state, json_codec<SubagentState>, json_lenient),
        json_meta(&SubagentUpdate::meta));
  }
};
struct SessionMessage {
  std::string message_id;
  std::optional<std::string> sender_session_id;
  std::optional<std::string> recipient_session_id;
  std::optional<std::string> sender_message_id;
  std::optional<std::string> recipient_message_id;
  std::optional<std::vector<ContentBlock>> content;
  Meta meta;
  static constexpr auto json_fields() {
    return json_record<SessionMessage>(
        "SessionMessage", json_field("messageId", &SessionMessage::message_id),
        json_field("senderSessionId", &SessionMessage::sender_session_id, json_lenient),
        json_field("recipientSessionId", &SessionMessage::recipient_session_id, json_lenient),
        json_field("senderMessageId", &SessionMessage::sender_message_id, json_lenient),
        json_field("recipientMessageId", &SessionMessage::recipient_message_id, json_lenient),
        json_items("content", &SessionMessage::content),
        json_meta(&SessionMessage::meta));
  }
};
struct SessionMessageChunk {
  std::string message_id;
  ContentBlock content;
  Meta meta;
};

// A kind this client does not know: its name and the whole update object.
struct UnknownUpdate {
  std::string kind;
  nlohmann::json raw;
};

// In the order of the schema's list of kinds; UnknownUpdate last.
using SessionUpdate =
    std::variant<UserMessageChunk, AgentMessageChunk, AgentThoughtChunk, ToolCallStarted,
                 ToolCallProgress, PlanUpdateKind, PlanWithId, PlanRemoved, AvailableCommandsUpdate,
                 CurrentModeUpdate, ConfigOptionUpdate, SessionInfoUpdate, UsageUpdate, Notice,
                 CompactionUpdate, CompactionSummaryChunk, SubagentUpdate, SessionMessage,
                 SessionMessageChunk, UnknownUpdate>;

// The "sessionUpdate" names of the known kinds, index for index with SessionUpdate.
inline constexpr std::array<std::string_view, 19> kSessionUpdateKinds{
    "user_message_chunk",      "agent_message_chunk",       "agent_thought_chunk",
    "tool_call",               "tool_call_update",          "plan",
    "plan_update",             "plan_removed",              "available_commands_update",
    "current_mode_update",     "config_option_update",      "session_info_update",
    "usage_update",            "notice",                    "compaction_update",
    "compaction_summary_chunk", "subagent_update",          "session_message",
    "session_message_chunk"};

// The "sessionUpdate" name of an update (the received name for an unknown kind).
std::string_view session_update_kind(const SessionUpdate& update);

Result<SessionUpdate> read_session_update(const nlohmann::json& update);

// The params of a `session/update` notification.
struct SessionNotification {
  std::string session_id;
  SessionUpdate update;
  Meta meta;  // the notification's own `_meta` (input acknowledgements, background results, ...)
  static Result<SessionNotification> read_json(const nlohmann::json& params);
};

}  // namespace corvane::acp::protocol
