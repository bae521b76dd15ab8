// The records of the stored conversation: Session, Message (with MessageTiming and
// TokenUsage) and Project, their JSON forms, and how each is built from its table row.
//
// JSON forms write every key in the documented order (absent optionals as null, except the
// twelve trailing keys of MessageTiming, which are left out when absent). Readers take keys in
// any order, ignore unknown keys, refuse a key given twice and a value of the wrong type.
//
// Row mappings read the columns of the documented SELECT lists by position. A NULL in a
// nullable column reads as its empty value (tokens_used NULL reads as 0); a value of the wrong
// storage type fails the row with a text naming the column, and list reads skip such a row
// with a warning rather than failing the whole list. The stored JSON columns of `messages`
// (timing, usage, blocks) never fail a row: a text that does not read gives an absent value.
//
// Plain values: no shared state, thread-safe to copy and move.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"

namespace corvane::services {

namespace db {
class Row;
}

// The column lists that every read of whole rows selects, in this order.
inline constexpr std::string_view kSessionColumns =
    "id, title, project_path, model, created_at, updated_at, pinned, pinned_at, archived_at";
inline constexpr std::string_view kMessageColumns =
    "id, session_id, role, content, tokens_used, created_at, model, duration_ms, timing, usage, "
    "blocks";
inline constexpr std::string_view kProjectColumns =
    "path, name, last_opened_at, metadata, pinned, pinned_at";

// The title a session is stored with until it gets one of its own; where a person reads it (an
// export, a hand-off) it reads as a new session in the page's language.
inline constexpr std::string_view kDefaultSessionTitle = "New Chat";
inline constexpr std::string_view kDefaultSessionTitleShown = "新会话";

inline std::string shown_session_title(std::string_view title) {
  return std::string(title == kDefaultSessionTitle ? kDefaultSessionTitleShown : title);
}

struct Session {
  std::string id;
  std::string title;
  std::optional<std::string> project_path;
  std::string model;
  std::string created_at;
  std::string updated_at;
  bool pinned = false;
  std::optional<std::string> pinned_at;
  std::optional<std::string> archived_at;

  static constexpr auto json_fields() {
    return json_record<Session>(
        "Session", json_field("id", &Session::id), json_field("title", &Session::title),
        json_field("projectPath", &Session::project_path, json_null_when_absent),
        json_field("model", &Session::model), json_field("createdAt", &Session::created_at),
        json_field("updatedAt", &Session::updated_at), json_field("pinned", &Session::pinned),
        json_field("pinnedAt", &Session::pinned_at, json_null_when_absent),
        json_field("archivedAt", &Session::archived_at, json_null_when_absent));
  }
  // The window's form of a list entry, keys sorted. Written out by hand, not from the
  // declaration: every session of a list goes through it, and it builds the sorted object
  // without a search per key (see session_records.cpp).
  nlohmann::json to_json() const&;
  // The same value, with the texts moved out of this session instead of copied.
  nlohmann::json to_json() &&;
  nlohmann::ordered_json to_ordered_json() const;
  bool operator==(const Session&) const = default;
};

struct Project {
  std::string path;
  std::string name;
  std::string last_opened_at;
  std::optional<std::string> metadata;  // passed on as a JSON string, never parsed
  bool pinned = false;
  std::optional<std::string> pinned_at;

  static constexpr auto json_fields() {
    return json_record<Project>(
        "Project", json_field("path", &Project::path), json_field("name", &Project::name),
        json_field("lastOpenedAt", &Project::last_opened_at),
        json_field("metadata", &Project::metadata, json_null_when_absent),
        json_field("pinned", &Project::pinned),
        json_field("pinnedAt", &Project::pinned_at, json_null_when_absent));
  }
  nlohmann::json to_json() const;
  nlohmann::ordered_json to_ordered_json() const;
  bool operator==(const Project&) const = default;
};

struct MessageTiming {
  std::optional<std::int64_t> ttft_ms;
  std::int64_t tool_ms = 0;
  std::optional<std::int64_t> save_ms;
  std::optional<std::int64_t> acp_ready_ms;
  std::optional<std::int64_t> dispatch_ms;
  std::optional<double> git_baseline_ms;
  std::optional<std::uint64_t> resource_prepare_ms;
  std::optional<std::uint64_t> resource_prepared_at_ms;
  std::optional<std::uint64_t> resource_prepare_wait_ms;
  std::optional<bool> resource_prepared_before_send;
  std::optional<std::uint64_t> acp_ready_wait_ms;
  std::optional<std::uint64_t> request_sent_ms;
  std::optional<std::uint64_t> request_to_first_content_ms;
  std::optional<std::uint64_t> available_skill_count;
  std::optional<std::uint64_t> configured_mcp_count;
  std::optional<std::uint64_t> context_used_tokens;
  std::optional<std::uint64_t> context_window_tokens;

  // The first five members are always written (null for none), the rest only when present.
  static constexpr auto json_fields() {
    using T = MessageTiming;
    return json_record<T>(
        "MessageTiming", json_field("ttftMs", &T::ttft_ms, json_null_when_absent),
        json_field("toolMs", &T::tool_ms),
        json_field("saveMs", &T::save_ms, json_null_when_absent),
        json_field("acpReadyMs", &T::acp_ready_ms, json_null_when_absent),
        json_field("dispatchMs", &T::dispatch_ms, json_null_when_absent),
        json_field("gitBaselineMs", &T::git_baseline_ms),
        json_field("resourcePrepareMs", &T::resource_prepare_ms),
        json_field("resourcePreparedAtMs", &T::resource_prepared_at_ms),
        json_field("resourcePrepareWaitMs", &T::resource_prepare_wait_ms),
        json_field("resourcePreparedBeforeSend", &T::resource_prepared_before_send),
        json_field("acpReadyWaitMs", &T::acp_ready_wait_ms),
        json_field("requestSentMs", &T::request_sent_ms),
        json_field("requestToFirstContentMs", &T::request_to_first_content_ms),
        json_field("availableSkillCount", &T::available_skill_count),
        json_field("configuredMcpCount", &T::configured_mcp_count),
        json_field("contextUsedTokens", &T::context_used_tokens),
        json_field("contextWindowTokens", &T::context_window_tokens));
  }

  // From stored or argument text (strict parse, then read) or from an in-memory value.
  static Result<MessageTiming> from_json(std::string_view text);
  static Result<MessageTiming> read_json(const nlohmann::json& v);
  nlohmann::ordered_json to_ordered_json() const;
  std::string to_json() const;  // compact text
  bool operator==(const MessageTiming&) const = default;
};

struct TokenUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<std::int64_t> cache_tokens;

  static constexpr auto json_fields() {
    return json_record<TokenUsage>(
        "TokenUsage", json_field("inputTokens", &TokenUsage::input_tokens),
        json_field("outputTokens", &TokenUsage::output_tokens),
        json_field("cacheTokens", &TokenUsage::cache_tokens, json_null_when_absent));
  }

  static Result<TokenUsage> from_json(std::string_view text);
  static Result<TokenUsage> read_json(const nlohmann::json& v);
  nlohmann::ordered_json to_ordered_json() const;
  std::string to_json() const;  // compact text
  bool operator==(const TokenUsage&) const = default;
};

struct Message {
  std::string id;
  std::string session_id;
  std::string role;
  std::string content;
  std::int64_t tokens_used = 0;
  std::string created_at;
  std::optional<std::string> model;
  std::optional<std::int64_t> duration_ms;
  std::optional<MessageTiming> timing;
  std::optional<TokenUsage> usage;
  std::optional<nlohmann::json> blocks;

  static constexpr auto json_fields() {
    return json_record<Message>(
        "Message", json_field("id", &Message::id), json_field("sessionId", &Message::session_id),
        json_field("role", &Message::role), json_field("content", &Message::content),
        json_field("tokensUsed", &Message::tokens_used, json_defaulted),
        json_field("createdAt", &Message::created_at),
        json_field("model", &Message::model, json_null_when_absent),
        json_field("durationMs", &Message::duration_ms, json_null_when_absent),
        json_field("timing", &Message::timing, json_null_when_absent),
        json_field("usage", &Message::usage, json_null_when_absent),
        json_field("blocks", &Message::blocks, json_null_when_absent));
  }

  // Reads the `message` argument the window sends (chat_save_message and others).
  static Result<Message> read_json(const nlohmann::json& v);
  nlohmann::json to_json() const;
  nlohmann::ordered_json to_ordered_json() const;
};

// Row mappings of the column lists above.
Result<Session> map_session_row(const db::Row& row);
Result<Project> map_project_row(const db::Row& row);
Result<Message> map_message_row(const db::Row& row);

// The stored text of a timing, usage or blocks column read back: nullopt when it is not
// exactly one JSON value (white space around it allowed) or does not read as the record.
std::optional<MessageTiming> read_stored_timing(std::string_view text);
std::optional<TokenUsage> read_stored_usage(std::string_view text);
std::optional<nlohmann::json> read_stored_blocks(std::string_view text);

// A table timestamp as epoch milliseconds: the SQLite datetime form (with or without a
// fraction) or RFC 3339; nullopt for anything else.
std::optional<std::int64_t> timestamp_millis(std::string_view text);

// One entry {role, content, timestamp} of the remote device's message history.
nlohmann::json history_entry(std::string_view role, std::string_view content,
                             std::string_view created_at);

// Equality of two JSON values where numbers compare by kind (integer or float) and value, so
// 1 and 1.0 differ, and objects by keys and values regardless of order.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace corvane::services
