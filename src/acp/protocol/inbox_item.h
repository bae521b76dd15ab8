// One item of a session's inbox (inbox.h) and how the reader makes it from a notification.
//
// Plain data; inbox_item_of is a pure function of its input.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "acp/jsonrpc/message.h"
#include "acp/jsonrpc/rpc_error.h"
#include "acp/protocol/session_update.h"
#include "core/error.h"

namespace corvane::acp::protocol {

inline constexpr std::string_view kSessionChannelClosed = "session channel closed unexpectedly";

struct InboxItem {
  enum class Kind { Message, Error };
  Kind kind = Kind::Message;

  // Message: a notification from the agent.
  std::string method;
  // For "session/update": the decoded notification, or why its params did not read.
  std::optional<SessionNotification> update;
  std::optional<Error> update_error;
  // The params as sent, for every other method (a decoded update does not keep them).
  nlohmann::json params;

  // Error: a line that could not be read as a JSON-RPC message.
  std::optional<jsonrpc::RpcError> error;

  bool is_update() const { return update.has_value(); }
  static InboxItem stream_error(jsonrpc::RpcError e);
};

// A notification as the inbox holds it: "session/update" params decoded.
InboxItem inbox_item_of(jsonrpc::IncomingNotification notification);

}  // namespace corvane::acp::protocol
