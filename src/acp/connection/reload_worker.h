// The tasks that move sessions onto new runtimes and retire idle ones.
//
// The reload worker (runtime_reload_worker, one per pool at a time, started by the pool's
// requests) picks the sessions whose reload is owed and that are not busy (no turn, no admitted
// work, no queued delivery, no recovery), at most kMaxIsolatedReloads at once, and runs one
// isolated reload per session: the session's old runtime leaves the pool, the history it held is
// settled (the old runtime's published agent session, else its launch history, else the stored
// one), the runtime is prepared again under kReloadPrepare, the old runtime is shut down and
// verified gone, the new one is launched from the session's request and awaited until ready;
// the whole switch is bounded by kReloadSwitch. Each switch ends with exactly one
// `chat://runtime-reload` {"sessionId", "state"} and leaves its session ready, failed (with
// its text, redacted) or pending again when a newer reload came meanwhile: no session stays
// switching. When nothing is owed, the worker ends its round (global status applied, or
// degraded with kDegradedReload when a session failed) and, when nothing failed, marks the
// runtime resources applied in the database.
//
// Idle eviction's exit tasks (start_idle_exit_tasks) wait for an evicted runtime's verified
// exit without the pool lock and record it (the pool tells the window what changed).
//
// Timeouts names: kReloadSwitchName, kReloadPrepareName, kReleasedExitName. Every pool access
// takes the pool lock for synchronous work only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "acp/ledger/pool.h"
#include "core/error.h"
#include "core/task.h"

namespace corvane {
struct EventSink;
}

namespace corvane::acp {

class ConnectionLauncher;

// Makes the launcher's pool run the switching worker (instead of the settling one).
void install_reload_worker(const std::shared_ptr<ConnectionLauncher>& launcher);

Task<void> runtime_reload_worker(std::shared_ptr<AcpPool> pool, std::weak_ptr<ConnectionLauncher> launcher);

// The released runtime's verified exit within kReleasedExit: kReloadExitTimeout when it does
// not end in time, the cleanup's failure text when its processes are not verified gone.
Task<Status> await_released_exit(ReleasedInstance released, const Timeouts& timeouts);

// Starts one exit task per eviction (call with or without the pool lock; nothing waits).
void start_idle_exit_tasks(std::shared_ptr<AcpPool> pool, std::vector<IdleEviction> evictions);

}  // namespace corvane::acp
