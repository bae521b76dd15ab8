// The agent event bridge: every agent status change of any session goes to the remote device
// as a status frame, and every event of the streaming remote chat as a chat.stream frame, the
// turn's end closing the stream.
//
// It runs inside the emission of each "acp://event", so it never waits: frames are offered to
// the outbound queue without waiting, and a stream's last frame that finds the queue full is
// queued by a task of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.h"

namespace corvane::services::gateway {
class GatewayService;
}
namespace corvane::acp {
class AcpPool;
}

namespace corvane::chat::gateway {

inline constexpr std::string_view kAgentEventName = "acp://event";

// The status a remote device is told for an agent event of this type (and status text for
// "status_changed"); none for every other event.
std::optional<std::string> remote_agent_status(std::string_view type, std::string_view status);

// One "acp://event" payload. Ignored once exit began and when the text is not an agent event.
void bridge_agent_event(const std::shared_ptr<services::gateway::GatewayService>& service, const Executor& ex,
                        std::string_view payload);

// From now on a runtime that leaves the pool (closed, evicted, switched for a reload, retired,
// removed at exit) while a remote turn streams from it ends that stream, with a last
// kStreamConnectionClosed frame queued without waiting. Takes the pool lock.
Task<void> end_streams_of_removed_runtimes(std::shared_ptr<acp::AcpPool> pool,
                                          const std::shared_ptr<services::gateway::GatewayService>& service);

}  // namespace corvane::chat::gateway
