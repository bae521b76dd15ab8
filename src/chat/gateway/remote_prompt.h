// A remote device's prompt for one of the desktop's ordinary chat sessions: the session's
// admission checks, its agent connection from the pool (created and awaited when needed), the
// remote-stream slot, then the hand-off to the session worker as a gateway turn. The answer is
// not returned here: the event bridge streams the turn to the device. No message and no run is
// stored for a remote prompt.
//
// A refusal is recorded (source "gateway"), written to standard error for the send phase, and
// answered with the slot's chat error frame on the outbound queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chat/dispatch_services/dispatch_services.h"
#include "core/channel.h"
#include "core/task.h"
#include "services/gateway/frames.h"

namespace corvane::services::gateway {
class GatewayService;
}

namespace corvane::chat::gateway {

inline constexpr std::string_view kExpertSessionRefused = "专家会话暂不支持远程网关，请在桌面端继续";
inline constexpr std::string_view kProjectMismatch = "GATEWAY_PROJECT_MISMATCH: 远程消息的项目与会话不一致";
inline constexpr std::string_view kReadinessTimedOut = "Gateway ACP connection readiness timed out";
inline constexpr std::string_view kClosedBeforeReady = "Gateway ACP connection closed before ready";
inline constexpr std::string_view kChangedBeforeSend = "Gateway ACP connection changed before send";
inline constexpr std::string_view kConnectionMissing = "Gateway ACP connection missing";
// The readiness limit of a remote prompt's connection (a named time-out, 30 s by default).
inline constexpr std::string_view kRemoteReadyName = "gateway.chat_ready";

struct RemotePromptDeps {
  chat::dispatch::DispatchServices dispatch;
  std::shared_ptr<services::gateway::GatewayService> service;
  Sender<nlohmann::json> outbound;
};

Task<void> run_remote_prompt(RemotePromptDeps deps, services::gateway::ChatMessage message);

}  // namespace corvane::chat::gateway
