/*
 * Writes batches of prepared trace rows into session_trace_events and reads them back as pages,
 * single-row details and call positions. An insert first finds out which sessions exist, then runs
 * one statement per row and turns each row it added into an event without reading it back. The
 * reads share one column order, which kRowColumns sets and read_trace_event_row relies on by
 * position. A detail read goes further: it may fetch earlier progress output for a repaired tool
 * result, and it works out the model settings in force from session/config rows.
 */
#include "services/trace_store/trace_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "core/json_write.h"
#include "core/text.h"

namespace corvane::services {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// OR IGNORE covers uniqueness conflicts but not foreign key failures, so insert_trace_rows has to
// sort out rows of missing sessions before it runs this. The numbers ?1 to ?17 are the ones
// bind_row uses; change both together.
constexpr const char* kInsertSql =
    "INSERT OR IGNORE INTO session_trace_events (session_id, source_key, runtime_instance_id, "
    "source_seq, event_type, occurred_at_ms, time_source, turn_id, turn_no, step_no, call_id, "
    "parent_call_id, status, summary_json, payload_json, payload_bytes, truncated) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

// Fourteen columns, read by position as 0 to 13. A column added here shifts payload_json,
// payload_bytes and truncated in every query that appends them, so read_trace_event_row must
// change with it.
constexpr const char* kRowColumns =
    "seq, session_id, runtime_instance_id, source_seq, event_type, occurred_at_ms, time_source, "
    "turn_id, turn_no, step_no, call_id, parent_call_id, status, summary_json";

// The insert is the recorder's hot path: it binds the row's own texts without copying them
// (they outlive the step) and moves them into the row's event afterwards.
int bind_text(sqlite3_stmt* st, int i, const std::string& v) {
  // SQLITE_STATIC means SQLite keeps the pointer, so the string must not change or move until the
  // statement is reset and its bindings are cleared. An empty string is stored as '' and not as
  // NULL.
  return sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}
int bind_text(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
  return v ? bind_text(st, i, *v) : sqlite3_bind_null(st, i);
}
int bind_int(sqlite3_stmt* st, int i, const std::optional<std::int64_t>& v) {
  return v ? sqlite3_bind_int64(st, i, *v) : sqlite3_bind_null(st, i);
}

// All seventeen binds run, in order, before any code is looked at; the first failure is the one
// returned. The row must stay in place until the step is done, because its texts are bound by
// pointer.
int bind_row(sqlite3_stmt* st, const PreparedTraceRow& r) {
  const int codes[] = {bind_text(st, 1, r.session_id),
                       bind_text(st, 2, r.source_key),
                       bind_text(st, 3, r.runtime_instance_id),
                       bind_int(st, 4, r.source_seq),
                       bind_text(st, 5, r.event_type),
                       sqlite3_bind_int64(st, 6, r.occurred_at_ms),
                       bind_text(st, 7, r.time_source),
                       bind_text(st, 8, r.turn_id),
                       bind_int(st, 9, r.turn_no),
                       bind_int(st, 10, r.step_no),
                       bind_text(st, 11, r.call_id),
                       bind_text(st, 12, r.parent_call_id),
                       bind_text(st, 13, r.status),
                       bind_text(st, 14, r.summary_json),
                       bind_text(st, 15, r.payload_json),
                       sqlite3_bind_int64(st, 16, r.payload_bytes),
                       sqlite3_bind_int(st, 17, r.truncated ? 1 : 0)};
  for (int rc : codes)
    if (rc != SQLITE_OK) return rc;
  return SQLITE_OK;
}

// Consumes the row. The summary comes from the JSON value when preparation kept one, and is
// otherwise parsed from the stored text, so the event shows the same bounded summary that a later
// read would give.
TraceEvent event_of(PreparedTraceRow&& r, std::int64_t seq) {
  TraceEvent e;
  static_cast<TraceFacts&>(e) = std::move(static_cast<TraceFacts&>(r));
  e.seq = seq;
  e.summary = r.summary_value ? std::move(*r.summary_value) : parse_stored_summary(r.summary_json);
  e.payload_bytes = r.payload_bytes;
  e.truncated = r.truncated;
  return e;
}

// Columns seq..summary_json at 0..13; then payload_json at 14 when `with_payload`; then
// payload_bytes and truncated.
Result<TraceEvent> read_trace_event_row(const db::Row& row, bool with_payload,
                                        std::optional<json>* payload) {
  db::RowReader r(row);
  TraceEvent e;
  e.seq = r.i64(0);
  e.session_id = r.text(1);
  e.runtime_instance_id = r.opt_text(2);
  e.source_seq = r.opt_i64(3);
  e.event_type = r.text(4);
  e.occurred_at_ms = r.i64(5);
  e.time_source = r.text(6);
  e.turn_id = r.opt_text(7);
  e.turn_no = r.opt_i64(8);
  e.step_no = r.opt_i64(9);
  e.call_id = r.opt_text(10);
  e.parent_call_id = r.opt_text(11);
  e.status = r.opt_text(12);
  e.summary = parse_stored_summary(std::string(row.text_view(13)));
  // The last two columns move with the payload: without it payload_bytes is column 14 and
  // truncated 15, with it they are 15 and 16.
  int next = 14;
  if (with_payload) {
    if (payload) {
      // Cleared first so that a NULL column or text that does not parse leaves no payload. A
      // stored JSON null does parse and gives a payload that is present and null.
      payload->reset();
      if (!row.is_null(14)) {
        json v = json::parse(row.text_view(14), nullptr, false);
        if (!v.is_discarded()) *payload = std::move(v);
      }
    }
    next = 15;
  }
  e.payload_bytes = r.i64(next);
  e.truncated = r.i64(next + 1) != 0;
  return r.finish(std::move(e));
}

// An empty slot prints as null, so the key stays in the answer and a reader can tell that no
// config row supplied the value.
ordered_json context_value_json(const std::optional<TraceContextValue>& v) {
  if (!v) return nullptr;
  ordered_json j;
  j["value"] = to_ordered_json(v->value);
  j["sourceSeq"] = v->source_seq;
  j["scope"] = v->scope;
  return j;
}

// Only absent, null and "" count as no output. A string of spaces, an empty array or an empty
// object is output here, unlike in qualifies, which rejects blank strings.
bool is_empty_output(const json* v) {
  return v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
}

// The pointer refers into `obj` and is good only while that value is neither changed nor
// destroyed. A non-object has no members, so callers can pass any stored JSON.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Tells whether a config value is worth showing. Blank strings are passed over so that an older
// row can still supply the value; false, 0 and empty containers do qualify.
bool qualifies(const json* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_string()) return !is_blank(v->get_ref<const std::string&>());
  return true;
}

// Fills only the slots still empty, so the first row offered wins and callers must pass the
// preferred rows first. Each slot is filled on its own: the model may come from seq 40 and the
// descriptor from seq 12.
void fill_context(TraceEffectiveContext& ctx, const json& summary, std::int64_t seq,
                  const char* scope) {
  auto take = [&](std::optional<TraceContextValue>& slot, const json* v) {
    if (slot || !qualifies(v)) return;
    slot = TraceContextValue{*v, seq, scope};
  };
  if (!ctx.model) {
    const json* model_name = member(summary, "modelName");
    // modelName beats model within one row only. A newer row with just model still wins over an
    // older row with modelName, because the slot is full by the time the older row is offered.
    take(ctx.model, qualifies(model_name) ? model_name : member(summary, "model"));
  }
  take(ctx.endpoint_protocol, member(summary, "endpointProtocol"));
  take(ctx.descriptor, member(summary, "descriptor"));
}

bool context_full(const TraceEffectiveContext& c) {
  return c.model && c.endpoint_protocol && c.descriptor;
}

// Finds the settings in force at `row`, the row itself included. The first pass takes config rows
// of the same runtime instance, newest first; the second fills what is left from the session's
// other rows. For a row of instance A at seq 50 with configs at 45 (B) and 30 (A), the one at 30
// wins and the one at 45 fills only the gaps.
TraceEffectiveContext effective_context(db::Connection& conn, const TraceEvent& row) {
  struct ConfigRow {
    std::int64_t seq;
    std::optional<std::string> instance;
    json summary;
  };
  std::vector<ConfigRow> rows;
  const Status read = conn.for_each(
      "SELECT seq, runtime_instance_id, summary_json FROM session_trace_events "
      "WHERE session_id = ?1 AND event_type = 'session/config' AND seq <= ?2 ORDER BY seq DESC",
      {row.session_id, row.seq}, [&](const db::Row& r) -> Status {
        auto seq = r.i64(0);
        auto instance = r.opt_text(1);
        if (!seq || !instance) return {};  // unreadable rows are skipped
        json summary = json::parse(r.text_view(2), nullptr, false);
        if (summary.is_discarded()) return {};
        rows.push_back(ConfigRow{*seq, std::move(*instance), std::move(summary)});
        return {};
      });
  (void)read;  // a failed read leaves the members it did not reach empty
  TraceEffectiveContext ctx;
  auto same_instance = [&](const ConfigRow& c) {
    // Two absent instance ids do not match, so for a row without an instance every config row is
    // offered in the second pass with scope "session".
    return c.instance && row.runtime_instance_id && *c.instance == *row.runtime_instance_id;
  };
  for (const ConfigRow& c : rows) {
    if (context_full(ctx)) return ctx;
    if (same_instance(c)) fill_context(ctx, c.summary, c.seq, "runtime");
  }
  for (const ConfigRow& c : rows) {
    if (context_full(ctx)) return ctx;
    if (!same_instance(c)) fill_context(ctx, c.summary, c.seq, "session");
  }
  return ctx;
}

// The order read_trace_event_row expects when `with_payload` is true.
std::string detail_columns() {
  return std::string(kRowColumns) + ", payload_json, payload_bytes, truncated";
}

// A batch of trace rows commits without a sync of its own: the rows tell what happened, they
// promise the user nothing, and a sync on the one database thread holds up the run, input and
// message commits queued behind it. The next commit that does sync carries the batch's WAL
// frames to the disk with its own; a power loss before that drops the latest rows only, and
// the file stays consistent. Inside a caller's transaction the caller's commit decides.
class BatchWithoutSync {
 public:
  explicit BatchWithoutSync(db::Connection& conn) : conn_(conn) {
    // Autocommit is off while a transaction is open, and SQLite does not allow the synchronous
    // level to change there, so the level is left as it is.
    if (sqlite3_get_autocommit(conn.raw()) == 0) return;
    auto level = conn.query_i64("PRAGMA synchronous");
    // Levels 0 (OFF) and 1 (NORMAL) already commit without a sync in WAL mode, so only FULL (2)
    // and EXTRA (3) are lowered. restore_ is set only after the change worked, which keeps the
    // destructor from touching a level that was never changed.
    if (!level || *level <= 1 || !conn.execute_batch("PRAGMA synchronous=NORMAL")) return;
    restore_ = *level;
  }
  ~BatchWithoutSync() {
    if (restore_) (void)conn_.execute_batch("PRAGMA synchronous=" + std::to_string(*restore_));
  }
  BatchWithoutSync(const BatchWithoutSync&) = delete;
  BatchWithoutSync& operator=(const BatchWithoutSync&) = delete;

 private:
  db::Connection& conn_;
  std::optional<std::int64_t> restore_;
};

}  // namespace

Result<TraceInsertOutcome> insert_trace_rows(db::Connection& conn,
                                             std::vector<PreparedTraceRow> rows) {
  TraceInsertOutcome out;
  if (rows.empty()) return out;
  const BatchWithoutSync unsynced(conn);
  // An immediate transaction takes the write lock now, so no other connection can delete a session
  // between the existence checks and the inserts.
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();

  // Sets give one existence query per session instead of one per row, and the sorted, distinct
  // order that missing_sessions promises.
  std::set<std::string> sessions;
  for (const auto& r : rows) sessions.insert(r.session_id);
  std::set<std::string> missing;
  for (const std::string& s : sessions) {
    auto n = conn.query_i64("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", {s});
    if (!n) return std::move(n).error();
    if (*n == 0) missing.insert(s);
  }

  auto statement = conn.prepare_cached(kInsertSql);
  if (!statement) return std::move(statement).error();
  sqlite3_stmt* st = statement->raw();
  out.written.reserve(rows.size());
  for (PreparedTraceRow& r : rows) {
    if (missing.count(r.session_id)) {
      ++out.skipped_rows;
      continue;
    }
    if (bind_row(st, r) != SQLITE_OK) return Error::plain(conn.last_error());
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) {
      // The message is copied before the statement is reset, since later calls on the connection
      // may replace it. Clearing the bindings then drops the pointers into `rows`, which dies on
      // return.
      Error e = Error::plain(conn.last_error());
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      return e;
    }
    // An ignored insert also ends in SQLITE_DONE, so only the change count tells it from an added
    // row: 1 for added, 0 for ignored.
    const bool added = sqlite3_changes(conn.raw()) == 1;
    // Reset before the row's texts move: the statement must not keep pointers into them.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // The rowid serves as the event's seq. It must be read before the next insert replaces it, and
    // only for an added row, because an ignored one leaves the previous rowid in place.
    if (added) out.written.push_back(event_of(std::move(r), conn.last_insert_rowid()));
  }
  if (auto c = tx->commit(); !c) return std::move(c).error();
  out.missing_sessions.assign(missing.begin(), missing.end());
  return out;
}

ordered_json TracePage::to_json() const {
  ordered_json j;
  // Set up front so that an empty page prints [] and not null.
  j["events"] = ordered_json::array();
  for (const auto& e : events) j["events"].push_back(e.to_json());
  j["hasMoreBefore"] = has_more_before;
  return j;
}

ordered_json TraceEventDetail::to_json() const {
  ordered_json j = event.to_json();
  // No payload, an unparseable one and a stored JSON null all print as null here.
  j["payload"] = payload ? to_ordered_json(*payload) : ordered_json(nullptr);
  ordered_json ctx;
  ctx["model"] = context_value_json(effective_context.model);
  ctx["endpointProtocol"] = context_value_json(effective_context.endpoint_protocol);
  ctx["descriptor"] = context_value_json(effective_context.descriptor);
  j["effectiveContext"] = std::move(ctx);
  if (previous_partial_output) {
    ordered_json p;
    // Despite its key this holds the whole progress event, with its own summary inside.
    p["summary"] = previous_partial_output->summary.to_json();
    p["payload"] = previous_partial_output->payload ? to_ordered_json(*previous_partial_output->payload)
                                                    : ordered_json(nullptr);
    j["previousPartialOutput"] = std::move(p);
  }
  return j;
}

Result<TracePage> list_trace_events(db::Connection& conn, const std::string& session_id,
                                    std::optional<std::int64_t> before_seq, std::int64_t limit) {
  TracePage page;
  // `before_seq` is exclusive, and without it the page starts at the newest row. One row more than
  // `limit` is asked for, just to learn whether older rows exist.
  const std::string sql = std::string("SELECT ") + kRowColumns +
                          ", payload_bytes, truncated FROM session_trace_events "
                          "WHERE session_id = ?1 AND (?2 IS NULL OR seq < ?2) "
                          "ORDER BY seq DESC LIMIT ?3";
  const Status s = conn.for_each(sql, {session_id, before_seq, limit + 1},
                                 [&](const db::Row& row) -> Status {
                                   auto e = read_trace_event_row(row, false, nullptr);
                                   if (!e) return std::move(e).error();
                                   page.events.push_back(std::move(*e));
                                   return {};
                                 });
  if (!s) return Error(s.error());
  if (static_cast<std::int64_t>(page.events.size()) > limit) {
    page.has_more_before = true;
    // The extra row is the oldest, last in descending order, so it must be cut before the
    // reversal. With seqs 1 to 5, before_seq 5 and limit 2, the query gives 4, 3, 2; 2 is dropped
    // and the page is 3, 4 with more before it.
    page.events.resize(static_cast<std::size_t>(limit));
  }
  std::reverse(page.events.begin(), page.events.end());
  return page;
}

Result<std::optional<TraceEventDetail>> get_trace_event_detail(db::Connection& conn,
                                                               const std::string& session_id,
                                                               std::int64_t seq) {
  std::optional<json> payload;
  auto row = conn.query_row<TraceEvent>(
      "SELECT " + detail_columns() + " FROM session_trace_events WHERE session_id = ?1 AND seq = ?2",
      {session_id, seq}, [&](const db::Row& r) { return read_trace_event_row(r, true, &payload); });
  if (!row) return std::move(row).error();
  // An unknown seq, or one of another session, is an empty result and not an error.
  if (!*row) return std::optional<TraceEventDetail>();
  TraceEventDetail d;
  d.event = std::move(**row);
  d.payload = std::move(payload);

  const TraceEvent& e = d.event;
  const json* source = member(e.summary, "source");
  // True for a tool result written by the runtime repair that carries no output of its own. A
  // truncated payload is excluded because its output may sit inside the head or tail text, so a
  // missing "output" member proves nothing there.
  const bool repaired_without_output =
      e.event_type == "tool/result" && e.status == std::optional<std::string>("outcome_unknown") &&
      source && source->is_string() && *source == "corvane_runtime_repair" && e.call_id &&
      (!d.payload || is_empty_output(member(*d.payload, "output"))) &&
      is_empty_output(member(e.summary, "outputPreview")) &&
      !(d.payload && member(*d.payload, "format") && *member(*d.payload, "format") == "truncated_json");
  if (repaired_without_output) {
    std::optional<json> partial_payload;
    // Takes the newest earlier progress row of the same call that has output in its payload or
    // preview, or a truncated payload. IS lets absent instance and turn ids match NULL columns,
    // which = would not. json_valid guards json_extract, which raises an error on malformed text.
    auto partial = conn.query_row<TraceEvent>(
        "SELECT " + detail_columns() +
            " FROM session_trace_events WHERE session_id = ?1 AND runtime_instance_id IS ?2 "
            "AND turn_id IS ?3 AND call_id = ?4 AND event_type = 'tool/progress' AND seq < ?5 "
            "AND ((json_valid(payload_json) AND ((json_extract(payload_json, '$.output') IS NOT NULL "
            "AND json_extract(payload_json, '$.output') != '') "
            "OR json_extract(payload_json, '$.format') = 'truncated_json')) "
            "OR (json_valid(summary_json) AND json_extract(summary_json, '$.outputPreview') IS NOT NULL "
            "AND json_extract(summary_json, '$.outputPreview') != '')) "
            "ORDER BY seq DESC LIMIT 1",
        {e.session_id, e.runtime_instance_id, e.turn_id, e.call_id, e.seq},
        [&](const db::Row& r) { return read_trace_event_row(r, true, &partial_payload); });
    if (!partial) return std::move(partial).error();
    if (*partial) d.previous_partial_output = TracePartialOutput{std::move(**partial), std::move(partial_payload)};
  }
  d.effective_context = effective_context(conn, d.event);
  return std::optional<TraceEventDetail>(std::move(d));
}

Result<std::optional<std::int64_t>> locate_trace_call(db::Connection& conn,
                                                      const std::string& session_id,
                                                      const std::string& call_id) {
  // The CASE ranks tool/call rows first and seq breaks ties: with progress at 7, the call at 9 and
  // its result at 12, the answer is 9. An unknown call gives an empty result.
  return conn.query_row<std::int64_t>(
      "SELECT seq FROM session_trace_events WHERE session_id = ?1 AND call_id = ?2 "
      "ORDER BY CASE event_type WHEN 'tool/call' THEN 0 ELSE 1 END, seq ASC LIMIT 1",
      {session_id, call_id}, [](const db::Row& r) { return r.i64(0); });
}

}  // namespace corvane::services
