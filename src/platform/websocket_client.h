// A WebSocket client for one long-lived connection to a service: ws, or wss with the peer's
// certificate and host name verified against the system's trust store.
//
// Each connection runs on a strand of its own on the io_context of the task that opened it, so
// reads, writes, pings and the close are serialised without a thread of their own. Frames are
// read ahead into a queue; a reader waiting for one is woken from the read's completion on the
// same thread when its own strand is free there, so a frame reaches it without a hand-over to
// another thread. The io_context must outlive the client (as it outlives every task); dropping
// the client ends the connection at once.
//
// Limits: one time limit for the whole opening (TCP, TLS and the upgrade), a cap on every
// message in both directions, and an idle limit. By default pings go out at half the idle limit
// and a socket that stays silent for the limit ends as a read error. A client that may send
// nothing of its own (keep_alive_pings off) gets a watchdog instead, restarted by every incoming
// frame, control frames included, that ends the read as `idle` (Beast's own idle timer does not
// restart on incoming frames when it may not ping).
//
// Thread-safe: read() is called by one task at a time, write_text() and close() by one task at a
// time; both may run while a read waits. A cancelled read() loses nothing (a frame that arrives
// meanwhile waits for the next read), so it may be a branch of a select.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/task.h"

namespace corvane::platform {

struct WebSocketOptions {
  std::chrono::milliseconds open_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  std::size_t max_message_bytes = 4u << 20;
  bool keep_alive_pings = true;
  // Extra header fields of the upgrade request.
  std::vector<std::pair<std::string, std::string>> headers;
  // CA bundle replacing the system one (a test server); empty = system.
  std::string ca_file;
};

// Why an opening failed; an upgrade that the service refused keeps its status and Retry-After.
struct WebSocketOpenError {
  std::string text;
  std::optional<int> http_status;
  std::optional<std::string> retry_after;
};

struct WebSocketIncoming {
  // `idle` only comes without keep-alive pings.
  enum class Kind { text, binary, close, end, idle };
  Kind kind = Kind::text;
  std::string data;
  // For a close: the code when the close frame carried one, and its reason.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

// The URL is not a ws:// or wss:// address with a host.
inline constexpr const char* kWebSocketBadUrl = "invalid WebSocket address";
// A header name or value is not valid in HTTP.
inline constexpr const char* kWebSocketBadHeader = "invalid WebSocket request header";
inline constexpr ErrorReason kWebSocketBadHeaderReason{"websocket_bad_header"};

class WebSocketClient {
 public:
  // Checks the address and the headers without connecting (one of the two errors above); open()
  // refuses the same way.
  static Status check_request(std::string_view url, const WebSocketOptions& options);

  using Opened = std::variant<std::unique_ptr<WebSocketClient>, WebSocketOpenError>;
  // `url` is a ws:// or wss:// URL.
  static Task<Opened> open(std::string url, WebSocketOptions options);

  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The next message, a close frame (then the connection is over), or the end of the stream;
  // an error for a broken connection or the idle limit.
  Task<Result<WebSocketIncoming>> read();
  // One text message; refused when over the cap or after the connection ended.
  Task<Status> write_text(std::string text);
  // Sends a close frame and waits for the peer's (as long as the caller lets it).
  Task<Status> close(std::uint16_t code = 1000);

  struct Impl;

 private:
  explicit WebSocketClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::platform
