/*
 * Settles a run that stopped midway. recover_execution checks the request, takes the pool's
 * recovery claim and hands over to recover_claimed, which proves the old execution gone before it
 * writes to the store. The proof works on the legs of the checkpoint and, when the pool released
 * one, on the owner scope. A run already closed skips the proof and at most has its queue paused.
 * Successful paths end in recovery_tail, and the claim is given back before the answer is
 * returned.
 */
#include "services/run_store/execution_recovery.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/runtime.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/recovery_marks.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_store.h"

namespace corvane::services::run_store {
namespace {

using nlohmann::json;

// The copy the owner probe works on: every leg whose processes were ever identified is checked,
// whether or not its dispatch was recorded.
RunCheckpoint probe_copy_of(const RunCheckpoint& run) {
  // The flag is set on a copy because it only steers the probe; the run itself keeps what was
  // recorded. A leg with unix_process_group set and dispatched false would otherwise be skipped by
  // the loop in probe_legs_once.
  RunCheckpoint copy = run;
  for (auto& leg : copy.legs)
    if (leg.windows_job_name || leg.unix_process_group) leg.dispatched = true;
  return copy;
}

bool has_dispatched_leg(const RunCheckpoint& run) {
  for (const auto& leg : run.legs)
    if (leg.dispatched) return true;
  return false;
}

// One pass over the dispatched legs: the first leg whose owner is not verified gone refuses.
// Each leg's outcome is recorded as an "execution_owner_probe" diagnostic.
Task<Status> probe_legs_once(const RecoveryContext& ctx, const RunCheckpoint& copy,
                             bool scope_closed, bool terminate) {
  for (const auto& leg : copy.legs) {
    if (!leg.dispatched) continue;
    auto check = [owner = ExecutionOwner{leg.windows_job_name, leg.unix_process_group}, terminate,
                  scope_closed, fn = ctx.probe.check]() -> std::optional<std::string> {
      return fn ? fn(owner, terminate, scope_closed)
                : check_execution_owner(owner, terminate, scope_closed);
    };
    std::optional<std::string> failed = co_await ctx.runtime->blocking(std::move(check));
    json fields = {{"runId", copy.run_id},
                   {"legId", leg.leg_id},
                   {"instanceId", leg.instance_id},
                   {"platform", "linux"},
                   {"exitVerified", !failed.has_value()},
                   {"error", failed ? json(*failed) : json()}};
    if (ctx.probe.diagnostic) {
      ctx.probe.diagnostic(fields);
    } else {
      record_connection_diagnostic("execution_owner_probe", fields);
    }
    // The diagnostic is written before this exit, so the refusing leg is on record too; legs after
    // it are neither checked nor recorded.
    if (failed) co_return Error::from_text(*failed);
  }
  // Also reached when no leg was dispatched: nothing to check counts as proven.
  co_return Status{};
}

// Proves the execution is over; the recovery claim is held by the caller.
Task<Status> prove_execution_over(const RecoveryContext& ctx, const RecoveryRequest& req,
                                  const RunCheckpoint& run, const RecoveryRelease& release) {
  const RunCheckpoint copy = probe_copy_of(run);
  // With no scope to wait for, the leg checks alone decide, and they are told to terminate only
  // under finish_incomplete.
  if (!release.owner_scope)
    co_return co_await probe_legs_once(ctx, copy, false, req.finish_incomplete);

  // A timeout and a scope that reports not closed are treated alike below. Without
  // finish_incomplete either one refuses; with it, the probe starts a limit of its own, so with
  // the defaults the two waits can add up to about 11 s.
  auto closed = co_await timeout(ctx.timeouts.scope_close, release.owner_scope->wait_closed());
  if (closed.ok() && *closed)
    co_return co_await probe_legs_once(ctx, copy, true, req.finish_incomplete);
  if (!req.finish_incomplete) co_return Error::from_text(kScopeNotStopped);

  if (release.stop_task) release.stop_task();
  OwnerProbeOptions options = ctx.probe;
  options.pause = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.timeouts.probe_pause);
  std::string last_reason = kRuntimeDisposalFailed;
  // has_dispatched_leg is asked of the probe copy, so legs with an identified owner count as
  // dispatched here as well.
  Status probed =
      co_await timeout(ctx.timeouts.probe_limit,
                       probe_execution_owner(
                           *ctx.runtime, copy, release.owner_scope->disposal(),
                           has_dispatched_leg(copy), /*terminate=*/true, last_reason, options));
  if (!probed) co_return Error::from_text(kScopeNotConfirmed);
  // Reached only after the probe succeeded; on failure or timeout the scope is not detached.
  release.owner_scope->detach();
  co_return Status{};
}

Task<Status> pause_after_stop(const ExecutionServices& s, std::string session_id,
                              std::string run_id) {
  auto job = [session_id = std::move(session_id), run_id = std::move(run_id)](db::Connection& c) {
    return pause_queue_after_stop(c, session_id, run_id);
  };
  co_return co_await s.db->run(std::move(job));
}

// What every recovery answers with: the session's queue and the run's steering inputs are
// published again, then the view.
Task<ExecutionView> recovery_tail(const ExecutionServices& s, RunCheckpoint run) {
  co_await publish_queue(s, run.session_id);
  co_await report_run_steering(s, run);
  co_return co_await build_execution_view(s, std::move(run));
}

// Steps after the claim: prove the execution over, then record the recovery.
Task<Result<ExecutionView>> recover_claimed(const RecoveryContext& ctx, const RecoveryRequest& req,
                                            const RunCheckpoint& run,
                                            const RecoveryRelease& release) {
  const ExecutionServices& s = ctx.services;
  if (Status over = co_await prove_execution_over(ctx, req, run, release); !over)
    co_return std::move(over).error();

  // The pause comes before the run is marked or closed: if it fails, neither of the store writes
  // below has happened.
  if (req.finish_incomplete) {
    if (Status paused = co_await pause_after_stop(s, req.session_id, req.run_id); !paused)
      co_return std::move(paused).error();
  }
  RunStore& store = *s.store;
  // The proof can take seconds, so the run is loaded again and its current revision, not the one
  // from the request, goes into the write. The second write in turn uses the revision that marking
  // returned.
  auto reloaded = co_await store.load(req.run_id);
  if (!reloaded) co_return std::move(reloaded).error();
  auto marked =
      co_await mark_run_for_recovery(store, req.run_id, reloaded->revision);
  if (!marked) co_return std::move(marked).error();
  RunCheckpoint record = std::move(*marked);
  // Marking may already have closed the run; then no incomplete end is recorded over it.
  if (req.finish_incomplete && record.phase != RunPhase::closed) {
    auto ended =
        co_await set_run_recovery_reason(store, req.run_id, record.revision);
    if (!ended) co_return std::move(ended).error();
    record = std::move(*ended);
  }
  // The lock lives only in this block, because recovery_tail goes on to build_execution_view,
  // which takes the pool lock itself.
  if (record.phase == RunPhase::closed) {
    auto lock = co_await s.pool->lock();
    s.pool->finish_run(req.session_id, record.run_id);
  }
  co_return co_await recovery_tail(s, std::move(record));
}

}  // namespace

RecoveryTimeouts RecoveryTimeouts::from(const Timeouts& t) {
  // A default-built value supplies the fallbacks, so the numbers are written once, in the struct.
  RecoveryTimeouts d;
  RecoveryTimeouts out;
  out.scope_close = t.get("execution_recovery.scope_close", d.scope_close);
  out.probe_limit = t.get("execution_recovery.probe_limit", d.probe_limit);
  out.probe_pause = t.get("execution_recovery.probe_pause", d.probe_pause);
  return out;
}

Task<Result<ExecutionView>> recover_execution(const RecoveryContext& ctx, RecoveryRequest req) {
  const ExecutionServices& s = ctx.services;
  if (!s.db || !s.store || !s.pool || !ctx.runtime)
    co_return Error::plain("execution services are not available");

  auto loaded = co_await load_run(s, req.run_id);
  if (!loaded) co_return std::move(loaded).error();
  RunCheckpoint run = std::move(*loaded);
  if (run.session_id != req.session_id || run.origin != RunOrigin::local_ui)
    co_return Error::from_text(kRunOwnerMismatch);

  auto executor = co_await boost::asio::this_coro::executor;
  // Tested before the revision, so a closed run is answered even when the request carries an older
  // revision.
  if (run.phase == RunPhase::closed) {
    // Nothing runs any more; with finish_incomplete the user still wants the queue stopped.
    if (req.finish_incomplete) {
      {
        auto lock = co_await s.pool->lock();
        Status claimed = s.pool->claim_execution_recovery(run.session_id, run.run_id);
        if (!claimed) co_return std::move(claimed).error();
      }
      PoolMarkGuard claim(executor, s.pool,
                          PoolMarkGuard::recovery_claim(run.session_id, run.run_id));
      Status paused = co_await pause_after_stop(s, run.session_id, run.run_id);
      // The claim goes back before the result of the pause is looked at, so a failed pause does
      // not hold on to it.
      co_await claim.release();
      if (!paused) co_return std::move(paused).error();
    }
    co_return co_await recovery_tail(s, std::move(run));
  }

  if (run.revision != req.revision) co_return Error::from_text(kRecoveryStale);

  RecoveryRelease release;
  {
    auto lock = co_await s.pool->lock();
    // This check and the release below share one hold of the pool lock, so the answer still
    // applies when the release acts on it.
    if (!req.finish_incomplete && s.pool->session_runtime_active(run.session_id))
      co_return Error::from_text(kRecoveryStillStreaming);
    std::optional<std::string> instance;
    // The last leg names the instance to release; a run without legs passes none.
    if (!run.legs.empty()) instance = run.legs.back().instance_id;
    auto released = s.pool->release_recovery_for_stop(run.session_id, run.run_id, instance,
                                                      req.finish_incomplete);
    if (!released) co_return std::move(released).error();
    release = std::move(*released);
  }

  // From here the recovery claim is ours: whatever happens, it is released before the answer.
  PoolMarkGuard claim(executor, s.pool, PoolMarkGuard::recovery_claim(req.session_id, req.run_id));
  // The answer is kept, error or not, so that the claim is released before it is returned.
  Result<ExecutionView> answer = co_await recover_claimed(ctx, req, run, release);
  co_await claim.release();
  co_return answer;
}

}  // namespace corvane::services::run_store
