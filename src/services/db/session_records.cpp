/*
 * Turns database rows into session, project and message records, and turns records into JSON and
 * back. The row mappers read columns by position and hand the stored JSON texts of a message to
 * lenient readers, which drop a text they cannot parse instead of failing the row. Most JSON forms
 * go through the shared record helpers; the sorted form of a session has its own faster path. A
 * strict comparison of JSON values, which keeps integers and floating-point numbers apart,
 * completes the set.
 */
#include "services/db/session_records.h"

#include <utility>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/time_util.h"
#include "services/db/sqlite.h"

namespace corvane::services {

namespace {

// The window's form, the same members as the declaration. Every session of a list becomes one of
// these, so the object is not built key by key: nlohmann::json keeps its members in a map sorted
// by key, and that map is copied from one that already holds the nine keys (no search and no
// rebalancing per key); the values are then set along it, in key order, with the texts moved in.
nlohmann::json sorted_session_json(Session&& s) {
  // Built once, on the first call, and only copied afterwards, so calls share it without changing
  // it.
  static const nlohmann::json::object_t shape = [] {
    nlohmann::json::object_t keys;
    for (const char* key : {"archivedAt", "createdAt", "id", "model", "pinned", "pinnedAt",
                            "projectPath", "title", "updatedAt"}) {
      keys.emplace(key, nullptr);
    }
    return keys;
  }();
  nlohmann::json::object_t out = shape;
  auto next = out.begin();
  // Values are matched to keys by position alone. A new member needs its key in the shape and its
  // set call at the same alphabetical place; otherwise the later values land under the wrong keys,
  // and a call too many would step past the end of the map.
  auto set = [&next](nlohmann::json value) { (next++)->second = std::move(value); };
  // An absent value is written as null, so the nine keys are present in every session's object.
  auto optional = [](std::optional<std::string>& v) {
    return v ? nlohmann::json(std::move(*v)) : nlohmann::json(nullptr);
  };
  set(optional(s.archived_at));
  set(std::move(s.created_at));
  set(std::move(s.id));
  set(std::move(s.model));
  set(s.pinned);
  set(optional(s.pinned_at));
  set(optional(s.project_path));
  set(std::move(s.title));
  set(std::move(s.updated_at));
  return nlohmann::json(std::move(out));
}

bool is_integer(const nlohmann::json& v) { return v.is_number_integer(); }

}  // namespace

// The copy is what lets the caller keep its session, because the builder moves the texts out of
// what it gets. The overload for temporaries skips that copy and leaves the session's texts moved
// from.
nlohmann::json Session::to_json() const& { return sorted_session_json(Session(*this)); }
nlohmann::json Session::to_json() && { return sorted_session_json(std::move(*this)); }
nlohmann::ordered_json Session::to_ordered_json() const { return json_record_value(*this); }
nlohmann::json Project::to_json() const { return to_sorted_json(json_record_value(*this)); }
nlohmann::ordered_json Project::to_ordered_json() const { return json_record_value(*this); }
nlohmann::json Message::to_json() const { return to_sorted_json(json_record_value(*this)); }
nlohmann::ordered_json Message::to_ordered_json() const { return json_record_value(*this); }

// ---- MessageTiming, TokenUsage ---------------------------------------------------------------

nlohmann::ordered_json MessageTiming::to_ordered_json() const { return json_record_value(*this); }

Result<MessageTiming> MessageTiming::from_json(std::string_view text) {
  return read_json_text<MessageTiming>(text);
}

std::string MessageTiming::to_json() const { return json_record_text(*this); }

Result<MessageTiming> MessageTiming::read_json(const nlohmann::json& v) {
  return read_json_record<MessageTiming>(v);
}

Result<TokenUsage> TokenUsage::from_json(std::string_view text) {
  return read_json_text<TokenUsage>(text);
}

std::string TokenUsage::to_json() const { return json_record_text(*this); }

Result<TokenUsage> TokenUsage::read_json(const nlohmann::json& v) {
  return read_json_record<TokenUsage>(v);
}

nlohmann::ordered_json TokenUsage::to_ordered_json() const { return json_record_value(*this); }

// ---- Message ---------------------------------------------------------------------------------

Result<Message> Message::read_json(const nlohmann::json& v) { return read_json_record<Message>(v); }

// ---- stored JSON columns ---------------------------------------------------------------------

std::optional<nlohmann::json> read_stored_blocks(std::string_view text) {
  // A text that does not parse is reported as no value, and the parse error is dropped; the timing
  // and usage readers below do the same.
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<MessageTiming> read_stored_timing(std::string_view text) {
  auto v = read_json_text<MessageTiming>(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<TokenUsage> read_stored_usage(std::string_view text) {
  auto v = read_json_text<TokenUsage>(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// ---- row mappings ----------------------------------------------------------------------------

Result<Session> map_session_row(const db::Row& row) {
  // The query must select its columns in exactly this order, since only the index ties a column to
  // a field. The reads are not checked one by one: the result comes from finish, so the record has
  // to be returned through it.
  db::RowReader r(row);
  Session s;
  s.id = r.text(0);
  s.title = r.text(1);
  s.project_path = r.opt_text(2);
  s.model = r.text(3);
  s.created_at = r.text(4);
  s.updated_at = r.text(5);
  s.pinned = r.i32(6) != 0;
  s.pinned_at = r.opt_text(7);
  s.archived_at = r.opt_text(8);
  return r.finish(std::move(s));
}

Result<Project> map_project_row(const db::Row& row) {
  db::RowReader r(row);
  Project p;
  p.path = r.text(0);
  p.name = r.text(1);
  // The indexes differ from those of a session: here the pinned flag is column 4 and its time
  // column 5.
  p.last_opened_at = r.text(2);
  p.metadata = r.opt_text(3);
  p.pinned = r.i32(4) != 0;
  p.pinned_at = r.opt_text(5);
  return r.finish(std::move(p));
}

Result<Message> map_message_row(const db::Row& row) {
  db::RowReader r(row);
  std::optional<std::string> timing = r.opt_text(8);
  std::optional<std::string> usage = r.opt_text(9);
  std::optional<std::string> blocks = r.opt_text(10);
  Message m;
  m.id = r.text(0);
  m.session_id = r.text(1);
  m.role = r.text(2);
  m.content = r.text(3);
  m.tokens_used = r.opt_i64(4).value_or(0);  // NULL reads as no tokens
  m.created_at = r.text(5);
  m.model = r.opt_text(6);
  m.duration_ms = r.opt_i64(7);
  // A NULL column and an unreadable text both leave the field empty, so one damaged JSON text does
  // not hide the whole message.
  if (timing) m.timing = read_stored_timing(*timing);
  if (usage) m.usage = read_stored_usage(*usage);
  if (blocks) m.blocks = read_stored_blocks(*blocks);
  return r.finish(std::move(m));
}

// ---- history ---------------------------------------------------------------------------------

std::optional<std::int64_t> timestamp_millis(std::string_view text) {
  auto t = parse_timestamp(text);
  if (!t) return std::nullopt;
  return to_epoch_millis(*t);
}

nlohmann::json history_entry(std::string_view role, std::string_view content,
                             std::string_view created_at) {
  nlohmann::json::object_t entry;  // built in key order
  entry.emplace_hint(entry.end(), "content", content);
  entry.emplace_hint(entry.end(), "role", role);
  // A time that cannot be parsed becomes 0, the epoch itself, so the entry still carries a number.
  entry.emplace_hint(entry.end(), "timestamp", timestamp_millis(created_at).value_or(0));
  return nlohmann::json(std::move(entry));
}

// ---- strict equality -------------------------------------------------------------------------

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  // Numbers are settled before the types are compared, because the library gives signed and
  // unsigned integers different types although 5 may be held as either.
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    // An integer never equals a floating-point number here, so 1 and 1.0 differ, whereas the
    // library's own comparison would call them equal.
    if (is_integer(a) != is_integer(b)) return false;
    if (!is_integer(a)) return a.get<double>() == b.get<double>();
    // Integers may be held signed or unsigned; compare by value.
    bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    // The signs must agree before the unsigned comparison: converted to 64 unsigned bits, -1
    // becomes 18446744073709551615 and would match that very number.
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    // Elements are compared through this function, not the library's operator, so the number rules
    // hold at every depth; [1] and [1.0] differ.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_values_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b proves that the key sets are the same, so b
    // needs no second pass.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_equal(*it, *other)) return false;
    }
    return true;
  }
  // Numbers, arrays and objects have returned by now, so strings, booleans and null can be left to
  // the library.
  return a == b;
}

}  // namespace corvane::services
