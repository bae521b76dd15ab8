// What the desktop does with one text frame from the relay.
#pragma once

#include <memory>
#include <string>

#include "chat/dispatch_services/dispatch_services.h"
#include "core/channel.h"
#include "core/task.h"
#include "services/gateway/frame_auth.h"

namespace corvane {
struct EventSink;
}
namespace corvane::services {
class Database;
}
namespace corvane::services::gateway {
class GatewayService;
}

namespace corvane::chat::gateway {

inline constexpr std::size_t kMaxAnswerBytes = 4u << 20;
inline constexpr std::string_view kResponseTooLarge = "GATEWAY_RESPONSE_TOO_LARGE";

struct FrameHandlerDeps {
  std::shared_ptr<services::Database> db;
  EventSink* events = nullptr;
  Sender<nlohmann::json> outbound;
  std::shared_ptr<services::gateway::FrameAuthenticator> auth;
  // What a remote prompt goes through: the pool, its launcher and the remote-stream slot.
  std::shared_ptr<services::gateway::GatewayService> service;
  chat::dispatch::DispatchServices dispatch;
};

// Reads the frame; a frame that does not read is logged and recorded. A request runs only when
// it carries the paired device's signature; otherwise its answer frame says so and nothing is
// done. A signed "chat.message" is handed to the session's agent (remote_prompt.h), a signed
// "control.cmd" to the control commands (control.h).
// "binding.unbound" removes the binding and the pairing secret and tells the window; an
// "error" frame is logged and recorded. Answers are offered to the outbound queue without
// waiting: one that finds it full is lost.
Task<void> handle_gateway_message(FrameHandlerDeps deps, std::string text);

}  // namespace corvane::chat::gateway
