/*
 * Decides whether the processes behind a run's dispatched legs are gone, and repeats the decision
 * until they are. Each round first polls the disposal slot, then checks the legs in order on the
 * blocking pool and stops at the first one that fails. A clean disposal counts as evidence that
 * lets the checks start, and it also makes legs without a checkable identity acceptable. The
 * reason of a failed round is left in the caller's string before the pause, and the next round
 * starts again from the first leg.
 */
#include "services/run_store/owner_probe.h"

#include <utility>

#include "core/timer.h"
#include "platform/process_group.h"
#include "services/diagnostics/diagnostic_records.h"

namespace corvane::services::run_store {

// Until the outcome is taken a later call replaces an earlier one; after that the call has no
// effect.
void DisposalSlot::finish(DisposalOutcome outcome) {
  std::lock_guard lock(mutex_);
  if (!taken_) outcome_ = outcome;
}

std::optional<DisposalOutcome> DisposalSlot::take_finished() {
  std::lock_guard lock(mutex_);
  // An empty slot is not marked as taken, so polling too early loses nothing and a later call can
  // still get the outcome.
  if (taken_ || !outcome_) return std::nullopt;
  taken_ = true;
  return std::exchange(outcome_, std::nullopt);
}

std::optional<std::string> check_execution_owner(const ExecutionOwner& owner, bool terminate,
                                                 bool accept_missing,
                                                 const platform::ProcFiles& files) {
  // A Windows job cannot be looked at from here; only a process group is checkable.
  if (!owner.unix_process_group) {
    if (accept_missing) return std::nullopt;
    return std::string(kOwnerUnknownNoIdentity);
  }
  platform::UnixProcessGroup group;
  group.pgid = static_cast<int>(owner.unix_process_group->pgid);
  group.boot_id = owner.unix_process_group->boot_id;
  group.leader_started_micros = owner.unix_process_group->leader_started_micros;
  // Zero and negative ids don't name one group (kill() gives them special meanings), so such a
  // record is treated like one without an identity.
  if (group.pgid <= 0) {
    if (accept_missing) return std::nullopt;
    return std::string(kOwnerUnknownNoIdentity);
  }
  const auto probe = platform::probe_group(group, files);
  switch (probe.state) {
    case platform::GroupState::NotOurs:
      // Another boot or a reused leader pid: the processes the record named no longer exist.
    case platform::GroupState::Gone:
      return std::nullopt;
    case platform::GroupState::Unknown:
      // Not being able to look is no proof of an exit: the attempt fails and is retried.
      return std::string(kOwnerStateUnknown);
    case platform::GroupState::Alive:
      break;
  }
  // Only a live group gets here; without leave to end it, the check just reports it and sends no
  // termination.
  if (!terminate) return std::string(kOwnerStillRunning);
  auto ended = platform::terminate_group(group, std::chrono::seconds(5),
                                         std::chrono::milliseconds(10), std::chrono::seconds(5),
                                         files);
  // A failed call and a termination that could not be verified give the same reason: only a
  // confirmed end counts as success.
  if (!ended || !ended->verified_gone) return std::string(kOwnerNotConfirmedEnded);
  return std::nullopt;
}

namespace {

// One owner check on the blocking pool, through the test seam when one is set.
Task<std::optional<std::string>> run_check(Runtime& runtime, const OwnerProbeOptions& options,
                                           ExecutionOwner owner, bool terminate,
                                           bool accept_missing) {
  // The closure owns the owner record and a copy of the test function, so it refers to nothing in
  // the coroutine's frame while it runs on a pool thread.
  auto check = [owner = std::move(owner), terminate, accept_missing,
                fn = options.check]() -> std::optional<std::string> {
    return fn ? fn(owner, terminate, accept_missing)
              : check_execution_owner(owner, terminate, accept_missing);
  };
  co_return co_await runtime.blocking(std::move(check));
}

// Takes the disposal outcome once it is there; the slot is not looked at again.
void observe_disposal(DisposalSlot*& disposal, bool& exit_observed) {
  if (!disposal) return;
  if (auto outcome = disposal->take_finished()) {
    // Both conditions must hold: a normal end with one report entry still gives false. As the
    // pointer is cleared next, that answer stands for the rest of the probe.
    exit_observed = outcome->ended_normally && outcome->report_entries == 0;
    disposal = nullptr;
  }
}

}  // namespace

Task<void> probe_execution_owner(Runtime& runtime, const RunCheckpoint& run,
                                 DisposalSlot* disposal, bool exit_evidence, bool terminate,
                                 std::string& last_reason, OwnerProbeOptions options) {
  bool exit_observed = false;
  for (;;) {
    observe_disposal(disposal, exit_observed);
    std::optional<std::string> reason;
    // Without evidence no leg is checked or terminated. The round fails, and a later one can pass
    // this point only once a clean disposal has been seen.
    if (!exit_observed && !exit_evidence) {
      reason = kOwnerUnknownNoEvidence;
    } else {
      for (const auto& leg : run.legs) {
        // Undispatched legs are passed over; if a clean disposal was seen and no leg was
        // dispatched, the probe completes without any check.
        if (!leg.dispatched) continue;
        std::optional<std::string> failed =
            co_await run_check(runtime, options, ExecutionOwner{leg.windows_job_name,
                                                                leg.unix_process_group},
                               terminate, exit_observed);
        // Built for passed and failed checks alike, before the loop can break; "error" is null
        // when the exit is verified.
        nlohmann::json fields = {{"runId", run.run_id},
                                 {"legId", leg.leg_id},
                                 {"instanceId", leg.instance_id},
                                 {"platform", "linux"},
                                 {"exitVerified", !failed.has_value()},
                                 {"error", failed ? nlohmann::json(*failed) : nlohmann::json()}};
        if (options.diagnostic) {
          options.diagnostic(fields);
        } else {
          record_connection_diagnostic("execution_owner_probe", fields);
        }
        if (failed) {
          reason = std::move(failed);
          // With legs A gone, B alive and C unchecked, the round ends with B's reason, and the
          // next one checks A again before B.
          break;
        }
      }
    }
    if (!reason) co_return;
    // Stored before the pause, so a caller whose time limit expires during the sleep reads this
    // round's reason. Success doesn't clear it: an earlier reason may remain after the probe
    // returns.
    last_reason = std::move(*reason);
    co_await sleep(options.pause);
  }
}

}  // namespace corvane::services::run_store
