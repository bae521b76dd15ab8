// The chat history of an older database: its sessions and messages, with the older content
// (plain text or an array of content items) turned into the current text and blocks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "services/db/session_records.h"
#include "services/db/sqlite.h"
#include "services/legacy_import/legacy_report.h"

namespace corvane::services::legacy_import {

inline constexpr std::string_view kLegacyDefaultModel = "claude-sonnet-4-6";

// One session row of an older database, as it is written.
struct LegacySessionRow {
  std::string id, title;
  std::optional<std::string> project;
  std::string model, created_at, updated_at;
};

// The messages of one session, in the order they were read.
struct LegacySessionMessages {
  std::string session_id;
  std::vector<Message> messages;
};

// The chat history of one older database, read whole: its sessions (chat layout chat_sessions,
// else plain layout sessions), then its messages, oldest first, grouped by session (the
// sessions in the order of their first message). Reading is blocking work on the older file
// alone, done away from the database thread; a failure to read the messages is kept, to be
// reported once the sessions are written.
struct LegacyHistory {
  bool found = false;  // false: neither layout, nothing to write
  std::vector<LegacySessionRow> sessions;
  std::vector<LegacySessionMessages> messages;
  Status messages_read;
};
Result<LegacyHistory> read_legacy_history(db::Connection& legacy);

// A history written in pieces, each a short piece of database work: its sessions 500 at a
// time, then its messages a session at a time. A piece writes whole sessions in one
// transaction, each through one prepared statement and touched once, and ends at the first
// session boundary after kPieceBudget, so other jobs are served between sessions; only a
// session too large for one piece is written across several. Every piece adds to the sessions
// and messages counts and the report's errors; an error commits the rows before it, so what
// was written stays.
class LegacyHistoryImport {
 public:
  explicit LegacyHistoryImport(LegacyHistory history);

  // Does the next piece; false once the history is all written.
  Result<bool> next(db::Connection& current, LegacySyncReport& report);

 private:
  enum class Stage { sessions, messages, done };
  Status write_message_piece(db::Connection& current, LegacySyncReport& report);

  LegacyHistory history_;
  Stage stage_ = Stage::sessions;
  std::size_t sessions_written_ = 0;
  std::size_t group_ = 0, in_group_ = 0;  // the next message to write
  bool group_received_ = false;           // a message of the current session was stored
};

// The whole history of one older database at once, on the caller's connection.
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
