// Proof that the processes which served an interrupted run have ended, before the run is
// recovered.
//
// probe_execution_owner checks the owner of every dispatched leg of a run, again and again
// with a pause in between, until every one is verified gone; it never fails by itself. The
// caller bounds it with a time limit (timeout() in core/timer.h) and, when the limit passes,
// reports `last_reason`, which each failed attempt overwrites. Cancellation drops a pending
// check or pause at once.
//
// On Linux an owner is a process group (UnixProcessGroup): it is verified gone when the group's
// tree (platform/process_group.h: the group, its session and their descendants) has no live
// member, or its identity is disproved (another boot, or a reused leader pid). When the boot id
// or /proc cannot be read, nothing is verified: the check fails and the probe tries again.
// A Windows job name cannot be checked here, so a leg that has only that counts as a leg with
// no owner identity: accepted only after the previous runtime's disposal was seen to finish
// cleanly.
//
// Every completed check of a leg is recorded as the diagnostic "execution_owner_probe"
// {runId, legId, instanceId, platform: "linux", exitVerified, error}.
//
// Thread safety: DisposalSlot may be filled from any thread; one probe uses its inputs from
// one task. Owner checks run on the runtime's blocking pool, one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "core/task.h"
#include "platform/process_group.h"
#include "services/run_records/run_records.h"

namespace corvane::services::run_store {

inline constexpr const char* kOwnerUnknownNoEvidence =
    "RUN_RECOVERY_OWNER_UNKNOWN: 缺少可核验的原执行组退出证明";
inline constexpr const char* kOwnerUnknownNoIdentity =
    "RUN_RECOVERY_OWNER_UNKNOWN: 旧记录缺少可核验执行组身份";
inline constexpr const char* kOwnerStillRunning =
    "RUN_STILL_RUNNING: 原执行组仍在运行，可明确结束不完整恢复";
// The owner's processes could not be looked at (the boot id or /proc was unreadable).
inline constexpr const char* kOwnerStateUnknown = "RUN_RECOVERY_OWNER_UNKNOWN: 无法核实原执行组状态";
// Termination was asked for, but the owner's processes could not be verified gone.
inline constexpr const char* kOwnerNotConfirmedEnded =
    "RUN_RUNTIME_DISPOSAL_FAILED: 原执行组尚未确认结束";
// What the run recovery presets as the last reason (and reports when no attempt stored another).
inline constexpr const char* kRuntimeDisposalFailed =
    "RUN_RUNTIME_DISPOSAL_FAILED: 原实例尚未确认结束";

// How the task that disposes of the previous runtime ended.
struct DisposalOutcome {
  bool ended_normally = false;   // false when it failed, was aborted or cancelled
  std::size_t report_entries = 0;  // entries its report lists (processes it could not end)
};

// Where the disposal task leaves its outcome. The probe takes the outcome once; after that the
// slot is empty for good.
class DisposalSlot {
 public:
  void finish(DisposalOutcome outcome);
  // The outcome when the task has finished and it was not taken yet; the slot is then empty.
  std::optional<DisposalOutcome> take_finished();

 private:
  std::mutex mutex_;
  std::optional<DisposalOutcome> outcome_;
  bool taken_ = false;
};

// Nothing when the owner's exit is verified, else the reason text. Blocking: call it from the
// blocking pool. With `terminate`, a live group is ended (and verified) instead of refused.
// `accept_missing` accepts an owner without a checkable identity. `files`: where /proc and the
// boot id are read (tests).
std::optional<std::string> check_execution_owner(const ExecutionOwner& owner, bool terminate,
                                                 bool accept_missing,
                                                 const platform::ProcFiles& files = {});

struct OwnerProbeOptions {
  std::chrono::milliseconds pause{100};
  // Replaces check_execution_owner (tests); called on the blocking pool.
  std::function<std::optional<std::string>(const ExecutionOwner&, bool terminate,
                                           bool accept_missing)>
      check;
  // Receives each diagnostic's fields instead of the connection diagnostics (tests).
  std::function<void(const nlohmann::json&)> diagnostic;
};

// Inputs are borrowed for the probe's lifetime. `disposal` may be null (no disposal task).
// `exit_evidence`: the run has a dispatched leg to check.
Task<void> probe_execution_owner(Runtime& runtime, const RunCheckpoint& run,
                                 DisposalSlot* disposal, bool exit_evidence, bool terminate,
                                 std::string& last_reason, OwnerProbeOptions options = {});

}  // namespace corvane::services::run_store
