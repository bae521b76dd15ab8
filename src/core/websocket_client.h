// A small WebSocket client for reading a server's messages: one connection, opened with the
// request headers the caller gives, read one message at a time. Built on Boost.Beast; "wss://"
// goes over TLS with the certificate and the host name verified against the system's trust
// store, "ws://" in the clear (the caller decides where that is allowed).
//
// Limits: a message above `max_message_bytes` ends the connection as a read failure; when no
// frame at all (control frames included) arrives for `idle`, the read ends as idle. The client
// answers the protocol's pings and close itself and never sends a message of its own.
//
// Cancellation: a cancelled connect or read throws operation_aborted; the connection is then
// unusable and is simply dropped. One task at a time uses a connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/task.h"

namespace corvane {

struct WebSocketOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // added to the opening request
  std::size_t max_message_bytes = 1u << 20;
  std::chrono::milliseconds idle{std::chrono::seconds(90)};
};

struct WebSocketMessage {
  enum class Kind { text, binary, idle, eof, closed, failed };
  Kind kind = Kind::failed;
  std::string data;  // the message's bytes (text or binary); the error's text for `failed`
};

class WebSocketConnection {
 public:
  ~WebSocketConnection();
  WebSocketConnection(WebSocketConnection&&) noexcept;
  WebSocketConnection& operator=(WebSocketConnection&&) noexcept;

  // The next data message, or how the connection ended (after which it is not read again).
  Task<WebSocketMessage> read();

  struct Impl;
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The URL is not a ws:// or wss:// address with a host.
inline constexpr const char* kWebSocketBadUrl = "invalid WebSocket address";
// A header name or value is not valid in HTTP.
inline constexpr const char* kWebSocketBadHeader = "invalid WebSocket request header";

// Checks the address and the headers without connecting (the two errors above).
Status check_websocket_request(const std::string& url, const WebSocketOptions& options);

// Resolves, connects, runs TLS for wss, then the opening handshake on the caller's executor. A
// refusal by the server (any status but 101) is an error naming the status.
Task<Result<WebSocketConnection>> connect_websocket(std::string url, WebSocketOptions options);

}  // namespace corvane
