// The window server's insides, shared by its three units: window_server.cpp (start, stop,
// windows, events, answers), window_http.cpp (the HTTP side: page loads, assets, the upgrade to
// /ipc) and window_ipc.cpp (the /ipc WebSocket side). Beast's HTTP and WebSocket operations are
// each instantiated in their own unit only, so none of the three takes long to compile.
// Include it from those units only.
#pragma once

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/container/small_vector.hpp>
#include <deque>
#include <optional>
#include <unordered_map>

#include "platform/shell/ipc_frame.h"
#include "platform/shell/window_server.h"

namespace corvane::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kCookieName = "corvane_token";
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kHttpBodyLimit = 64 * 1024;
constexpr auto kHttpIdleTimeout = std::chrono::seconds(60);

// A fresh random token (64 hex digits).
std::string random_token();
// Compares in constant time for a given length.
bool token_equals(std::string_view given, std::string_view expected);
std::string dump_json(const json& value);
// Value of one query parameter (no percent-decoding: our tokens and tickets are hex).
std::optional<std::string_view> query_param(std::string_view target, std::string_view key);
// The value of cookie `name` in a Cookie header.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// ---------------------------------------------------------------------------------------------
// One /ipc WebSocket connection. Reads run in a coroutine on the network thread; writes are a
// pump on the same thread fed by a mutex-protected queue, so any thread may enqueue.

// Events that are already queued when the writer takes the next frame go out together, as one
// message holding a JSON array of their frames in order: one WebSocket write, and one message
// for the page to read, per batch instead of per event. Answers always go alone, in their place
// among the events, so a reader of answers sees the same frames as before.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
constexpr std::size_t kMaxBatchFrames = 512;

class IpcConnection : public std::enable_shared_from_this<IpcConnection> {
 public:
  IpcConnection(std::weak_ptr<WindowServer::Impl> server, websocket::stream<beast::tcp_stream> ws,
                std::uint64_t id, std::string label, std::size_t max_queue_bytes,
                std::size_t max_queue_frames)
      : server_(std::move(server)),
        ws_(std::move(ws)),
        id_(id),
        label_(std::move(label)),
        max_queue_bytes_(max_queue_bytes),
        max_queue_frames_(max_queue_frames) {}

  std::uint64_t id() const { return id_; }
  const std::string& label() const { return label_; }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  // `event`: the frame is a pushed event, which may share a message with its neighbours.
  void enqueue(std::shared_ptr<const std::string> frame, bool event = false);
  void close();

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void mark_closed() {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> text;
    bool event = false;
  };

  // Runs on the network thread only, as does on_written: `sending_` and `batch_` are the
  // writer's own and need no lock.
  void write_front();
  void on_written(beast::error_code ec);
  void close_now();

  std::weak_ptr<WindowServer::Impl> server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::uint64_t id_;
  std::string label_;
  std::size_t max_queue_bytes_;
  std::size_t max_queue_frames_;

  std::vector<std::shared_ptr<const std::string>> sending_;  // the message being written
  std::string batch_;                                        // its text, when it is an array

  mutable std::mutex mu_;
  std::deque<Outgoing> queue_;  // not yet taken by the writer
  std::size_t queued_bytes_ = 0;
  std::size_t writing_frames_ = 0;  // taken by the writer and not yet written
  std::size_t writing_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------

struct WindowServer::Impl : std::enable_shared_from_this<WindowServer::Impl> {
  asio::io_context& io;
  WindowServerOptions options;
  std::string token;
  tcp::acceptor acceptor;
  std::atomic<std::uint16_t> port{0};
  std::string csp;  // set by start(), once the port is known
  std::atomic<bool> ready{false};
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> next_connection{1};

  std::mutex handler_mu;
  std::shared_ptr<RequestHandler> handler;

  mutable std::mutex conn_mu;
  std::unordered_map<std::uint64_t, std::weak_ptr<IpcConnection>> connections;
  struct Ticket {
    std::string label;
    std::optional<std::chrono::steady_clock::time_point> expires;  // none: until used
  };
  std::unordered_map<std::string, Ticket> tickets;       // one-time, made by register_window
  std::unordered_map<std::string, std::string> page_keys;  // page key -> window label

  std::mutex listener_mu;
  struct Listener {
    ListenerId id;
    std::string event;
    std::shared_ptr<EventListener> fn;           // one of the two is set
    std::shared_ptr<TextEventListener> text_fn;
  };
  std::vector<Listener> listeners;
  ListenerId next_listener = 1;

  Impl(asio::io_context& io_, WindowServerOptions opts)
      : io(io_),
        options(std::move(opts)),
        token(options.token.empty() ? random_token() : options.token),
        acceptor(io_) {}

  std::string host_value() const { return fmt::format("127.0.0.1:{}", port.load()); }
  std::string origin() const { return "http://" + host_value(); }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      tcp::socket socket(io);  // one thread: each connection's handlers run in order
      auto [ec] = co_await acceptor.async_accept(socket, kNothrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || stopped) co_return;
        spdlog::warn("window server accept failed: {}", ec.message());
        continue;
      }
      auto exec = socket.get_executor();
      asio::co_spawn(exec, self->serve(std::move(socket)), asio::detached);
    }
  }

  template <class Body>
  static void common_headers(http::response<Body>& res) {
    res.set(http::field::server, "corvane");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Frame-Options", "DENY");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
  }

  http::response<http::string_body> text_response(http::status status, std::string_view text,
                                                  unsigned version, bool keep_alive) {
    http::response<http::string_body> res{status, version};
    common_headers(res);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::string(text);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
  }

  // Why the request is refused, or nothing when it may go on.
  std::optional<std::pair<http::status, std::string_view>> check_access(
      const http::request<http::string_body>& req, bool allow_query_token) const {
    if (req[http::field::host] != host_value()) return {{http::status::forbidden, "host refused"}};
    auto origin_header = req[http::field::origin];
    if (!origin_header.empty() && origin_header != origin())
      return {{http::status::forbidden, "origin refused"}};
    std::string_view target(req.target().data(), req.target().size());
    if (allow_query_token)
      if (auto t = query_param(target, "token")) return std::nullopt;  // checked by the caller
    auto auth = req[http::field::authorization];
    if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ")
      if (token_equals(std::string_view(auth.data() + 7, auth.size() - 7), token))
        return std::nullopt;
    auto cookies = req[http::field::cookie];
    if (auto c = cookie_value(std::string_view(cookies.data(), cookies.size()), kCookieName))
      if (token_equals(*c, token)) return std::nullopt;
    return {{http::status::unauthorized, "unauthorized"}};
  }

  asio::awaitable<void> serve(tcp::socket socket);

  bool is_page_key(std::string_view value) const {
    std::lock_guard lock(conn_mu);
    return page_keys.contains(std::string(value));
  }

  // The page key for a page load that presents `w`: `w` itself when it is a page key (a
  // reload), a new key when it is a live ticket (which is used up), else nothing.
  std::optional<std::string> page_key_for(std::string_view w) {
    std::lock_guard lock(conn_mu);
    std::string given(w);
    if (page_keys.contains(given)) return given;
    auto it = tickets.find(given);
    if (it == tickets.end()) return std::nullopt;
    Ticket ticket = std::move(it->second);
    tickets.erase(it);
    if (ticket.expires && std::chrono::steady_clock::now() >= *ticket.expires)
      return std::nullopt;
    std::string key = random_token();
    page_keys.emplace(key, std::move(ticket.label));
    return key;
  }

  http::response<http::string_body> page_redirect(const std::optional<std::string>& key,
                                                  unsigned version, bool keep_alive) {
    http::response<http::string_body> res{http::status::see_other, version};
    common_headers(res);
    res.set(http::field::location, key ? "/?w=" + *key : std::string("/"));
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
  }

  asio::awaitable<bool> write_ticket_refusal(beast::tcp_stream& stream, unsigned version,
                                             bool keep_alive);

  asio::awaitable<bool> serve_asset(beast::tcp_stream& stream,
                                    const http::request<http::string_body>& req,
                                    std::string_view path, bool keep_alive);

  asio::awaitable<void> run_ipc(websocket::stream<beast::tcp_stream> ws,
                                http::request<http::string_body> req, std::string label);

  void answer_error(const std::shared_ptr<IpcConnection>& conn, const json& id,
                    std::string_view text) {
    json frame = json::object();
    frame["id"] = id;
    frame["ok"] = false;
    frame["error"] = text;
    conn->enqueue(std::make_shared<const std::string>(dump_json(frame)));
  }

  void handle_frame(const std::shared_ptr<IpcConnection>& conn, std::string_view text) {
    IpcFrame frame = read_ipc_frame(text);
    if (!frame.ok()) {
      answer_error(conn, frame.id ? json(*frame.id) : json(nullptr), frame.error);
      return;
    }
    IpcRequest request;
    request.id = *frame.id;
    request.cmd = std::move(frame.cmd);
    request.args = std::move(frame.args);
    request.window_label = conn->label();
    request.connection_id = conn->id();
    std::shared_ptr<RequestHandler> h;
    {
      std::lock_guard lock(handler_mu);
      h = handler;
    }
    Responder responder(conn, request.id);
    if (!h) {
      responder.fail(fmt::format("Command {} not found", request.cmd));
      return;
    }
    try {
      (*h)(std::move(request), std::move(responder));
    } catch (const std::exception& e) {
      // The responder (now owned by the handler's frame) has answered an internal error.
      spdlog::error("command handler threw: {}", e.what());
    }
  }

  void emit_frame(const std::string* only_label, std::string_view event, const json& payload,
                  bool to_listeners = true) {
    if (!is_valid_event_name(event)) {
      spdlog::debug("dropped event with invalid name");
      return;
    }
    json frame = json::object();
    frame["event"] = event;
    frame["payload"] = payload;
    push_frame(only_label, std::make_shared<const std::string>(dump_json(frame)));
    if (to_listeners) notify_listeners(event, &payload, std::nullopt);
  }

  Status emit_text_frame(std::string_view event, std::string payload) {
    if (!is_valid_event_name(event)) return Error::plain("invalid event name");
    if (stopped) return Error::plain("window server stopped");
    // Event names hold no character that JSON escapes, so the name is quoted as it stands.
    std::string frame;
    frame.reserve(event.size() + payload.size() + 24);
    frame += "{\"event\":\"";
    frame += event;
    frame += "\",\"payload\":";
    const std::size_t payload_at = frame.size();
    frame += payload;
    frame += '}';
    auto text = std::make_shared<const std::string>(std::move(frame));
    push_frame(nullptr, text);
    notify_listeners(event, nullptr, std::string_view(*text).substr(payload_at, payload.size()));
    return Status();
  }

  void push_frame(const std::string* only_label, const std::shared_ptr<const std::string>& text) {
    // Most pushes reach one page or a few: the targets stay on the stack.
    boost::container::small_vector<std::shared_ptr<IpcConnection>, 4> targets;
    {
      std::lock_guard lock(conn_mu);
      for (auto& [id, weak] : connections)
        if (auto c = weak.lock())
          if (!only_label || c->label() == *only_label) targets.push_back(std::move(c));
    }
    for (auto& c : targets) c->enqueue(text, /*event=*/true);
  }

  // Value listeners get `value` (or the parsed text), text listeners `text` (or the value's
  // compact text); each form is made only when someone listens in it.
  void notify_listeners(std::string_view event, const json* value,
                        std::optional<std::string_view> text) {
    std::vector<std::shared_ptr<EventListener>> fns;
    std::vector<std::shared_ptr<TextEventListener>> text_fns;
    {
      std::lock_guard lock(listener_mu);
      for (auto& l : listeners) {
        if (l.event != event) continue;
        if (l.fn) fns.push_back(l.fn);
        if (l.text_fn) text_fns.push_back(l.text_fn);
      }
    }
    if (fns.empty() && text_fns.empty()) return;
    json parsed;
    if (!fns.empty() && !value) {
      parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
      value = &parsed;
    }
    std::string dumped;
    if (!text_fns.empty() && !text) {
      dumped = dump_json(*value);
      text = dumped;
    }
    for (auto& fn : fns) {
      try {
        (*fn)(event, *value);
      } catch (const std::exception& e) {
        spdlog::error("event listener for {} threw: {}", event, e.what());
      }
    }
    for (auto& fn : text_fns) {
      try {
        (*fn)(event, *text);
      } catch (const std::exception& e) {
        spdlog::error("event listener for {} threw: {}", event, e.what());
      }
    }
  }
};

}  // namespace corvane::shell
