/*
 * Rebuilds the closing trace rows of a run from its stored checkpoint and the turn/start row
 * already in the trace. project_closed_run loads the run, leaves early unless it is closed with a
 * terminal and has a start row, prepares the rows in memory and hands them to the trace table in a
 * single insert. turn_outcome_of_run answers only how a turn ended and writes nothing. Both take
 * the terminal key and status from outcome_of, so the repair and the projection name the same
 * ending identically.
 */
#include "services/trace_store/closed_run_projection.h"

#include <algorithm>

#include "core/text.h"
#include "core/time_util.h"
#include "services/db/session_store.h"
#include "services/run_records/run_row.h"
#include "services/trace_store/trace_db.h"
#include "services/trace_store/trace_prepare.h"
#include "services/trace_store/trace_store.h"

namespace corvane::services {
namespace {

using nlohmann::json;
using run_store::RunCheckpoint;
using run_store::RunPhase;
using run_store::RunTerminalReason;

// Bounds only the preview in a message row's summary; the payload keeps the full text.
constexpr std::size_t kPreviewChars = 200;

// What the closing rows copy from the turn's start row. Either value may be absent in that row and
// is then absent in the closing rows too.
struct TurnStart {
  std::optional<std::string> runtime_instance_id;
  std::optional<std::int64_t> turn_no;
};

Result<std::optional<TurnStart>> find_turn_start(db::Connection& conn, const std::string& session_id,
                                                 const std::string& run_id) {
  // The run id serves as the turn id here. Should a turn have several start rows, the one with the
  // lowest seq wins; with no row the result is an empty optional, not an error.
  return conn.query_row<TurnStart>(
      "SELECT runtime_instance_id,turn_no FROM session_trace_events WHERE session_id=?1 AND "
      "turn_id=?2 AND event_type='turn/start' ORDER BY seq LIMIT 1",
      {session_id, run_id}, [](const db::Row& row) -> Result<TurnStart> {
        db::RowReader r(row);
        TurnStart t;
        t.runtime_instance_id = r.opt_text(0);
        t.turn_no = r.opt_i64(1);
        return r.finish(std::move(t));
      });
}

// Legs with a process group, in leg order; legs without one have nothing to name.
json execution_owner_entries(const RunCheckpoint& run) {
  json owners = json::array();
  for (const auto& leg : run.legs) {
    // The guard also protects the dereference of the process group below.
    if (!leg.unix_process_group) continue;
    owners.push_back({{"legId", leg.leg_id},
                      {"instanceId", leg.instance_id},
                      {"unixProcessGroup", json(leg.unix_process_group->serialize())}});
  }
  return owners;
}

// Gives every closing row the turn id, turn number and runtime instance of the start row, so that
// they line up with the turn they close.
TraceRecord base_record(const std::string& session_id, std::string source_key,
                        std::string event_type, const RunCheckpoint& run, const TurnStart& start,
                        std::int64_t at_ms) {
  auto record = TraceRecord::native_observed(session_id, std::move(source_key),
                                             std::move(event_type), at_ms);
  record.runtime_instance_id = start.runtime_instance_id;
  record.turn_id = run.run_id;
  record.turn_no = start.turn_no;
  return record;
}

// The outcome of a run already loaded for `session_id`.
Result<ClosedRunOutcome> outcome_of(const RunCheckpoint& run, const std::string& session_id) {
  // Checked before anything else, so that no key or status of another session's run is returned.
  if (run.session_id != session_id) return Error::from_text(kRunTraceSessionMismatch);
  ClosedRunOutcome out;
  if (!run.terminal) {
    out.kind = ClosedRunOutcome::Kind::no_terminal;
    return out;
  }
  out.kind = ClosedRunOutcome::Kind::terminal;
  // Run "r1" closed by event "e9" gives "run:r1:terminal:e9". The key holds no time, so projecting
  // again later yields the same key.
  out.source_key = "run:" + run.run_id + ":terminal:" + run.terminal->event_id;
  out.status = std::string(trace_status_of(run_store::to_text(run.terminal->reason)));
  return out;
}

}  // namespace

// Text that matches no line, including a reason added later, falls through to "interrupted". For
// example, "not_sent" gives "failed" while "refused" gives "interrupted".
std::string_view trace_status_of(std::string_view reason) {
  if (reason == "completed") return "completed";
  if (reason == "error" || reason == "not_sent") return "failed";
  if (reason == "disconnected") return "outcome_unknown";
  return "interrupted";  // cancelled, refused, max_tokens, interrupted_incomplete
}

Result<ClosedRunOutcome> closed_run_terminal_outcome(db::Connection& conn,
                                                     const std::string& session_id,
                                                     const std::optional<std::string>& run_id) {
  ClosedRunOutcome out;
  if (!run_id) return out;
  // SQLite refuses to prepare a query on a table that does not exist, so the catalogue is asked
  // first; otherwise a database without the table would give an error instead of "nothing".
  auto has_table = conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
      "name='session_run_checkpoints')");
  if (!has_table) return std::move(has_table).error();
  if (*has_table == 0) return out;
  // Asking for existence separately keeps an unknown run, which is "nothing", apart from a
  // checkpoint that fails to load, which is an error.
  auto has_run = conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM session_run_checkpoints WHERE run_id=?1)", {*run_id});
  if (!has_run) return std::move(has_run).error();
  if (*has_run == 0) return out;
  auto run = run_store::load_run_checkpoint(conn, *run_id);
  if (!run) return std::move(run).error();
  return outcome_of(*run, session_id);
}

Result<std::vector<TraceEvent>> project_closed_run(db::Connection& conn,
                                                   const std::string& session_id,
                                                   const std::string& run_id,
                                                   std::int64_t occurred_at_ms) {
  auto run = run_store::load_run_checkpoint(conn, run_id);
  if (!run) return std::move(run).error();
  // Tested ahead of the phase, so a run of another session is an error even while it is still
  // open, not an empty result.
  if (run->session_id != session_id) return Error::from_text(kRunTraceSessionMismatch);
  std::vector<TraceEvent> none;
  if (run->phase != RunPhase::closed) return none;
  auto outcome = outcome_of(*run, session_id);
  if (!outcome) return std::move(outcome).error();
  // Past this point run->terminal holds a value, which the read of its reason below depends on.
  if (outcome->kind != ClosedRunOutcome::Kind::terminal) return none;
  auto start = find_turn_start(conn, session_id, run_id);
  if (!start) return std::move(start).error();
  // Without a start row there is no turn to close, and a turn/end alone would have no turn number
  // or instance to copy.
  if (!*start) return none;

  std::vector<PreparedTraceRow> rows;
  if (run->terminal->reason == RunTerminalReason::interrupted_incomplete &&
      !run->result_message_ids.empty()) {
    // The run's own messages only, then in the session's order (oldest first).
    std::vector<Message> messages;
    const auto& ids = run->result_message_ids;
    for (auto id = ids.begin(); id != ids.end(); ++id) {
      // The search covers only the ids before this one and returns the current position when it
      // finds none. For the ids a, b, a the third finds the first and is skipped.
      if (std::find(ids.begin(), id, *id) != id) continue;  // named twice: one row
      auto m = db::query_message_by_id(conn, session_id, *id);
      if (!m) return std::move(m).error();
      // A message that the session no longer holds is passed over, and the remaining ones still
      // get their rows.
      if (*m) messages.push_back(std::move(**m));
    }
    // The sort is stable, so messages with equal creation times keep the order in which the run
    // lists them.
    std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) {
      return a.created_at < b.created_at;
    });
    for (const auto& m : messages) {
      // The message id makes the key distinct for each message of the run.
      auto record = base_record(session_id, "run:" + run_id + ":recovered-output:" + m.id,
                                "context/message", *run, **start, occurred_at_ms);
      record.status = "interrupted";
      record.summary = {{"contextSource", "recovered_partial_output"},
                        {"source", "corvane_runtime_repair"},
                        {"incomplete", true},
                        {"model", m.model ? json(*m.model) : json(nullptr)},
                        {"messageId", m.id},
                        {"preview", std::string(truncate_chars(m.content, kPreviewChars))}};
      // A blocks column that does not parse was already read as none.
      record.payload = json{{"text", m.content},
                            {"blocks", m.blocks ? *m.blocks : json(nullptr)},
                            {"incomplete", true}};
      rows.push_back(prepare_trace_row(std::move(record)));
    }
  }

  // Prepared after the messages, so that turn/end is the last row of the batch.
  auto end = base_record(session_id, outcome->source_key, "turn/end", *run, **start,
                         occurred_at_ms);
  end.status = outcome->status;
  end.summary = {{"reason", "durable_run_recovery"}, {"source", "corvane_runtime_repair"}};
  json owners = execution_owner_entries(*run);
  // With no owners the payload is left unset, so a reader must not expect an empty executionOwners
  // list.
  if (!owners.empty()) end.payload = json{{"executionOwners", std::move(owners)}};
  rows.push_back(prepare_trace_row(std::move(end)));

  // All rows go in with one call, so the turn cannot be closed without its recovered messages. The
  // result holds only the rows that were new.
  auto written = insert_trace_rows(conn, std::move(rows));
  if (!written) return std::move(written).error();
  return std::move(written->written);
}

Result<TurnOutcome> turn_outcome_of_run(db::Connection& conn, const std::string& session_id,
                                        const std::string& turn_id) {
  auto outcome = closed_run_terminal_outcome(conn, session_id, turn_id);
  if (!outcome) return std::move(outcome).error();
  TurnOutcome out;
  // The key and status are filled in for a closed turn only; in the other two cases they stay
  // empty.
  switch (outcome->kind) {
    case ClosedRunOutcome::Kind::nothing:
      out.kind = TurnOutcome::Kind::unknown;
      break;
    case ClosedRunOutcome::Kind::no_terminal:
      out.kind = TurnOutcome::Kind::still_open;
      break;
    case ClosedRunOutcome::Kind::terminal:
      out.kind = TurnOutcome::Kind::closed;
      out.source_key = std::move(outcome->source_key);
      out.status = std::move(outcome->status);
      break;
  }
  return out;
}

Result<std::vector<TraceEvent>> project_closed_run_now(db::Connection& conn,
                                                       const std::string& session_id,
                                                       const std::string& run_id) {
  return project_closed_run(conn, session_id, run_id, now_epoch_millis());
}

// Hands over just the two ids. The projection loads the checkpoint again, so it works from the
// stored state and not from this copy.
void request_projection_if_recovered(TraceStore* store, const run_store::RunCheckpoint& run) {
  if (store == nullptr) return;
  if (run.phase == RunPhase::closed && run.recovery_pending)
    store->request_closed_run(run.session_id, run.run_id);
}

}  // namespace corvane::services
