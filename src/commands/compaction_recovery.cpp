/*
 * Closes an uncertain compaction record once nothing can still be running for it. The public entry
 * checks the request against the stored record, moves the record to pending and claims the
 * session; an inner step then waits for the runtime, probes the recorded process group and
 * interrupts the record. A record found closed and one closed here share the same finishing step,
 * so a repeated request can complete bookkeeping that failed earlier. The claim is released after
 * success and refusal alike.
 */
#include "commands/compaction_recovery.h"

#include <chrono>
#include <utility>

#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "commands/context/app_state.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "core/time_util.h"
#include "core/timer.h"
#include "services/compaction/compaction_trace.h"
#include "services/compaction/maintenance_store.h"
#include "services/compaction/operation_store.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/owner_probe.h"
#include "services/session_inputs/queue_publish.h"
#include "services/trace_store/trace_store.h"

namespace corvane::commands {
namespace {
namespace cs = services::compaction;
namespace rs = services::run_store;
using State = cs::CompactionMaintenanceState;

// The default applies when the state has no timeouts, and is also what the lookup falls back on.
Duration wait_limit(const AppState& state, const char* name, Duration dflt) {
  return state.timeouts ? state.timeouts->get(name, dflt) : dflt;
}

// Nothing when the execution is known to be over (or nothing could still run), else why not.
Task<std::optional<std::string>> probe_maintenance_owner(AppState& state, const cs::CompactionMaintenance& record,
                                                         bool has_live, bool disposed, bool finish_incomplete) {
  // A job name cannot be checked on this platform: only a process group is an owner here.
  const bool has_owner = record.unix_process_group.has_value();
  // Skips the probe only when nothing was dispatched, no group is recorded and no runtime is left.
  // With a live runtime not yet disposed, or a dispatched record without a group, the probe still
  // decides.
  if (!record.dispatched && !has_owner && (!has_live || disposed)) co_return std::nullopt;
  rs::ExecutionOwner owner{std::nullopt, record.unix_process_group};
  // Captures by value, because the check runs on another thread through the runtime.
  auto check = [owner, finish_incomplete, disposed]() {
    return rs::check_execution_owner(owner, finish_incomplete, disposed);
  };
  if (!state.runtime) co_return std::string(kCompactionProbeIncomplete);
  // An empty result means the execution is over, so a probe that throws must become a refusal and
  // not an empty result.
  try {
    co_return co_await state.runtime->blocking(std::move(check));
  } catch (...) {
    co_return std::string(kCompactionProbeIncomplete);
  }
}

// Proves that the execution has ended, then closes the record as interrupted.
Task<Result<State>> recover_compaction_maintenance(AppState& state, const acp::AcpConnectionManager::RecoveryClaim& live,
                                                   const cs::CompactionMaintenance& record, bool finish_incomplete) {
  const bool has_live = live.owner != nullptr;
  std::optional<std::string> refused;
  if (has_live) {
    // ok() tells whether the wait ended in time, and the value whether the runtime was disposed.
    // Both are needed to go on without an abort.
    auto closed = co_await timeout(wait_limit(state, "compaction_recovery.live_wait", std::chrono::seconds(3)),
                                   live.owner->wait_closed());
    if (closed.ok() && *closed) {
      refused = co_await probe_maintenance_owner(state, record, true, true, finish_incomplete);
    } else if (finish_incomplete) {
      if (live.abort_task) live.abort_task();
      auto aborted = co_await timeout(wait_limit(state, "compaction_recovery.abort_wait", std::chrono::seconds(8)),
                                      live.owner->wait_closed());
      // After an abort a finished wait is enough: a false value is passed on as not disposed, and
      // the probe decides.
      if (aborted.ok()) {
        refused = co_await probe_maintenance_owner(state, record, true, *aborted, finish_incomplete);
        // Detached only once the probe agrees that the execution is over; a refusal leaves the
        // owner attached.
        if (!refused) live.owner->detach();
      } else {
        refused = std::string(rs::kRuntimeDisposalFailed);
      }
    } else {
      // Without the user's consent to finish the incomplete operation, nothing is aborted and the
      // record stays open.
      refused = std::string(kCompactionLiveNotStopped);
    }
  } else {
    // A runtime that left the pool by itself (its agent died) may still be ending its group.
    const bool settled = co_await state.acp_pool->wait_for_disposals(
        record.session_id, wait_limit(state, "compaction_recovery.live_wait", std::chrono::seconds(3)));
    // With no live runtime, an undispatched record without a group passes at once; any other is
    // probed.
    refused = settled ? co_await probe_maintenance_owner(state, record, false, false, finish_incomplete)
                      : std::optional<std::string>(kCompactionLiveNotStopped);
  }
  // Recorded before the refusal is returned, so both outcomes leave a diagnostic. exitVerified is
  // true exactly when error is null.
  services::record_connection_diagnostic(
      "execution_owner_probe",
      nlohmann::json{{"operationId", record.operation_id},
                     {"instanceId", record.instance_id ? nlohmann::json(*record.instance_id) : nlohmann::json()},
                     {"platform", "linux"},
                     {"exitVerified", !refused.has_value()},
                     {"error", refused ? nlohmann::json(*refused) : nlohmann::json()}});
  if (refused) co_return Error::from_text(*refused);

  // The waits above can take 3 s and then 8 s by default, so the record is read again and closed
  // against its present revision, not the one passed in.
  auto current = co_await cs::compaction_maintenance_state(state.db, record.operation_id);
  if (!current) co_return Error::bare("COMPACTION_QUERY_FAILED");
  auto closed = co_await cs::interrupt_compaction_maintenance(state.db, record.operation_id,
                                                              current->maintenance.revision);
  if (!closed) co_return Error::from_text(kCompactionRecoverySaveFailed);
  if (closed->operation && state.trace_store) {
    services::TraceRecord trace =
        cs::compaction_update_trace(closed->maintenance.session_id, *closed->operation, now_epoch_millis());
    trace.payload = trace.summary;
    // Written at once: the closing state is the one the trace must not lose to a crash.
    state.trace_store->record(std::move(trace), true);
  }
  co_return std::move(*closed);
}

// The end of a closed record's bookkeeping: the transition confirmed, the compaction's run
// reservation ended, the queue published.
Task<Result<State>> finish_closed(AppState& state, State closed) {
  {
    const auto transition = acp::TransitionMaintenance::from_json(closed.maintenance.to_value());
    // An error returns before the queue is published. The record is closed by then, so another
    // recover_compaction call comes straight back here and tries again.
    if (Status s = co_await acp::SessionLedger(state.acp_pool, closed.maintenance.session_id)
                       .close_transition_recovery(transition, closed.maintenance.operation_id);
        !s)
      co_return std::move(s).error();
  }
  if (state.events) {
    co_await services::session_queue::publish_queue_state(*state.events, state.db, closed.maintenance.session_id,
                                                          state.trace_store);
  }
  co_return closed;
}

}  // namespace

Task<Result<State>> recover_compaction(AppState& state, std::string session_id, std::string operation_id,
                                       std::uint64_t revision, bool finish_incomplete) {
  if (!state.db || !state.acp_pool) co_return Error::bare("COMPACTION_QUERY_FAILED");
  auto read = co_await cs::compaction_maintenance_state(state.db, operation_id);
  if (!read) co_return Error::bare("COMPACTION_QUERY_FAILED");
  // The session is compared first, so a record of another session is neither confirmed nor
  // changed.
  if (read->maintenance.session_id != session_id) co_return Error::bare(cs::kOwnerMismatch);
  // Tested before the revision: a caller holding revision 4 of a record closed at 5 gets it
  // confirmed, while an open record at 5 is answered as stale.
  if (read->maintenance.closed) co_return co_await finish_closed(state, std::move(*read));
  if (read->maintenance.revision != revision) co_return Error::from_text(kCompactionRecoveryStale);

  // The check, the claim and the release must all use this one key.
  const std::string key = rs::maintenance_reservation_key(operation_id);
  acp::SessionLedger ledger(state.acp_pool, session_id);
  // Comes before the record is marked, so a refusal here leaves it unchanged.
  if (Status s = co_await ledger.check_compaction_recovery(key, finish_incomplete,
                                                           Error::from_text(kCompactionStillRunning));
      !s)
    co_return std::move(s).error();

  // Passes the caller's revision again, because the record may have moved on while the check was
  // suspended. It may even have been closed, which the next test handles.
  auto pending = co_await cs::begin_compaction_recovery(state.db, operation_id, revision);
  if (!pending) co_return Error::from_text(kCompactionMaintenanceStale);
  if (pending->maintenance.closed) co_return co_await finish_closed(state, std::move(*pending));

  acp::AcpConnectionManager::RecoveryClaim claim;
  {
    // A failed claim returns without a release, as nothing was taken; the record is already marked
    // pending by then.
    auto claimed = co_await ledger.claim_run_recovery(key, read->maintenance.instance_id, finish_incomplete);
    if (!claimed) co_return std::move(claimed).error();
    claim = std::move(*claimed);
  }
  // Published before the waits, so the window can show the pending recovery meanwhile.
  if (state.events) {
    co_await services::session_queue::publish_queue_state(*state.events, state.db, session_id, state.trace_store);
  }

  auto recovered = co_await recover_compaction_maintenance(state, claim, pending->maintenance, finish_incomplete);
  // The outcome is kept instead of returned, so that the claim is released first. A return added
  // between claim and release would leave the session claimed.
  Result<State> out = recovered ? co_await finish_closed(state, std::move(*recovered))
                                : Result<State>(std::move(recovered).error());
  co_await ledger.release_recovery_claim(key);
  co_return out;
}

}  // namespace corvane::commands
