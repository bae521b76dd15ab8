// The recovery of a run left unfinished (the application closed during a turn, the agent died,
// an answer may not have reached it, the window lost the stream), as the user asks for it.
//
// It first makes sure the run's previous execution is over: while the pool still knows the
// execution's owner scope, the session's connection is taken out of the pool and the scope must
// close; the processes of every leg whose owner was ever identified must have exited. Then it
// records the recovery in the store (the run is marked for recovery, or closed when its results
// are all stored) and answers the view. With finish_incomplete the user also ends the run: a
// live agent is stopped and its process groups terminated, the session queue is paused as after
// a stop, and the run is closed as "interrupted_incomplete".
//
// It acts only on the run the user saw (the revision must match for an open run), never stops
// an execution that may belong to another send of the session, and without finish_incomplete
// ends nothing that still runs: "RUN_STILL_RUNNING: ..." tells the window to offer
// finish_incomplete. The recovery claim it takes in the pool is released on every path.
//
// Waits (RecoveryTimeouts, from the product's Timeouts so tests shorten them): the owner scope
// gets 3 s to close; with finish_incomplete, the owner probe then gets at most 8 s, 100 ms
// between attempts. Owner checks run on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/run_store/execution_view.h"
#include "services/run_store/owner_probe.h"

namespace corvane {
class Runtime;
}

namespace corvane::services::run_store {

inline constexpr const char* kRecoveryStale = "RUN_RECOVERY_STALE: 执行状态已更新，请重新核对";
inline constexpr const char* kRecoveryStillStreaming =
    "RUN_STILL_RUNNING: 原回合仍在运行，可先停止或明确结束不完整恢复";
inline constexpr const char* kScopeNotStopped =
    "RUN_RUNTIME_DISPOSAL_FAILED: 原实例未完成停止，请明确结束不完整回合";
inline constexpr const char* kScopeNotConfirmed = "RUN_RUNTIME_DISPOSAL_FAILED: 原实例尚未确认结束";

struct RecoveryTimeouts {
  Duration scope_close = std::chrono::seconds(3);
  Duration probe_limit = std::chrono::seconds(8);
  Duration probe_pause = std::chrono::milliseconds(100);

  // Names "execution_recovery.scope_close", ".probe_limit", ".probe_pause".
  static RecoveryTimeouts from(const Timeouts& timeouts);
};

struct RecoveryRequest {
  std::string session_id;
  std::string run_id;
  std::uint64_t revision = 0;
  bool finish_incomplete = false;
};

struct RecoveryContext {
  ExecutionServices services;
  Runtime* runtime = nullptr;
  RecoveryTimeouts timeouts;
  // The owner check and diagnostics seam of the probe (empty members: the real ones). The pause
  // is taken from `timeouts`.
  OwnerProbeOptions probe;
};

Task<Result<ExecutionView>> recover_execution(const RecoveryContext& ctx, RecoveryRequest request);

}  // namespace corvane::services::run_store
