// Trace repair: the closing rows of facts that a lost or disposed agent runtime left open
// (a tool call without result, a step or turn without end, a pending permission), written for
// one session and runtime instance, marked {"source":"corvane_runtime_repair"} and with a
// status that says the outcome was not observed. Idempotent: a closed fact is no longer open,
// and a closing row written before is skipped by its source key.
//
// Blocking functions on a db::Connection; run them as Database jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "services/db/sqlite.h"
#include "services/trace_store/trace_record.h"

namespace corvane::services {

// What the run store says about the run of an open turn.
struct TurnOutcome {
  enum class Kind { unknown, still_open, closed };
  Kind kind = Kind::unknown;  // unknown: close the turn as "interrupted" with the default key
  std::string source_key;     // closed: the key and status of the run's terminal turn end
  std::string status;
};
// Asked on the database thread for every open turn with a turn id; the run store supplies it.
using TurnOutcomeLookup = std::function<Result<TurnOutcome>(
    db::Connection&, const std::string& session_id, const std::string& turn_id)>;

struct TraceRepairRequest {
  std::string session_id;
  std::string runtime_instance_id;
  std::int64_t occurred_at_ms = 0;
  std::string time_source = kTimeNativeObserved;
  std::string reason;
};

// Writes the closing rows in one transaction; returns the rows actually added.
Result<std::vector<TraceEvent>> repair_open_trace_records(db::Connection& conn,
                                                          const TraceRepairRequest& request,
                                                          const TurnOutcomeLookup& lookup);

// Every (session, instance) pair that has rows, with its latest occurred_at_ms: the
// requests of the start-up repair (time source "repair_last_observed", reason
// "corvane_restart"). The start-up repair then runs one request per database job.
Result<std::vector<TraceRepairRequest>> startup_repair_requests(db::Connection& conn);

}  // namespace corvane::services
