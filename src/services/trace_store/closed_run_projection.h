// Closed-run projection: the closing trace rows of a run that the run store closed by recovery
// instead of at the normal end of its turn, written afterwards from the stored run alone.
//
// One "turn/end" row for the run's turn and, for a run that ended "interrupted_incomplete",
// one "context/message" row per result message the session still holds. Every row's source
// key derives from the run (its id, terminal event id and message ids), so projecting the
// same run again writes nothing, and a run written in part gets only the missing rows.
//
// The recorder runs the projection as its closed-run step (TraceStoreOptions::closed_run) after
// writing its buffer, so a turn/start row still buffered is in the table when the projection
// looks for it. Commands that report runs hand every run to request_projection_if_recovered,
// which asks for a projection of a closed run still marked for recovery; asking many times is
// harmless.
//
// Blocking functions on a db::Connection: run them as Database jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "services/db/sqlite.h"
#include "services/trace_store/trace_record.h"
#include "services/trace_store/trace_repair.h"

namespace corvane::services {

class TraceStore;
namespace run_store {
struct RunCheckpoint;
}

inline constexpr const char* kRunTraceSessionMismatch = "RUN_TRACE_SESSION_MISMATCH";

// The terminal outcome of a closed run as the trace names it.
struct ClosedRunOutcome {
  enum class Kind { nothing, no_terminal, terminal };
  Kind kind = Kind::nothing;  // nothing: no run id, no run-store table or no such run
  std::string source_key;     // terminal: "run:<id>:terminal:<eventId>"
  std::string status;         // terminal: the trace status of the terminal reason
};

// The trace status of a terminal reason ("completed", "interrupted", "failed",
// "outcome_unknown").
std::string_view trace_status_of(std::string_view terminal_reason);

// Looks the run up without failing on a database that has no run-store table yet (the
// start-up repair may run before it). A run of another session fails with
// RUN_TRACE_SESSION_MISMATCH; a missing or unreadable checkpoint with the store's text.
Result<ClosedRunOutcome> closed_run_terminal_outcome(db::Connection& conn,
                                                     const std::string& session_id,
                                                     const std::optional<std::string>& run_id);

// Writes the closing rows of a closed run in one transaction and gives the rows it newly
// added (empty when the run is open, has no terminal, its turn never started in the trace, or
// everything was written before). Nothing is written on any failure.
Result<std::vector<TraceEvent>> project_closed_run(db::Connection& conn,
                                                   const std::string& session_id,
                                                   const std::string& run_id,
                                                   std::int64_t occurred_at_ms);

// The lookup the trace repair uses for open turns: nothing → unknown, no terminal → still
// open, a terminal → closed with its key and status.
Result<TurnOutcome> turn_outcome_of_run(db::Connection& conn, const std::string& session_id,
                                        const std::string& turn_id);

// The recorder's closed-run step: project_closed_run at the time the job starts.
Result<std::vector<TraceEvent>> project_closed_run_now(db::Connection& conn,
                                                       const std::string& session_id,
                                                       const std::string& run_id);

// The one check every command that reports a run applies: a closed run still marked for
// recovery gets its closing rows requested (without waiting). A null store does nothing.
void request_projection_if_recovered(TraceStore* store, const run_store::RunCheckpoint& run);

}  // namespace corvane::services
