// The paired device's control commands: open a session in the window, create a project,
// delete a session, stop every running turn. Each answer is {"action", "success", "data",
// "error"}; the handler never fails, every outcome is such an answer.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "chat/dispatch_services/dispatch_services.h"
#include "core/task.h"
#include "services/gateway/frames.h"

namespace corvane::chat::gateway {

inline constexpr std::string_view kGatewayOpenSessionEvent = "gateway-open-session";
// Told after a remote delete, so the window's session list drops the session.
inline constexpr std::string_view kGatewaySessionDeletedEvent = "gateway-session-deleted";
inline constexpr std::string_view kNotADirectory = "path must be an existing directory";

// "open_session" emits kGatewayOpenSessionEvent with the id (not looked up). "create_project"
// needs an absolute path of an existing directory; an existing project keeps its pin and
// metadata. "delete_session" is refused while the session's agent is in a turn or its work
// is admitted (the admission's text) or a run is open (the store's text); it holds the
// session's gate across the delete, disposes the session's agent as the window's delete does
// and emits kGatewaySessionDeletedEvent. "stop_agent" stops every runtime in a turn, the
// window's own too.
Task<nlohmann::json> handle_gateway_control(services::gateway::ControlCmdPayload payload,
                                            chat::dispatch::DispatchServices services);

}  // namespace corvane::chat::gateway
