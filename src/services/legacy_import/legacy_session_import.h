// The chat history of an older database: its sessions and messages, with the older content
// (plain text or an array of content items) turned into the current text and blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "services/db/session_records.h"
#include "services/db/sqlite.h"
#include "services/legacy_import/legacy_report.h"

namespace corvane::services::legacy_import {

inline constexpr std::string_view kLegacyDefaultModel = "claude-sonnet-4-6";

// Sessions first (chat layout chat_sessions, else plain layout sessions), then their messages.
// Adds to the sessions and messages counts and the report's errors; writes no transaction of
// its own, so what was written before an error stays.
Status import_legacy_sessions(db::Connection& legacy, db::Connection& current,
                              LegacySyncReport& report);

// "user", "assistant", "system" as they are; anything else "assistant".
std::string normalize_legacy_role(std::string_view role);

struct LegacyContent {
  std::string content;
  nlohmann::json blocks;  // array
};
LegacyContent convert_legacy_content(const std::string& content, std::string_view role);
std::optional<TokenUsage> parse_legacy_token_usage(std::string_view text);

// The id of a message stored without one: the same row gives the same id on every import.
std::string legacy_message_id(std::string_view session_id, std::string_view role,
                              std::string_view content, std::string_view raw_time,
                              std::size_t ordinal);

}  // namespace corvane::services::legacy_import
