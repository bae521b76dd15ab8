// Which agent session a starting connection restores: the stored one, or a fresh one. A chat
// whose messages may have reached an agent but that has no stored agent session (an imported
// chat, an agent session never stored) starts fresh as `forgotten`: the worker then tells the
// chat that the agent does not remember those messages, so nothing is lost silently.
//
// resolve_startup_history runs inside the session worker's start-up and only reads: the session
// row, its messages and run checkpoints, and the pool's record of the input being prepared for
// the session. While that input is still being registered (the session is busy but nothing is
// bound yet) it tries again every "acp.history_poll" (10 ms) until "acp.history_wait" (5 s)
// after the first attempt.
//
// Results: the agent session id to restore, a fresh start (forgotten or not), or an error whose
// text is kHistoryUnavailable or kInputPreparing (acp/worker/support.h); database, lock and
// blocking-job errors all read as kHistoryUnavailable. Nothing is written on any path.
//
// Threads: the coroutines run on the io_context; SQLite work goes through Database::run and the
// pool lock is never held across it or across the sleep.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "acp/startup/timeout_table.h"
#include "core/error.h"
#include "core/task.h"

namespace corvane::services {
class Database;
namespace db {
class Connection;
}
}  // namespace corvane::services

namespace corvane::acp {

class AcpPool;


struct StartupHistory {
  std::optional<std::string> restore;  // the agent session to load; none: a fresh one
  bool forgotten = false;              // fresh, though earlier messages may have reached an agent
  bool operator==(const StartupHistory&) const = default;
};

using HistoryDecision = Result<StartupHistory>;

// The three session queries: a stored agent session id (untrimmed) wins; a chat without
// messages starts fresh; so does a chat in which no message can have reached an agent (every
// message a user input never sent, at most one of them still preparing); any other chat starts
// fresh as forgotten. Errors: kHistoryUnavailable (no session row, a blank stored id), or the
// database's own text.
HistoryDecision check_session_history(services::db::Connection& conn, std::string_view session_id,
                                      const std::optional<std::string>& input_id);

// check_session_history; a fresh start with a bound input is forgotten when the session has
// trace events or compaction records (an agent worked on it).
HistoryDecision read_startup_history(services::db::Connection& conn, std::string_view session_id,
                                     const std::optional<std::string>& input_id);

// One attempt: the pool's binding before and after the database read must name the same input,
// else kHistoryUnavailable.
Task<HistoryDecision> load_startup_history(AcpPool& pool, services::Database& db,
                                           std::string session_id);

// The decision, waiting while the session's first input is still being registered (that input
// may be what makes an unsafe or forgotten chat a plain fresh start), with the error mapped to
// the two texts the worker shows.
Task<HistoryDecision> resolve_startup_history(AcpPool& pool, services::Database& db,
                                              std::string session_id);

}  // namespace corvane::acp
