// What is done to a session's agent from outside its own turn: stopping a runtime's turn, the
// stop of every runtime in a turn, and the deletion of a session together with its agent.
// The window's commands and the remote device's control commands both go through these, so a
// stop or a delete behaves the same whoever asks for it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "core/timeouts.h"

namespace corvane::services {
class Database;
}

namespace corvane::acp {

class AcpPool;
class ConnectionLauncher;
class RuntimeControl;

// How long a stop may wait for room on the worker's command channel; past it the stop counts
// as not queued.
inline constexpr const char* kStopSendName = "acp.stop_send";
inline constexpr std::chrono::seconds kStopSend{10};

// The stop of a whole session's turn: the cancel flag is set now, the send waits for room
// (bounded by `limit`). Call it only after letting go of the pool lock.
Task<Status> stop_runtime(std::shared_ptr<RuntimeControl> control, Duration limit);

// Without the pool lock: the stops of every runtime that is in a turn at one moment, in the
// pool's order, run one after the other once the lock is let go; a failed stop is logged and
// the next one still runs. Runtimes not in a turn are left alone and the pool is not changed.
Task<void> stop_streaming_agents(std::shared_ptr<AcpPool> pool, Duration limit);

// Deletes the session's row (the store refuses while a run is open), then retires and disposes
// the session's agent: once the row is gone no new run can start for it, so nothing is left
// running behind the disposal. Without a launcher only the row goes.
Task<Status> delete_session_and_agent(services::Database& db, std::shared_ptr<ConnectionLauncher> launcher,
                                      std::string session_id);

}  // namespace corvane::acp
