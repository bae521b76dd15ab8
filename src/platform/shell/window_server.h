// The window server: what stands in for the desktop web-view framework on Linux.
//
// A loopback HTTP + WebSocket server that serves the embedded front end and carries the command
// channel (`/ipc`) between the page and the native side:
//   in:     {"id": n, "cmd": "name", "args": {...}}
//   answer: {"id": n, "ok": true, "result": ...} or {"id": n, "ok": false, "error": "text"}
//   pushed: {"event": "name", "payload": ...}, or [{"event": ...}, {"event": ...}, ...]: the events
//           that are waiting together in a connection's write queue when it is its turn to be
//           written go as one message, a JSON array of their frames in order (at most 512 frames
//           or 256 KiB of them; an event alone, or a larger one, goes as before). An answer is
//           always a message of its own, in its place among the events. While events stream,
//           an event message leaves at most every `event_gap` (the first after a quiet spell at once,
//           a full batch at once), so a fast stream reaches the page as a few arrays per frame.
//   parts:  a long frame may come as several text messages, "+TAG:" and a slice for every
//           part but the last, "=TAG:" and the last slice (TAG: up to 16 digits, the page's
//           own; at most 4 frames open in parts per connection, their parts together within
//           `max_frame_bytes`); the slices joined are read as one frame. Neither side then
//           holds its thread for the whole text.
//
// Access control: every request must carry the per-launch token (the HttpOnly cookie that
// `GET /?token=T` sets, or `Authorization: Bearer T`), compared in constant time; the Host header
// must name 127.0.0.1 and our port; an Origin header, when present, must be our own origin.
// Frames above `max_frame_bytes` close the connection; the others are read as ipc_frame.h
// says. `/ipc` is refused (503) until `set_ready()`: commands need the application state that
// start-up builds.
//
// Windows and labels. Every /ipc connection is bound server-side to the label of the window
// whose page opened it, and the rules that name a window ("only main may notify") trust that
// label, so a page can never choose it:
//   1. The native side mints a one-time window ticket with `register_window(label)` and opens
//      the window at `window_url(ticket)` (`/?token=T&w=TICKET`). The main window's page (the
//      GTK window's, or the page opened from the headless `CORVANE_URL` line) is opened this
//      way too; no label is given to a connection by default.
//   2. The page load that presents the ticket uses it up: the server makes a page key bound to
//      the ticket's label and redirects to `/?w=KEY`, so the ticket never stays in the address.
//      A ticket that was used, has expired or was never made is refused (403); a second page
//      that is handed the launch URL again therefore cannot claim "main".
//   3. Reloads load `/?w=KEY` again, and the page passes the key on its `/ipc` URL (`?w=KEY`),
//      so reloads and reconnects keep the window's label. A key lives as long as the server
//      and appears only in that window's own address; the server never prints it.
//   4. A connection without `?w=` belongs to no window: its label is empty and no rule that
//      names a window admits it. An unknown key is refused (403).
// Tickets expire `window_ticket_lifetime` after they are made, except the ones made with
// `TicketLifetime::until_used` (the main window's: the headless page may be opened by a person
// at any time, and once used it can never be used again).
//
// Services: besides the pages, `set_service` serves a path to local programs that hold a
// credential of their own (the agent's connection to the host tools), on the same thread and
// with the same Host check; their requests never touch the pages' token or cookie.
//
// Events: `emit` and `emit_to` (the native side's) reach the pages and the in-process
// listeners; `emit_to_pages` (what a page emits through `plugin:event|emit`) reaches pages
// only, so a page cannot make native code believe in an event such as `acp://event`.
//
// Port: with `port_file` set (and `port` 0), the server binds the port named in that file when
// it is free, else a new ephemeral one, and writes the port it bound back. The page's origin,
// and so its local storage, then stays the same from launch to launch. A file that does not
// hold a port number is ignored (and replaced). start() reads and writes that file itself.
//
// The page's content security policy is the server's own (`content_security_policy`): scripts
// only from our origin, and the one WebSocket the page needs, to this server's port.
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

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_frame.h"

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
class ConnectionHolds;

// Answers one request exactly once. Movable, not copyable. If it is destroyed unanswered (a
// handler died or forgot), it answers an internal error so the page's promise never hangs.
// Thread-safe: may be answered from any thread.
class Responder {
 public:
  Responder() = default;
  Responder(std::weak_ptr<IpcConnection> conn, std::shared_ptr<ConnectionHolds> holds, std::uint64_t id);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void ok(const nlohmann::json& result);
  // The same answer with its result already written as JSON text (one JSON value, trusted to
  // be one, written as json_frame_text writes it): the frame is {"id":N,"ok":true,
  // "result":TEXT} with TEXT unchanged.
  void ok_text(std::string_view result_json);
  void fail(std::string_view error_text);
  void answer(const Result<nlohmann::json>& result);
  bool answered() const { return answered_; }

 private:
  void send(std::string frame);
  std::weak_ptr<IpcConnection> conn_;
  std::shared_ptr<ConnectionHolds> holds_;
  std::uint64_t id_ = 0;
  bool answered_ = true;  // a default-constructed responder has nothing to answer
};

// Called for every well-formed request, on the network thread. Must not block: hand long work
// to a task and answer through the responder later.
using RequestHandler = std::function<void(IpcRequest, Responder)>;
using EventListener = std::function<void(std::string_view event, const nlohmann::json& payload)>;
// A listener of the payload's JSON text: for an event emitted as text (emit_text) the very
// bytes the pages got; for an event emitted as a value, its compact text.
using TextEventListener = std::function<void(std::string_view event, std::string_view payload)>;

// A plain HTTP service beside the pages (set_service): one POST, GET or DELETE to its path.
// Header names are lower-case; a name given twice keeps its first value.
struct ServiceRequest {
  std::string method;  // "POST", "GET", ...
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
  const std::string* header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
  }
};
struct ServiceResponse {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The one answer of a service request, from any thread. Copies share it; the first send wins,
// and when the last copy goes unsent the client gets 500 (a handler that forgot never leaves
// the client waiting).
class ServiceReply {
 public:
  struct Slot;
  explicit ServiceReply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  void send(ServiceResponse response) const;

 private:
  std::shared_ptr<Slot> slot_;
};
// Called on the network thread: it must not block (answer later through the reply).
using ServiceHandler = std::function<void(ServiceRequest, ServiceReply)>;

struct WindowServerOptions {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;                              // 0: the remembered port, else ephemeral
  std::filesystem::path port_file;                     // empty: no remembered port
  std::string token;                                   // empty: a random 256-bit token
  std::size_t max_frame_bytes = 32u * 1024 * 1024;     // one /ipc message
  std::size_t max_queue_bytes = 64u * 1024 * 1024;     // pending output of one connection
  std::size_t max_queue_frames = 65536;
  std::chrono::milliseconds event_gap{4};              // between event messages of a stream
  std::chrono::milliseconds window_ticket_lifetime = std::chrono::seconds(60);
};

// The policy served with every page of the server on `port`. Scripts only from our own origin
// (no inline script, no eval), no plugins, no framing and no form posts; styles may be inline
// because the diagram and math renderers write style attributes; the only WebSocket the page
// may open is the command channel of this server.
// `frame_origin`, when given, is the one origin the page may show in frames.
std::string content_security_policy(std::uint16_t port, std::string_view frame_origin = {});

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
  // Lets the page frame exactly this origin (scheme://host[:port]) from now on; called once by
  // set-up, before the window opens.
  void allow_frame_origin(std::string origin);
  std::string url() const;     // origin + "/?token=" + token: a page of no window
  // Where the window of `ticket` loads its page: url() + "&w=" + ticket.
  std::string window_url(std::string_view ticket) const;

  void set_handler(RequestHandler handler);
  // Serves `path` (exactly, query aside) to programs on this machine other than the pages:
  // the Host header must still name 127.0.0.1 and our port, a request that carries an Origin
  // header (a browser's) is refused, and the launch token is NOT asked for: the handler checks
  // its own credential. Replaces an earlier handler of the same path; null removes it.
  void set_service(std::string path, ServiceHandler handler);
  void set_ready();
  bool is_ready() const;

  // A one-time ticket for the page load of the window `label` (see the scheme above).
  enum class TicketLifetime { bounded, until_used };
  std::string register_window(std::string_view label,
                              TicketLifetime lifetime = TicketLifetime::bounded);

  // Pushes an event to every connected page (emit) or to the pages of one window (emit_to),
  // and runs the in-process listeners of that name. Invalid event names are dropped.
  void emit(std::string_view event, const nlohmann::json& payload);
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
  // An event a page emitted: pushed to every connected page, never to in-process listeners.
  void emit_to_pages(std::string_view event, const nlohmann::json& payload);
  // Pushes a payload already written as JSON text (one JSON value, trusted to be one): the
  // frame is {"event":NAME,"payload":TEXT} with TEXT unchanged; text listeners get TEXT, value
  // listeners its parsed value (parsed only when one listens). An invalid event name, or a
  // server that has stopped, is an error and nothing is pushed.
  Status emit_text(std::string_view event, std::string payload_json);
  // The same to the pages of the window `label` only (and the in-process listeners).
  Status emit_text_to(std::string_view label, std::string_view event, std::string payload_json);

  using ListenerId = std::uint64_t;
  ListenerId listen(std::string event, EventListener listener);
  ListenerId listen_text(std::string event, TextEventListener listener);
  void unlisten(ListenerId id);

  std::size_t connection_count() const;

  struct Impl;
  struct Network;

 private:
  std::unique_ptr<Network> net_;  // outlives impl_: the sockets in impl_ belong to it
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::shell
