// The window server: what stands in for the desktop web-view framework on Linux.
//
// A loopback HTTP + WebSocket server that serves the embedded front end and carries the command
// channel (`/ipc`) between the page and the native side:
//   in:     {"id": n, "cmd": "name", "args": {...}}
//   answer: {"id": n, "ok": true, "result": ...} or {"id": n, "ok": false, "error": "text"}
//   pushed: {"event": "name", "payload": ...}
//
// Access control: every request must carry the per-launch token (the HttpOnly cookie that
// `GET /?token=T` sets, or `Authorization: Bearer T`), compared in constant time; the Host header
// must name 127.0.0.1 and our port; an Origin header, when present, must be our own origin.
// Frames above `max_frame_bytes` close the connection; the others are read as ipc_frame.h
// says. `/ipc` is refused (503) until `set_ready()`: commands need the application state that
// start-up builds.
//
// Each connection is bound server-side to a window label: "main" by default, or the label of a
// window ticket minted by `register_window` (the page passes it as `?w=` on the `/ipc` URL).
//
// Threading: all methods are thread-safe. The server runs its sockets on one network thread of
// its own, started by `start()`: a request is read, handed to the handler and its answer
// written without passing between threads (on a shared pool the hand-overs between its threads
// took more time than the rest of a round trip). So the handler runs on that thread and must
// not block. `emit` never blocks: each connection has an ordered, bounded write queue; a
// connection whose queue overflows is closed (the page reconnects and re-reads its state).
// In-process listeners run inside `emit`, on the emitting thread, and must not block.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace boost::asio {
class io_context;
}

namespace corvane::shell {

struct IpcRequest {
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::json args;         // always an object
  std::string window_label;    // bound by the server, never taken from the page
  std::uint64_t connection_id = 0;
};

class IpcConnection;

// Answers one request exactly once. Movable, not copyable. If it is destroyed unanswered (a
// handler died or forgot), it answers an internal error so the page's promise never hangs.
// Thread-safe: may be answered from any thread.
class Responder {
 public:
  Responder() = default;
  Responder(std::weak_ptr<IpcConnection> conn, std::uint64_t id);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void ok(const nlohmann::json& result);
  void fail(std::string_view error_text);
  void answer(const Result<nlohmann::json>& result);
  bool answered() const { return answered_; }

 private:
  void send(std::string frame);
  std::weak_ptr<IpcConnection> conn_;
  std::uint64_t id_ = 0;
  bool answered_ = true;  // a default-constructed responder has nothing to answer
};

// Called for every well-formed request, on the network thread. Must not block: hand long work
// to a task and answer through the responder later.
using RequestHandler = std::function<void(IpcRequest, Responder)>;
using EventListener = std::function<void(std::string_view event, const nlohmann::json& payload)>;

struct WindowServerOptions {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;                              // 0: an ephemeral port
  std::string token;                                   // empty: a random 256-bit token
  std::size_t max_frame_bytes = 32u * 1024 * 1024;     // one /ipc message
  std::size_t max_queue_bytes = 64u * 1024 * 1024;     // pending output of one connection
  std::size_t max_queue_frames = 65536;
  std::string content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ws://127.0.0.1:*; "
      "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
      "form-action 'none'";
};

// True when an event name may be emitted: letters, digits, '-', '/', ':', '_', non-empty.
bool is_valid_event_name(std::string_view name);

class WindowServer {
 public:
  explicit WindowServer(WindowServerOptions options = {});
  // The earlier form, for callers that still pass the application's io_context: the server
  // does not use it (see Threading).
  WindowServer(boost::asio::io_context& io, WindowServerOptions options = {});
  ~WindowServer();
  WindowServer(const WindowServer&) = delete;
  WindowServer& operator=(const WindowServer&) = delete;

  // Binds and starts accepting on the network thread. Fails when the address cannot be bound.
  Status start();
  // Closes the listener and every connection and ends the network thread (when called on
  // that thread, the destructor waits for it). Idempotent.
  void stop();

  std::uint16_t port() const;
  const std::string& token() const;
  std::string origin() const;  // http://127.0.0.1:PORT
  std::string url() const;     // origin + "/?token=" + token

  void set_handler(RequestHandler handler);
  void set_ready();
  bool is_ready() const;

  // A ticket that binds a page's /ipc connection to `label` (for windows other than "main").
  std::string register_window(std::string_view label);

  // Pushes an event to every connected page (emit) or to the pages of one window (emit_to),
  // and runs the in-process listeners of that name. Invalid event names are dropped.
  void emit(std::string_view event, const nlohmann::json& payload);
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

  using ListenerId = std::uint64_t;
  ListenerId listen(std::string event, EventListener listener);
  void unlisten(ListenerId id);

  std::size_t connection_count() const;

  struct Impl;
  struct Network;

 private:
  std::unique_ptr<Network> net_;  // outlives impl_: the sockets in impl_ belong to it
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::shell
