/*
 * Turns the JSON of a background result into an assistant message of a session and stores it so
 * that the same result may arrive more than once. Both store_background_result forms parse first
 * and hand the outcome to store_message, which saves the message in a database job and then
 * records its token usage. The message id is built from the session and result ids, and the save
 * looks it up to tell a repeat from a conflict.
 */
#include "services/background_results/background_result.h"

#include <fmt/format.h>

#include <limits>

#include "core/json_strict.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/uuid.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"

namespace corvane::services::background_results {
namespace {

// Holds the decoded members before their values are checked; version, id, text and time are
// checked in parse_background_result.
struct RawResult {
  std::uint8_t v = 0;
  std::string id;
  std::string text;
  bool failed = false;
  std::optional<std::string> model;
  std::int64_t occurred_at_ms = 0;
  std::optional<NativeUsage> usage;

  static constexpr auto json_fields() {
    return json_record<RawResult>("BackgroundResult", json_field("v", &RawResult::v),
                                  json_field("id", &RawResult::id),
                                  json_field("text", &RawResult::text),
                                  json_field("failed", &RawResult::failed),
                                  json_field("model", &RawResult::model),
                                  json_field("occurredAtMs", &RawResult::occurred_at_ms),
                                  json_field("usage", &RawResult::usage));
  }
};

// Rounds towards negative infinity, where C++ division truncates towards zero. Times before 1970
// need this: -1 ms gives second -1 with 999 ms left over, not second 0 with -1 ms.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
// Reverses days_from_civil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence month
// 1, day 1; the return adds the year back for January and February, giving 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Guards the upper end only, which suffices because the callers here clamp both operands to zero
// or more first.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
    return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

std::int64_t non_negative(std::int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

std::optional<std::string> background_created_at(std::int64_t ms) {
  const std::int64_t seconds = floor_div(ms, 1000);
  const std::int64_t millis = ms - seconds * 1000;
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t second_of_day = seconds - days * 86400;
  static const std::int64_t kFirst = days_from_civil(-262143, 1, 1);
  static const std::int64_t kLast = days_from_civil(262142, 12, 31);
  // An int64 of milliseconds reaches far beyond these years, so the range is checked before
  // anything is formatted.
  if (days < kFirst || days > kLast) return std::nullopt;
  const Civil c = civil_from_days(days);
  // The sign is written apart from the digits because a width of four would count it: year -5
  // becomes "-0005", not "-005".
  std::string year = c.year < 0 ? fmt::format("-{:04}", -c.year) : fmt::format("{:04}", c.year);
  std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, c.month, c.day,
                                second_of_day / 3600, (second_of_day / 60) % 60,
                                second_of_day % 60);
  // Whole seconds carry no fraction: 0 gives "1970-01-01T00:00:00+00:00", 1500 gives
  // "1970-01-01T00:00:01.500+00:00".
  if (millis != 0) out += fmt::format(".{:03}", millis);
  out += "+00:00";
  return out;
}

Result<Message> parse_background_result(std::string_view session_id, const nlohmann::json& value) {
  auto raw = read_json<RawResult>(value);
  if (!raw) return std::move(raw).error();
  if (raw->v != 1 || !Uuid::parse(raw->id)) return Error::plain(std::string(kInvalidIdentity));
  // The limit counts bytes, not characters. Trimming only serves the emptiness test; the text is
  // stored with its outer whitespace.
  if (raw->text.size() > kBackgroundTextLimit || trim(raw->text).empty())
    return Error::plain(std::string(kInvalidText));
  auto created = background_created_at(raw->occurred_at_ms);
  if (!created) return Error::plain(std::string(kInvalidTimestamp));

  Message m;
  // The id depends on nothing but the session and the result id as received, so a repeated
  // delivery yields the same message id, on which save_background_result relies.
  m.id = "background:" + std::string(session_id) + ":" + raw->id;
  m.session_id = std::string(session_id);
  m.role = "assistant";
  m.content = "**";
  m.content += raw->failed ? kTitleFailed : kTitleDone;
  m.content += "**\n\n";
  m.content += raw->text;
  m.created_at = std::move(*created);
  m.model = std::move(raw->model);
  if (raw->usage) {
    TokenUsage usage;
    usage.input_tokens = non_negative(raw->usage->input_tokens);
    usage.output_tokens = non_negative(raw->usage->output_tokens);
    // Cache tokens are kept apart and do not enter tokens_used. Input 10, output 5, cache creation
    // -3 and cache read 7 give cache_tokens 7 and tokens_used 15.
    usage.cache_tokens = saturating_add(non_negative(raw->usage->cache_creation_input_tokens),
                                        non_negative(raw->usage->cache_read_input_tokens));
    m.tokens_used = saturating_add(usage.input_tokens, usage.output_tokens);
    m.usage = usage;
  }
  return m;
}

Status save_background_result(db::Connection& conn, const Message& message) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // write between the two lookups and the insert.
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto exists = conn.query_i64("SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1)",
                               {message.session_id});
  if (!exists) return std::move(exists).error();
  if (*exists == 0) return Error::plain(std::string(kSessionMissing));
  struct Row {
    std::string session_id, role, content;
  };
  auto row = conn.query_row<Row>(
      "SELECT session_id, role, content FROM messages WHERE id=?1", {message.id},
      [](const db::Row& r) -> Result<Row> {
        auto session = r.text(0);
        if (!session) return std::move(session).error();
        auto role = r.text(1);
        if (!role) return std::move(role).error();
        auto content = r.text(2);
        if (!content) return std::move(content).error();
        return Row{std::move(*session), std::move(*role), std::move(*content)};
      });
  if (!row) return std::move(row).error();
  if (!*row) {
    if (auto inserted = db::insert_message(conn, message); !inserted) return inserted;
  } else if ((*row)->session_id != message.session_id || (*row)->role != "assistant" ||
             (*row)->content != message.content) {
    return Error::plain(std::string(kIdentityConflict));
  }
  return tx->commit();
}

Task<Status> save_background_result(std::shared_ptr<Database> db, Message message) {
  auto job = [m = std::move(message)](db::Connection& conn) { return save_background_result(conn, m); };
  co_return co_await db->run(std::move(job));
}

namespace {

// Takes the parse outcome as a Result, so a failed parse is returned here before the database is
// touched.
Task<Result<nlohmann::json>> store_message(std::shared_ptr<Database> db, Result<Message> message) {
  if (!message) co_return std::move(message).error();
  if (Status saved = co_await save_background_result(db, *message); !saved) co_return std::move(saved).error();
  // Runs after the save has committed, so a failure is only logged; returning it would report a
  // stored message as lost. It also runs when the save found a repeat.
  if (Status recorded = co_await db->record_token_usage(*message); !recorded) {
    log_target("corvane::background_results")->warn("Background message saved; usage recording failed");
  }
  co_return message->to_json();
}

}  // namespace

Task<Result<nlohmann::json>> store_background_result(std::shared_ptr<Database> db,
                                                     std::string session_id, nlohmann::json value) {
  co_return co_await store_message(std::move(db), parse_background_result(session_id, value));
}

Task<Result<nlohmann::json>> store_background_result(std::shared_ptr<Database> db,
                                                     std::string session_id, nlohmann::json value,
                                                     nlohmann::json blocks) {
  auto message = parse_background_result(session_id, value);
  if (message) {
    // The blocks are what the window draws of the message: the title leads them as it leads
    // the content.
    const std::string title = message->content.substr(0, message->content.find("\n\n"));
    nlohmann::json shown = nlohmann::json::array();
    shown.push_back({{"type", "text"}, {"text", title}});
    // Anything but an array adds nothing, and the message then shows the title block alone.
    if (blocks.is_array())
      for (auto& block : blocks) shown.push_back(std::move(block));
    message->blocks = std::move(shown);
  }
  co_return co_await store_message(std::move(db), std::move(message));
}

}  // namespace corvane::services::background_results
