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

class AcpConnectionManager;
class ConnectionLauncher;
class RuntimeControl;

// How long a stop may wait for room on the worker's command channel; past it the stop counts
// as not queued.
inline constexpr const char* kStopSendName = "acp.stop_send";
inline constexpr std::chrono::seconds kStopSend{10};

// The stop of a whole session's turn: the cancel flag is set now, the send waits for room
// (bounded by `limit`). Call it only after letting go of the pool lock.
Task<Status> stop_runtime(std::shared_ptr<RuntimeControl> control, Duration limit);

// Called with the pool lock held: the stops of every runtime that is in a turn now, in the
// pool's order. The returned task runs them one after the other once awaited (without the
// lock); a failed stop is logged and the next one still runs. Runtimes not in a turn are left
// alone and the pool is not changed.
Task<void> stop_streaming_agents(const AcpConnectionManager& manager, Duration limit);

// Deletes the session's row (the store refuses while a run is open), then retires and disposes
// the session's agent: once the row is gone no new run can start for it, so nothing is left
// running behind the disposal. Without a launcher only the row goes.
Task<Status> delete_session_and_agent(services::Database& db, std::shared_ptr<ConnectionLauncher> launcher,
                                      std::string session_id);

}  // namespace corvane::acp
