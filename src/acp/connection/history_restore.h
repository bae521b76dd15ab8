// Which agent session a starting connection restores: the stored one, a fresh one, or none
// because the history cannot be restored safely (a chat that already reached an agent but has
// no stored agent session would silently lose the model's memory of it).
//
// resolve_startup_history runs inside the session worker's start-up and only reads: the session
// row, its messages and run checkpoints, and the pool's record of the input being prepared for
// the session. While that input is still being registered (the session is busy but nothing is
// bound yet) it tries again every "acp.history_poll" (10 ms) until "acp.history_wait" (5 s)
// after the first attempt.
//
// Results: the agent session id to restore, none (start fresh), or an error whose text is
// kHistoryUnavailable or kInputPreparing (acp/worker/support.h); database, lock and blocking-job
// errors all read as kHistoryUnavailable. Nothing is written on any path.
//
// Threads: the coroutines run on the io_context; SQLite work goes through Database::run and the
// pool lock is never held across it or across the sleep.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

inline constexpr const char* kHistoryWaitName = "acp.history_wait";
inline constexpr std::chrono::seconds kHistoryWaitDefault{5};
inline constexpr const char* kHistoryPollName = "acp.history_poll";
inline constexpr std::chrono::milliseconds kHistoryPollDefault{10};

using HistoryDecision = Result<std::optional<std::string>>;

// The three session queries: a stored agent session id (untrimmed) wins; a chat without
// messages starts fresh; otherwise a fresh start is allowed only when no message can have
// reached an agent (every message a user input never sent, at most one of them still
// preparing). Errors: kHistoryUnavailable, or the database's own text.
HistoryDecision check_session_history(services::db::Connection& conn, std::string_view session_id,
                                      const std::optional<std::string>& input_id);

// check_session_history, and for a fresh start with a bound input also no trace events and no
// compaction records of the session (else kHistoryUnavailable).
HistoryDecision read_startup_history(services::db::Connection& conn, std::string_view session_id,
                                     const std::optional<std::string>& input_id);

// One attempt: the pool's binding before and after the database read must name the same input,
// else kHistoryUnavailable.
Task<HistoryDecision> load_startup_history(AcpPool& pool, services::Database& db,
                                           std::string session_id);

// The decision, waiting while the session's first input is still being registered, with the
// error mapped to the two texts the worker shows.
Task<HistoryDecision> resolve_startup_history(AcpPool& pool, services::Database& db,
                                              std::string session_id);

}  // namespace corvane::acp
