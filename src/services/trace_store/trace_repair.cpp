/*
 * Looks for start rows of one runtime instance that no later finish row matches, and inserts a
 * closing row for them. open_starts() and open_permissions() read the open rows into OpenStart
 * values, closing() turns each into a TraceRecord, and the records are then prepared and inserted
 * together. All lookups come before the one insert, so a failed lookup means that no closing row
 * is written. startup_repair_requests() derives its requests from the stored rows themselves, one
 * per session and instance.
 */
#include "services/trace_store/trace_repair.h"

#include "services/trace_store/trace_db.h"
#include "services/trace_store/trace_prepare.h"

namespace corvane::services {
namespace {

using nlohmann::json;

// What a closing row copies from its start row, so that both name the same turn, step and call. A
// value absent in the start stays absent in the closing row, which the null-aware matching in the
// queries relies on.
struct OpenStart {
  std::optional<std::string> turn_id;
  std::optional<std::int64_t> turn_no;
  std::optional<std::int64_t> step_no;
  std::optional<std::string> call_id;
  std::optional<std::string> parent_call_id;
  std::string request_id;  // permissions only
};

// Reads by position: columns 0 to 4 must keep the same order in both SELECTs below. Column 5
// exists only in the permission query, hence with_request.
Result<OpenStart> read_open_start(const db::Row& row, bool with_request) {
  db::RowReader r(row);
  OpenStart s;
  s.turn_id = r.opt_text(0);
  s.turn_no = r.opt_i64(1);
  s.step_no = r.opt_i64(2);
  s.call_id = r.opt_text(3);
  s.parent_call_id = r.opt_text(4);
  if (with_request) s.request_id = r.text(5);
  return r.finish(std::move(s));
}

// `condition` is pasted into the SQL text and may use the aliases start and finish, so it must
// stay a constant written in the code; values that come from data are bound as ?1 to ?4.
Result<std::vector<OpenStart>> open_starts(db::Connection& conn, const TraceRepairRequest& q,
                                           const char* start_type, const char* finish_type,
                                           const char* condition) {
  // The conditions compare with IS because NULL = NULL is not true in SQL: with "=", a start
  // without a call id could never be matched by its finish. A finish counts only with a higher
  // seq: a start at seq 5 and an end at 9 are closed, while a second start at 12 with the same ids
  // is open until another end follows.
  const std::string sql =
      std::string(
          "SELECT start.turn_id, start.turn_no, start.step_no, start.call_id, "
          "start.parent_call_id FROM session_trace_events start WHERE start.session_id = ?1 "
          "AND start.runtime_instance_id = ?2 AND start.event_type = ?3 AND NOT EXISTS (SELECT 1 "
          "FROM session_trace_events finish WHERE finish.session_id = start.session_id AND "
          "finish.runtime_instance_id IS start.runtime_instance_id AND finish.event_type = ?4 "
          "AND ") +
      condition + " AND finish.seq > start.seq)";
  std::vector<OpenStart> out;
  const Status s = conn.for_each(sql, {q.session_id, q.runtime_instance_id, start_type, finish_type},
                                 [&](const db::Row& row) -> Status {
                                   auto o = read_open_start(row, false);
                                   if (!o) return std::move(o).error();
                                   out.push_back(std::move(*o));
                                   return {};
                                 });
  if (!s) return Error(s.error());
  return out;
}

// A request and its answer are both 'permission' rows, told apart by status and paired by the
// requestId inside the summary. The json_type test admits only text ids, so column 5 is never NULL
// here. A later row whose status is NULL does not count as an answer, since NULL <> 'pending' is
// not true.
Result<std::vector<OpenStart>> open_permissions(db::Connection& conn, const TraceRepairRequest& q) {
  std::vector<OpenStart> out;
  const Status s = conn.for_each(
      "SELECT start.turn_id, start.turn_no, start.step_no, start.call_id, start.parent_call_id, "
      "json_extract(start.summary_json, '$.requestId') FROM session_trace_events start "
      "WHERE start.session_id = ?1 AND start.runtime_instance_id = ?2 "
      "AND start.event_type = 'permission' AND start.status = 'pending' "
      "AND json_type(start.summary_json, '$.requestId') = 'text' AND NOT EXISTS (SELECT 1 FROM "
      "session_trace_events finish WHERE finish.session_id = start.session_id AND "
      "finish.runtime_instance_id IS start.runtime_instance_id AND finish.event_type = "
      "'permission' AND finish.status <> 'pending' AND json_extract(finish.summary_json, "
      "'$.requestId') = json_extract(start.summary_json, '$.requestId') AND finish.seq > "
      "start.seq)",
      {q.session_id, q.runtime_instance_id}, [&](const db::Row& row) -> Status {
        auto o = read_open_start(row, true);
        if (!o) return std::move(o).error();
        out.push_back(std::move(*o));
        return {};
      });
  if (!s) return Error(s.error());
  return out;
}

TraceRecord closing(const TraceRepairRequest& q, const OpenStart& s, std::string key,
                    const char* event_type, std::string status) {
  TraceRecord r = TraceRecord::native_observed(q.session_id, std::move(key), event_type,
                                               q.occurred_at_ms);
  // Replaces the native_observed default that every TraceRecord starts with, so a start-up repair
  // is marked as using the last observed time.
  r.time_source = q.time_source;
  r.runtime_instance_id = q.runtime_instance_id;
  r.turn_id = s.turn_id;
  r.turn_no = s.turn_no;
  r.step_no = s.step_no;
  r.call_id = s.call_id;
  r.parent_call_id = s.parent_call_id;
  r.status = std::move(status);
  r.summary = {{"outcome", "不可观测"}, {"reason", q.reason}, {"source", "corvane_runtime_repair"}};
  return r;
}

// Writes an absent number as 0 in a source key: no turn number and step 3 give ":turn:0:step:3".
std::string number_or_zero(const std::optional<std::int64_t>& n) {
  return std::to_string(n.value_or(0));
}

}  // namespace

Result<std::vector<TraceEvent>> repair_open_trace_records(db::Connection& conn,
                                                          const TraceRepairRequest& q,
                                                          const TurnOutcomeLookup& lookup) {
  // The keys hold only the instance and the ids of the open fact, no time or counter, so repeating
  // a repair yields the same keys. Instance "i7" and request "r1" give "repair:i7:permission:r1".
  const std::string prefix = "repair:" + q.runtime_instance_id;
  std::vector<TraceRecord> records;

  auto permissions = open_permissions(conn, q);
  if (!permissions) return std::move(permissions).error();
  for (const OpenStart& s : *permissions) {
    TraceRecord r = closing(q, s, prefix + ":permission:" + s.request_id, "permission", "cancelled");
    // open_permissions() pairs rows by this member; without it the pending row would be found open
    // again by the next repair.
    r.summary["requestId"] = s.request_id;
    r.summary["status"] = "cancelled";
    records.push_back(std::move(r));
  }
  auto tools = open_starts(conn, q, "tool/call", "tool/result", "finish.call_id IS start.call_id");
  if (!tools) return std::move(tools).error();
  for (const OpenStart& s : *tools)
    records.push_back(closing(q, s, prefix + ":tool:" + s.call_id.value_or("unknown"),
                              "tool/result", "outcome_unknown"));
  auto steps = open_starts(conn, q, "step/start", "step/end",
                           "finish.turn_id IS start.turn_id AND finish.step_no IS start.step_no");
  if (!steps) return std::move(steps).error();
  for (const OpenStart& s : *steps)
    records.push_back(closing(q, s,
                              prefix + ":turn:" + number_or_zero(s.turn_no) + ":step:" +
                                  number_or_zero(s.step_no),
                              "step/end", "interrupted"));
  auto turns = open_starts(conn, q, "turn/start", "turn/end", "finish.turn_id IS start.turn_id");
  if (!turns) return std::move(turns).error();
  for (const OpenStart& s : *turns) {
    // Stays `unknown` when the turn has no id or no lookup is set, which leads to the
    // "interrupted" branch below.
    TurnOutcome outcome;
    if (s.turn_id && lookup) {
      auto o = lookup(conn, q.session_id, *s.turn_id);
      if (!o) return std::move(o).error();
      outcome = std::move(*o);
    }
    // The run can still write its own end, so the turn is left alone.
    if (outcome.kind == TurnOutcome::Kind::still_open) continue;
    // Uses the key of the run's own terminal row, so that row and this one count as the same fact
    // and only one of them is stored.
    if (outcome.kind == TurnOutcome::Kind::closed)
      records.push_back(closing(q, s, outcome.source_key, "turn/end", outcome.status));
    else
      records.push_back(closing(q, s, prefix + ":turn:" + number_or_zero(s.turn_no), "turn/end",
                                "interrupted"));
  }

  std::vector<PreparedTraceRow> rows;
  rows.reserve(records.size());
  for (TraceRecord& r : records) rows.push_back(prepare_trace_row(std::move(r)));
  auto inserted = insert_trace_rows(conn, std::move(rows));
  if (!inserted) return std::move(inserted).error();
  // Holds only rows that were really added, so the caller does not announce a duplicate.
  return std::move(inserted->written);
}

Result<std::vector<TraceRepairRequest>> startup_repair_requests(db::Connection& conn) {
  std::vector<TraceRepairRequest> out;
  const Status s = conn.for_each(
      "SELECT session_id, runtime_instance_id, MAX(occurred_at_ms) FROM session_trace_events "
      "WHERE runtime_instance_id IS NOT NULL GROUP BY session_id, runtime_instance_id",
      {}, [&](const db::Row& row) -> Status {
        db::RowReader r(row);
        TraceRepairRequest q;
        q.session_id = r.text(0);
        q.runtime_instance_id = r.text(1);
        // Closing rows get the latest time seen for the pair, not the current time: rows at 1000
        // and 1500 ms give closing rows at 1500 ms.
        q.occurred_at_ms = r.i64(2);
        q.time_source = kTimeRepairLastObserved;
        q.reason = "corvane_restart";
        auto done = r.finish(std::move(q));
        if (!done) return std::move(done).error();
        out.push_back(std::move(*done));
        return {};
      });
  if (!s) return Error(s.error());
  return out;
}

}  // namespace corvane::services
