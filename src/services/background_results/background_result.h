// Results of work the agent ran in the background, delivered under "corvaneBackground" in the
// _meta of a session notification, and stored as an assistant message of the session.
//
// The object (camelCase; unknown keys ignored):
//   v             unsigned 8-bit, must be 1
//   id            a UUID in any of its four text forms (kept exactly as sent in the message id)
//   text          non-blank, at most kBackgroundTextLimit bytes
//   failed        boolean
//   model         optional text
//   occurredAtMs  signed 64-bit epoch milliseconds, a date in years -262143 .. 262142
//   usage         optional NativeUsage (the agent's snake_case token counts)
// The message: id "background:<session>:<id>", role "assistant", content "**<title>**\n\n<text>"
// (title kTitleDone or kTitleFailed), createdAt the RFC 3339 UTC time ("+00:00", milliseconds
// only when not zero), usage and tokensUsed from the counts (negative counts as 0, sums
// saturating).
//
// parse_background_result is pure. save_background_result runs one transaction on the database
// thread: a repeat of the same result (same session, role and content) writes nothing and
// succeeds; an id already used otherwise is kIdentityConflict; a session row that is gone is
// kSessionMissing; nothing is written on any failure.
//
// store_background_result is the whole road of one result from the agent's notification to
// the database: parsed, saved, its usage recorded, and answered as the stored message's JSON
// (what "chat://background-result" carries); the overload with blocks stores them with the
// message (the title stays the first line of its content only). A failed usage record after the save is logged as
// "Background message saved; usage recording failed" and still answers the message.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "services/db/session_records.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::services::background_results {

inline constexpr std::size_t kBackgroundTextLimit = 8 * 1024 * 1024;
inline constexpr std::string_view kTitleDone = "后台任务结果";
inline constexpr std::string_view kTitleFailed = "后台任务未完成";
inline constexpr std::string_view kInvalidIdentity = "Invalid background identity";
inline constexpr std::string_view kInvalidText = "Invalid background text";
inline constexpr std::string_view kInvalidTimestamp = "Invalid background timestamp";
inline constexpr std::string_view kSessionMissing = "Background session missing";
inline constexpr std::string_view kIdentityConflict = "Background result identity conflict";

// Token counts in the agent's own form.
struct NativeUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;

  static constexpr auto json_fields() {
    return json_record<NativeUsage>(
        "NativeUsage", json_field("input_tokens", &NativeUsage::input_tokens),
        json_field("output_tokens", &NativeUsage::output_tokens),
        json_field("cache_read_input_tokens", &NativeUsage::cache_read_input_tokens,
                   json_defaulted),
        json_field("cache_creation_input_tokens", &NativeUsage::cache_creation_input_tokens,
                   json_defaulted));
  }
};

// `ms` as "YYYY-MM-DDTHH:MM:SS[.mmm]+00:00"; none outside the accepted years.
std::optional<std::string> background_created_at(std::int64_t ms);

Result<Message> parse_background_result(std::string_view session_id, const nlohmann::json& value);

Status save_background_result(db::Connection& conn, const Message& message);
Task<Status> save_background_result(std::shared_ptr<Database> db, Message message);

Task<Result<nlohmann::json>> store_background_result(std::shared_ptr<Database> db,
                                                     std::string session_id, nlohmann::json value);
// The same road for a result that Corvane read from the agent's own model cycle, which keeps
// what the window showed of it (its text, thinking and tool cards) as the message's blocks.
Task<Result<nlohmann::json>> store_background_result(std::shared_ptr<Database> db,
                                                     std::string session_id, nlohmann::json value,
                                                     nlohmann::json blocks);

}  // namespace corvane::services::background_results
