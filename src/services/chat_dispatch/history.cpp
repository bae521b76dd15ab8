#include "services/chat_dispatch/history.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/json_frame.h"
#include "core/json_write.h"
#include "core/text.h"
#include "services/db/database.h"
#include "services/db/session_records.h"
#include "services/db/sqlite.h"
#include "services/redaction/compact_json.h"

namespace corvane::services::chat_dispatch {
namespace {

using Json = nlohmann::json;

// A string as the window server writes it. Valid UTF-8 (nearly every text) is escaped here,
// exactly as the server's writer escapes it; a text with invalid bytes goes through that writer
// itself, whose replacement of them is its own.
void append_string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_json_quoted(out, text);
  } else {
    out += json_frame_text(Json(std::string(text)));
  }
}

void append_int(std::string& out, std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// ---- stored timing and usage ------------------------------------------------------------------
//
// Our writer stores both as compact objects with their keys in a fixed order (MessageTiming /
// TokenUsage::to_json). Such a text is read here by a scanner that accepts only that form, with
// integers in their shortest text and short enough to be in range; its members are then written
// again, unchanged, in key order, which is what reading the text and writing the value gives.
// Anything else (blanks, another order, a float, a long number, a null where the writer leaves
// the key out) is read and written the slow way.

enum class Kind : std::uint8_t { signed_int, unsigned_int, boolean };

struct Member {
  std::string_view key;
  Kind kind;
  bool always;  // the writer always writes it, null when absent
  bool nullable;
};

// The writer's order. gitBaselineMs (a float) is not here: a text holding it takes the slow way.
constexpr std::array<Member, 16> kTimingMembers{{
    {"ttftMs", Kind::signed_int, true, true},
    {"toolMs", Kind::signed_int, true, false},
    {"saveMs", Kind::signed_int, true, true},
    {"acpReadyMs", Kind::signed_int, true, true},
    {"dispatchMs", Kind::signed_int, true, true},
    {"resourcePrepareMs", Kind::unsigned_int, false, false},
    {"resourcePreparedAtMs", Kind::unsigned_int, false, false},
    {"resourcePrepareWaitMs", Kind::unsigned_int, false, false},
    {"resourcePreparedBeforeSend", Kind::boolean, false, false},
    {"acpReadyWaitMs", Kind::unsigned_int, false, false},
    {"requestSentMs", Kind::unsigned_int, false, false},
    {"requestToFirstContentMs", Kind::unsigned_int, false, false},
    {"availableSkillCount", Kind::unsigned_int, false, false},
    {"configuredMcpCount", Kind::unsigned_int, false, false},
    {"contextUsedTokens", Kind::unsigned_int, false, false},
    {"contextWindowTokens", Kind::unsigned_int, false, false},
}};
constexpr std::array<Member, 3> kUsageMembers{{
    {"inputTokens", Kind::signed_int, true, false},
    {"outputTokens", Kind::signed_int, true, false},
    {"cacheTokens", Kind::signed_int, true, true},
}};

struct Scanned {
  std::string_view key;
  std::string_view value;
};

// The length of the value at the start of `s` when it is one the fast form allows, else 0.
std::size_t scan_value(std::string_view s, const Member& m) {
  if (m.nullable && s.starts_with("null")) return 4;
  if (m.kind == Kind::boolean) {
    if (s.starts_with("true")) return 4;
    if (s.starts_with("false")) return 5;
    return 0;
  }
  std::size_t i = 0;
  if (m.kind == Kind::signed_int && i < s.size() && s[i] == '-') ++i;
  const std::size_t first = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  const std::size_t digits = i - first;
  // At most 18 digits is inside both ranges; "0" alone, never a leading zero or "-0".
  if (digits == 0 || digits > 18) return 0;
  if (s[first] == '0' && (digits > 1 || first > 0)) return 0;
  return i;
}

// At most N members, in place.
template <std::size_t N>
struct ScannedMembers {
  std::array<Scanned, N> items;
  std::size_t size = 0;
  bool empty() const { return size == 0; }
  void push_back(Scanned s) { items[size++] = s; }
  Scanned* begin() { return items.data(); }
  Scanned* end() { return items.data() + size; }
};

// The members of a text in the writer's form, in that order; none when it is not that form.
template <std::size_t N>
std::optional<ScannedMembers<N>> scan_stored(std::string_view text,
                                                const std::array<Member, N>& members) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::string_view rest = text.substr(1, text.size() - 2);
  ScannedMembers<N> out;
  for (const Member& m : members) {
    const bool first = out.empty();
    std::string_view at = rest;
    if (!first) {
      if (at.empty() || at.front() != ',') {
        if (m.always) return std::nullopt;
        continue;
      }
      at.remove_prefix(1);
    }
    // "key":
    if (at.size() < m.key.size() + 3 || at[0] != '"' || at.substr(1, m.key.size()) != m.key ||
        at[m.key.size() + 1] != '"' || at[m.key.size() + 2] != ':') {
      if (m.always) return std::nullopt;
      continue;
    }
    at.remove_prefix(m.key.size() + 3);
    const std::size_t length = scan_value(at, m);
    if (length == 0) return std::nullopt;
    out.push_back({m.key, at.substr(0, length)});
    rest = at.substr(length);
  }
  if (!rest.empty()) return std::nullopt;
  return out;
}

template <std::size_t N>
void append_sorted(std::string& out, ScannedMembers<N>& members) {
  std::sort(members.begin(), members.end(),
            [](const Scanned& a, const Scanned& b) { return a.key < b.key; });
  out += '{';
  bool first = true;
  for (const Scanned& m : members) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += m.key;
    out += "\":";
    out += m.value;
  }
  out += '}';
}

// A stored record in the writer's form moved into key order, else read and written again.
template <std::size_t N, class Read>
void append_record(std::string& out, std::string_view stored, const std::array<Member, N>& members,
                   Read read) {
  if (auto fast = scan_stored(stored, members)) {
    append_sorted(out, *fast);
    return;
  }
  auto record = read(stored);
  out += record ? json_frame_text(Json(record->to_ordered_json())) : "null";
}

void append_timing(std::string& out, std::string_view stored) {
  append_record(out, stored, kTimingMembers, read_stored_timing);
}

void append_usage(std::string& out, std::string_view stored) {
  append_record(out, stored, kUsageMembers, read_stored_usage);
}

// Stored blocks are our writer's text of a value with its keys in byte order, which is nearly
// always already the text the window server writes for it: a text in that written form
// (services/redaction/compact_json.h) is passed on as it stands, any other is parsed and written.
bool canonical_blocks(std::string_view stored) { return is_compact_json(stored); }

void append_blocks(std::string& out, std::string_view stored) {
  if (canonical_blocks(stored)) {
    out += stored;
    return;
  }
  auto blocks = read_stored_blocks(stored);
  out += blocks ? json_frame_text(*blocks) : "null";
}

// ---- one row ----------------------------------------------------------------------------------

// The type checks of map_message_row, in its order: the first failure names the row's fault.
Status check_row(const db::Row& row) {
  auto text_or_null = [&row](int col) -> Status {
    return row.is_null(col) ? Status() : row.check_text(col);
  };
  for (int col : {8, 9, 10})
    if (Status s = text_or_null(col); !s) return s;
  for (int col : {0, 1, 2, 3})
    if (Status s = row.check_text(col); !s) return s;
  if (auto v = row.opt_i64(4); !v) return std::move(v).error();
  if (Status s = row.check_text(5); !s) return s;
  if (Status s = text_or_null(6); !s) return s;
  if (auto v = row.opt_i64(7); !v) return std::move(v).error();
  return {};
}

// The storage types of one row's columns, each asked of SQLite once (every question takes its
// connection's bookkeeping, and the row's checks and its writing would otherwise ask each
// column two or three times).
constexpr int kColumns = 11;

class RowColumns {
 public:
  explicit RowColumns(sqlite3_stmt* stmt) : stmt_(stmt) {
    for (int col = 0; col < kColumns; ++col) types_[col] = sqlite3_column_type(stmt, col);
  }

  // What check_row checks, without naming the fault.
  bool readable() const {
    for (int col : {8, 9, 10, 6})
      if (!null(col) && !text(col)) return false;
    for (int col : {0, 1, 2, 3, 5})
      if (!text(col)) return false;
    for (int col : {4, 7})
      if (!null(col) && types_[col] != SQLITE_INTEGER) return false;
    return true;
  }

  bool null(int col) const { return types_[col] == SQLITE_NULL; }
  bool text(int col) const { return types_[col] == SQLITE_TEXT; }
  std::string_view text_view(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string_view();
  }
  std::optional<std::int64_t> integer(int col) const {
    if (null(col)) return std::nullopt;
    return sqlite3_column_int64(stmt_, col);
  }

 private:
  sqlite3_stmt* stmt_;
  std::array<int, kColumns> types_{};
};

// Message::to_json of a readable row, keys in byte order: blocks, content, createdAt,
// durationMs, id, model, role, sessionId, timing, tokensUsed, usage.
void append_row(std::string& out, const RowColumns& row) {
  auto optional_text = [&](int col, void (*write)(std::string&, std::string_view)) {
    if (row.null(col))
      out += "null";
    else
      write(out, row.text_view(col));
  };
  out += "{\"blocks\":";
  optional_text(10, append_blocks);
  out += ",\"content\":";
  append_string(out, row.text_view(3));
  out += ",\"createdAt\":";
  append_string(out, row.text_view(5));
  out += ",\"durationMs\":";
  if (auto d = row.integer(7))
    append_int(out, *d);
  else
    out += "null";
  out += ",\"id\":";
  append_string(out, row.text_view(0));
  out += ",\"model\":";
  optional_text(6, append_string);
  out += ",\"role\":";
  append_string(out, row.text_view(2));
  out += ",\"sessionId\":";
  append_string(out, row.text_view(1));
  out += ",\"timing\":";
  optional_text(8, append_timing);
  out += ",\"tokensUsed\":";
  append_int(out, row.integer(4).value_or(0));  // NULL reads as no tokens
  out += ",\"usage\":";
  optional_text(9, append_usage);
  out += '}';
}

}  // namespace

std::string timing_wire_text(std::string_view stored) {
  std::string out;
  append_timing(out, stored);
  return out;
}

std::string usage_wire_text(std::string_view stored) {
  std::string out;
  append_usage(out, stored);
  return out;
}

Task<Result<std::string>> read_chat_history(std::shared_ptr<Database> db, std::string session_id) {
  auto job = [id = std::move(session_id)](db::Connection& conn) -> Result<std::string> {
    static const std::string sql =
        fmt::format("SELECT {} FROM messages WHERE session_id = ?1 "
                    "ORDER BY julianday(created_at) ASC, rowid ASC",
                    kMessageColumns);
    // The text is reserved once, from the row count (an index-only count) and the size of the
    // first rows: growing a text of megabytes step by step cost more than writing it.
    auto count = conn.query_i64("SELECT COUNT(*) FROM messages WHERE session_id = ?1", {id});
    if (!count) return std::move(count).error();
    const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(*count, 0));
    constexpr std::size_t kSampleRows = 32;
    std::string out = "[";
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::move(stmt).error();
    if (Status bound = stmt->bind_all({id}); !bound) return std::move(bound).error();
    for (std::size_t position = 0;; ++position) {
      auto more = stmt->step();
      if (!more) return std::move(more).error();
      if (!*more) break;
      const RowColumns row(stmt->raw());
      if (!row.readable()) {
        const Status fault = check_row(stmt->row());
        spdlog::warn("skipping unreadable message row {}: {}", position,
                     fault ? std::string("unreadable") : fault.error().message);
      } else {
        if (out.size() > 1) out += ',';
        append_row(out, row);
      }
      if (position + 1 == kSampleRows && rows > kSampleRows)
        out.reserve(out.size() + out.size() / kSampleRows * (rows - kSampleRows) * 5 / 4 + 1024);
    }
    out += ']';
    return out;
  };
  co_return co_await db->run(std::move(job));
}

}  // namespace corvane::services::chat_dispatch
