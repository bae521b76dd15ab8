/*
 * Decides what a starting agent connection does about earlier conversation: restore the stored
 * agent session, start fresh, or report that history exists which cannot be restored. The decision
 * comes from the session's row, its messages and their checkpoints, and, for a fresh start with a
 * bound input, from other traces of agent work. Database reads run without the pool lock, so the
 * bound input is read under the lock before and after them and a change voids the answer. On top
 * of this sits a bounded polling loop, which repeats an undecided read while an input registration
 * is still pending.
 */
#include "acp/connection/history_restore.h"

#include <spdlog/spdlog.h>

#include "acp/ledger/pool_record.h"
#include "acp/ledger/pool.h"
#include "acp/worker/support.h"
#include "core/text.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/sqlite.h"

namespace corvane::acp {

using worker::kHistoryUnavailable;
using worker::kHistoryUnavailableReason;
using worker::kInputPreparing;
using worker::kInputPreparingReason;

namespace {

Error unavailable() {
  return Error::plain(kHistoryUnavailable, kHistoryUnavailableReason);
}

constexpr std::string_view kStoredId = "SELECT acp_session_id FROM sessions WHERE id = ?1";
constexpr std::string_view kHasMessages =
    "SELECT EXISTS(SELECT 1 FROM messages WHERE session_id = ?1)";
// Per message: its role, and the phase of its checkpoint when that checkpoint is one of the
// three forms of an input that never reached an agent (NULL otherwise).
constexpr std::string_view kMessageSafety = R"sql(
SELECT m.id, m.role,
  (SELECT c.phase FROM session_run_checkpoints c
    WHERE c.session_id = ?1 AND c.input_id = m.id AND c.user_message_id = m.id
      AND json_valid(c.checkpoint_json)
      AND json_extract(c.checkpoint_json, '$.phase') = c.phase
      AND json_type(c.checkpoint_json, '$.legs') = 'array'
      AND json_array_length(c.checkpoint_json, '$.legs') = 0
      AND json_extract(c.checkpoint_json, '$.hasOutput') = 0
      AND json_extract(c.checkpoint_json, '$.hasToolEffects') = 0
      AND json_extract(c.checkpoint_json, '$.retryUsed') = 0
      AND ((c.phase = 'preparing' AND json_extract(c.checkpoint_json, '$.recoveryPending') = 0)
        OR (c.phase = 'closed' AND json_extract(c.checkpoint_json, '$.terminal.reason') = 'not_sent'
            AND json_extract(c.checkpoint_json, '$.recoveryPending') = 0)
        OR (c.phase = 'closed'
            AND json_extract(c.checkpoint_json, '$.terminal.reason') = 'interrupted_incomplete'
            AND json_extract(c.checkpoint_json, '$.recoveryPending') = 1))
    LIMIT 1)
FROM messages m WHERE m.session_id = ?1)sql";
constexpr std::string_view kInputHasCheckpoint =
    "SELECT EXISTS(SELECT 1 FROM session_run_checkpoints WHERE input_id = ?1)";
// Rows that can exist although the messages look unsent: one row in any of these three tables is
// enough to rule out a fresh start.
constexpr std::string_view kAgentWork = R"sql(
SELECT EXISTS(SELECT 1 FROM session_trace_events WHERE session_id = ?1)
    OR EXISTS(SELECT 1 FROM session_compaction_operations WHERE session_id = ?1)
    OR EXISTS(SELECT 1 FROM session_compaction_maintenance WHERE session_id = ?1))sql";

}  // namespace

// Answers in order: a stored id is restored, a session without messages starts fresh, and
// otherwise each message must prove that it never reached an agent. One message without that proof
// gives the forgotten result, which is a success value and not an error.
HistoryDecision check_session_history(services::db::Connection& conn, std::string_view session_id,
                                      const std::optional<std::string>& input_id) {
  const std::string session(session_id);
  // Keeps a NULL id apart from an empty one: NULL goes on to the message checks, while a blank id
  // is refused.
  struct Stored {
    bool null = true;
    std::string text;
  };
  auto stored = conn.query_row<Stored>(kStoredId, {session},
                                       [](const services::db::Row& row) -> Result<Stored> {
                                         if (row.is_null(0)) return Stored{};
                                         auto text = row.text(0);
                                         if (!text) return std::move(text).error();
                                         return Stored{false, std::move(*text)};
                                       });
  if (!stored) return std::move(stored).error();
  // No row at all: the session is unknown, which must not pass for a new one.
  if (!*stored) return unavailable();
  if (!(*stored)->null) {
    if (is_blank((*stored)->text)) return unavailable();
    return StartupHistory{(*stored)->text};
  }

  auto has_messages = conn.query_i64(kHasMessages, {session});
  if (!has_messages) return std::move(has_messages).error();
  if (*has_messages == 0) return StartupHistory{};

  bool input_has_checkpoint = false;
  if (input_id) {
    // Looked up by input id alone, not by session. A checkpoint stored under another session
    // therefore counts too, and the scan below, bound to this session, cannot clear it.
    auto found = conn.query_i64(kInputHasCheckpoint, {*input_id});
    if (!found) return std::move(found).error();
    input_has_checkpoint = *found != 0;
  }
  // Example: two user messages closed as not_sent plus the current one in preparing give a count
  // of 1 and a fresh start; a second message in preparing makes it 2 and the history counts as
  // forgotten.
  int preparing = 0;
  bool all_safe = true;
  bool input_is_safe_checkpoint = false;
  Status scan =
      conn.for_each(kMessageSafety, {session}, [&](const services::db::Row& row) -> Status {
        auto id = row.text(0);
        if (!id) return std::move(id).error();
        auto role = row.text(1);
        if (!role) return std::move(role).error();
        auto phase = row.opt_text(2);
        if (!phase) return std::move(phase).error();
        const bool is_input = input_id && *id == *input_id;
        if (*role == "user" && *phase) {
          if (**phase == "preparing") ++preparing;
          if (is_input) input_is_safe_checkpoint = true;
        } else if (*role == "user" && is_input && !input_has_checkpoint) {
          ++preparing;  // registered as the current input, its checkpoint not written yet
        } else {
          // Reached by every message of another role, and by a user message without a safe
          // checkpoint unless it is the bound input still lacking one.
          all_safe = false;
        }
        return {};
      });
  if (!scan) return std::move(scan).error();
  // The bound input may carry its own unsent checkpoint; any other checkpoint under its id
  // means it already went somewhere.
  const bool input_clear = !input_id || !input_has_checkpoint || input_is_safe_checkpoint;
  if (all_safe && preparing <= 1 && input_clear) return StartupHistory{};
  return StartupHistory{std::nullopt, true};
}

HistoryDecision read_startup_history(services::db::Connection& conn, std::string_view session_id,
                                     const std::optional<std::string>& input_id) {
  HistoryDecision r = check_session_history(conn, session_id, input_id);
  // Only a fresh start with a bound input is examined further; a restore, a forgotten history or
  // an error passes unchanged.
  if (r && !r->restore && !r->forgotten && input_id) {
    auto worked = conn.query_i64(kAgentWork, {std::string(session_id)});
    if (!worked) return std::move(worked).error();
    if (*worked != 0) return StartupHistory{std::nullopt, true};
  }
  return r;
}

namespace {

// Copies the id out, so the pool lock is held only for this lookup and not during the database
// read.
Task<std::optional<std::string>> bound_input(AcpPool& pool, const std::string& session) {
  auto lock = co_await pool.lock();
  auto binding = PoolRecord::of(pool).prepared_input(session);
  if (!binding) co_return std::nullopt;
  co_return binding->input_id;
}

Task<bool> registration_pending(AcpPool& pool, const std::string& session) {
  auto lock = co_await pool.lock();
  co_return PoolRecord::of(pool).has_pending_input_registration(session);
}

}  // namespace

Task<HistoryDecision> load_startup_history(AcpPool& pool, services::Database& db,
                                           std::string session_id) {
  const std::optional<std::string> before = co_await bound_input(pool, session_id);
  HistoryDecision r = co_await db.run([session_id, before](services::db::Connection& conn) {
    return read_startup_history(conn, session_id, before);
  });
  const std::optional<std::string> after = co_await bound_input(pool, session_id);
  // The answer was computed for an input that is no longer the bound one. The refusal counts as
  // undecided in resolve_startup_history, so it leads to another read.
  if (before != after) co_return unavailable();
  co_return r;
}

// Ends with a decision, the input-preparing error on timeout, or the unavailable error for every
// other failure.
Task<HistoryDecision> resolve_startup_history(AcpPool& pool, services::Database& db,
                                              std::string session_id) {
  const Duration wait = pool.timeouts().get(kHistoryWaitName, kHistoryWaitDefault);
  const Duration poll = pool.timeouts().get(kHistoryPollName, kHistoryPollDefault);
  // Set before the first read, so the time that read takes counts against the wait.
  const TimePoint deadline = SteadyClock::now() + wait;
  bool logged = false;
  HistoryDecision r = co_await load_startup_history(pool, db, session_id);
  // A forgotten history may only mean that the first input is not registered yet, so it is retried
  // like an unavailable one. Other errors, such as a failed query, end the loop at once.
  const auto undecided = [](const HistoryDecision& d) {
    return d ? d->forgotten : d.error().is(kHistoryUnavailableReason);
  };
  while (undecided(r)) {
    if (!co_await registration_pending(pool, session_id)) {
      // The registration may have finished after the previous read, so one last read sees its
      // result; whatever it gives is final, forgotten included.
      r = co_await load_startup_history(pool, db, session_id);
      break;
    }
    if (SteadyClock::now() >= deadline) {
      r = Error::plain(kInputPreparing, kInputPreparingReason);
      break;
    }
    if (!logged) {
      spdlog::debug("Waiting for first input registration before resolving history");
      logged = true;
    }
    // The sleep is cut at the deadline: with 30 ms left and a 100 ms poll it lasts 30 ms, one more
    // read follows, and only then can the wait time out.
    co_await sleep_until(std::min(SteadyClock::now() + poll, deadline));
    r = co_await load_startup_history(pool, db, session_id);
  }
  if (r) co_return r;
  if (r.error().is(kInputPreparingReason)) co_return r;
  // Database errors are folded into the same refusal here, so their own text does not reach the
  // caller.
  co_return unavailable();
}

}  // namespace corvane::acp
