// The trace's statements on the database connection: the batch insert and the three reads.
//
// These are blocking functions on a db::Connection; callers run them as jobs on the database
// thread (Database::run), which makes each one see no other job's statements in between.
// Errors carry SQLite's own words.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "services/db/sqlite.h"
#include "services/trace_store/trace_record.h"

namespace corvane::services {

struct TraceInsertOutcome {
  std::vector<TraceEvent> written;  // rows actually added, in insertion order
  // Sessions (sorted, distinct) whose rows were skipped because the session no longer exists.
  std::vector<std::string> missing_sessions;
  std::size_t skipped_rows = 0;
};

// One transaction: INSERT OR IGNORE of every row. Rows of sessions that do not exist
// (deleted while their rows waited) are skipped instead of failing the whole batch on the
// foreign key; a duplicate (session_id, source_key) writes nothing. Any other failure rolls
// the whole batch back and is returned.
Result<TraceInsertOutcome> insert_trace_rows(db::Connection& conn,
                                             std::vector<PreparedTraceRow> rows);

struct TracePage {
  std::vector<TraceEvent> events;  // ascending seq
  bool has_more_before = false;
  nlohmann::ordered_json to_json() const;  // {"events":[..],"hasMoreBefore":b}
};

struct TraceContextValue {
  nlohmann::json value;
  std::int64_t source_seq = 0;
  std::string scope;  // "runtime" or "session"
};

struct TraceEffectiveContext {
  std::optional<TraceContextValue> model;
  std::optional<TraceContextValue> endpoint_protocol;
  std::optional<TraceContextValue> descriptor;
};

struct TracePartialOutput {
  TraceEvent summary;
  std::optional<nlohmann::json> payload;
};

struct TraceEventDetail {
  TraceEvent event;
  std::optional<nlohmann::json> payload;
  TraceEffectiveContext effective_context;
  std::optional<TracePartialOutput> previous_partial_output;
  // The sixteen event members, "payload", "effectiveContext", and "previousPartialOutput"
  // only when there is one.
  nlohmann::ordered_json to_json() const;
};

// `limit` already clamped to 1..200.
Result<TracePage> list_trace_events(db::Connection& conn, const std::string& session_id,
                                    std::optional<std::int64_t> before_seq, std::int64_t limit);
Result<std::optional<TraceEventDetail>> get_trace_event_detail(db::Connection& conn,
                                                               const std::string& session_id,
                                                               std::int64_t seq);
// The earliest "tool/call" row of the call, else its earliest row.
Result<std::optional<std::int64_t>> locate_trace_call(db::Connection& conn,
                                                      const std::string& session_id,
                                                      const std::string& call_id);

}  // namespace corvane::services
