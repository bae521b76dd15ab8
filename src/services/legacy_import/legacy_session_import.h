// The chat history of an older database: its sessions and messages, with the older content
// (plain text or an array of content items) turned into the current text and blocks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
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

struct LegacySessionRow;
class LegacyMessageReader;

// The chat history of one older database in pieces, each a short piece of database work:
// reading its sessions (chat layout chat_sessions, else plain layout sessions), then writing
// them 500 at a time, then its messages for about 10 ms a piece, read as they are written, in
// chunks of 50, then touching each session that received messages. Every piece
// adds to the sessions and messages counts and the report's errors; the rows of a piece are
// written in one transaction, and an error commits the rows before it, so what was written
// stays. `legacy` must outlive this.
class LegacyHistoryImport {
 public:
  explicit LegacyHistoryImport(db::Connection& legacy);
  LegacyHistoryImport(LegacyHistoryImport&&) noexcept;
  ~LegacyHistoryImport();

  // Does the next piece; false once the history is all written.
  Result<bool> next(db::Connection& current, LegacySyncReport& report);

 private:
  enum class Stage { sessions_table, sessions, messages, touch, done };
  Status read_sessions_table();
  Status open_messages();
  Status write_message_piece(db::Connection& current, LegacySyncReport& report);
  Status touch_sessions_piece(db::Connection& current, std::size_t count);

  db::Connection* legacy_;
  Stage stage_ = Stage::sessions_table;
  bool chat_layout_ = false;
  bool has_history_ = false;
  std::vector<LegacySessionRow> sessions_;
  std::size_t written_ = 0;
  std::unique_ptr<LegacyMessageReader> messages_;
  std::set<std::string> touched_;  // sessions that received messages, not yet touched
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
