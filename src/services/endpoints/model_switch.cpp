/*
 * Decides whether a session may move to another endpoint and model, given the target's context
 * capacity. check_model_switch_capacity reads capacities from the database, takes a snapshot from
 * the pool, and then either lets the switch pass, has the agent confirm that the history fits, or
 * retires an old connection and finishes through the pool. switch_history_required answers whether
 * there is history to carry over. The snapshot can go stale at each await, so the agent steps run
 * guarded and are followed by a recheck.
 */
#include "services/endpoints/model_switch.h"

#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/endpoints/model_catalog.h"

namespace corvane::services::endpoints {
namespace {

using Outcome = Result<std::optional<std::uint64_t>>;

Task<Result<bool>> history_required(Database& db, const SwitchSnapshot& snap,
                                    const std::string& session_id, const std::string& endpoint_id,
                                    const std::string& model_id) {
  // History recorded for another endpoint or model cannot answer for this target, so the mismatch
  // is an error and not a yes or no.
  if (snap.history && (snap.history->endpoint_id != endpoint_id || snap.history->model_id != model_id))
    co_return Error::from_text(kPreparationOwnerMismatch);
  // Captures copies, because the job is handed to the database to run.
  auto job = [session_id, endpoint_id, model_id, key = snap.reservation_key](db::Connection& c) {
    return switch_history_required(c, session_id, endpoint_id, model_id, key);
  };
  co_return co_await db.run(std::move(job));
}

}  // namespace

Result<bool> switch_history_required(db::Connection& conn, const std::string& session_id,
                                     const std::string& endpoint_id, const std::string& model_id,
                                     const std::optional<std::string>& reservation_key) {
  auto stored = db::query_acp_session_id(conn, session_id);
  // A session without a row has no agent session id either: the other records decide.
  if (!stored && !(stored.error() == Error::plain(std::string(kSessionNotFoundCode))))
    return std::move(stored).error();
  // A stored agent session id settles the question without looking at the other records.
  if (stored && *stored) return true;
  if (reservation_key) {
    auto preparing = preparing_checkpoint_exists(conn, session_id, *reservation_key, endpoint_id, model_id);
    if (!preparing) return std::move(preparing).error();
    // A reservation without a matching preparing checkpoint counts as needing history, the
    // cautious answer.
    if (!*preparing) return true;
  }
  return session_has_history(conn, session_id);
}

Task<Outcome> check_model_switch_capacity(SwitchPool& pool, Database& db, std::string session_id,
                                          std::string endpoint_id, std::string model_id,
                                          const Timeouts& timeouts) {
  // Capacities are looked up by base id, so "m[1m]" and "m" find the same record.
  auto job = [endpoint_id, base = normalize_model_id(model_id), session_id](db::Connection& c) {
    return switch_capacities(c, endpoint_id, base, session_id);
  };
  auto capacities = co_await db.run(std::move(job));
  if (!capacities) co_return std::move(capacities).error();
  const auto target = capacities->target;
  // An unknown or zero capacity gives nothing to compare with, so the switch passes before the
  // pool is involved.
  if (!target || *target == 0) co_return std::optional<std::uint64_t>();
  if (*target < kVerifiedFloor) co_return Error::from_text(kBelowFloor);

  auto begun = co_await pool.begin(session_id, endpoint_id, capacities->source.has_value());
  if (!begun) co_return std::move(begun).error();
  SwitchSnapshot snap = std::move(*begun);
  // The source capacity counts only if the snapshot still keeps the current selection.
  const SwitchWindow window = decide_switch_window(target, snap.keeps_current_selection && capacities->source,
                                                   snap.source_ready_or_absent);
  if (window == SwitchWindow::pass) co_return std::optional<std::uint64_t>();
  const bool skip_agent = window == SwitchWindow::skip_agent;

  std::optional<std::uint64_t> candidate = snap.closed_candidate;
  // Asked at most once: when the agent is not asked, the idle answer is still the final one.
  std::optional<bool> required;
  if (snap.idle_candidate) {
    auto idle = co_await history_required(db, snap, session_id, endpoint_id, model_id);
    if (!idle) co_return std::move(idle).error();
    required = *idle;
    // The idle connection takes the closed one's place as candidate only when no history would be
    // lost with it.
    if (!*required) candidate = snap.idle_candidate;
  }
  // An idle connection without history is retired without asking the agent.
  if (required.value_or(true)) {
    if (skip_agent) co_return std::optional<std::uint64_t>();
    if (snap.has_ready_step && !snap.closed_candidate) {
      // The lambda captures nothing and takes the id by value, so the coroutine frame holds its
      // own copy.
      auto ready = [](SwitchPool& p, std::string sid) -> Task<Status> { co_return co_await p.confirm_ready(sid); };
      Status r = co_await run_guarded_switch_step(pool.guard(), session_id, snap.expected_instance,
                                                  snap.generation, ready(pool, session_id), timeouts);
      if (!r) co_return std::move(r).error();
      // Rechecked after each guarded step, before its outcome is relied on; the two error texts
      // tell which step the change followed.
      if (Status s = co_await pool.recheck(session_id, snap, kChangedAfterReady); !s)
        co_return std::move(s).error();
      Status fits = co_await run_guarded_switch_step(
          pool.guard(), session_id, snap.expected_instance, snap.generation,
          confirm_history_fits(pool.channel(session_id), *target, timeouts), timeouts);
      if (!fits) co_return std::move(fits).error();
      if (Status s = co_await pool.recheck(session_id, snap, kChangedAfterConfirmation); !s)
        co_return std::move(s).error();
      co_return std::optional<std::uint64_t>();
    }
  }

  if (!required.has_value()) {
    auto now = co_await history_required(db, snap, session_id, endpoint_id, model_id);
    if (!now) co_return std::move(now).error();
    required = *now;
  }
  // Reached with history only when the agent had no ready step to confirm the fit, or a closed
  // candidate ruled that step out.
  if (*required) co_return Error::from_text(kCompactFirst);
  // Retiring comes before finish, which is told the same candidate. With idle candidate 7 and no
  // history, the agent block is skipped, 7 is retired and finish receives 7.
  if (candidate) {
    if (Status s = co_await pool.retire(session_id, *candidate); !s) co_return std::move(s).error();
  }
  co_return co_await pool.finish(session_id, snap, candidate);
}

}  // namespace corvane::services::endpoints
