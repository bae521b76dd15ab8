// The window server's state, shared by its files: window_server.cpp (start, stop, windows),
// http_pages.cpp (access, the page loads and the assets), ipc_session.cpp (the /ipc channel's
// reads and answers) and event_fanout.cpp (events to pages and listeners). Not for use outside
// them: window_server.h is the server's interface.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/shell/ipc_connection.h"
#include "platform/shell/window_server.h"

namespace corvane::shell {

inline constexpr auto kNothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// 256 random bits as hex: the launch token, window tickets and page keys.
std::string random_token();

struct WindowServer::Impl : std::enable_shared_from_this<WindowServer::Impl> {
  boost::asio::io_context& io;
  WindowServerOptions options;
  std::string token;
  boost::asio::ip::tcp::acceptor acceptor;
  std::atomic<std::uint16_t> port{0};
  std::mutex csp_mu;
  std::string csp;           // set by start(), once the port is known; under csp_mu
  std::string frame_origin;  // under csp_mu
  std::string current_csp() {
    std::lock_guard lock(csp_mu);
    return csp;
  }
  std::atomic<bool> ready{false};
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> next_connection{1};

  std::mutex handler_mu;
  std::shared_ptr<RequestHandler> handler;

  mutable std::mutex conn_mu;
  std::unordered_map<std::uint64_t, std::weak_ptr<IpcConnection>> connections;
  // Taken by every thread but the network thread around its use of a connection.
  std::shared_ptr<ConnectionHolds> holds = std::make_shared<ConnectionHolds>();
  struct Ticket {
    std::string label;
    std::optional<std::chrono::steady_clock::time_point> expires;  // none: until used
  };
  std::unordered_map<std::string, Ticket> tickets;       // one-time, made by register_window
  std::unordered_map<std::string, std::string> page_keys;  // page key -> window label

  mutable std::mutex service_mu;
  std::map<std::string, std::shared_ptr<ServiceHandler>, std::less<>> services;

  std::mutex listener_mu;
  struct Listener {
    ListenerId id;
    std::string event;
    std::shared_ptr<EventListener> fn;           // one of the two is set
    std::shared_ptr<TextEventListener> text_fn;
  };
  std::vector<Listener> listeners;
  ListenerId next_listener = 1;

  Impl(boost::asio::io_context& io_, WindowServerOptions opts)
      : io(io_),
        options(std::move(opts)),
        token(options.token.empty() ? random_token() : options.token),
        acceptor(io_) {}

  std::string host_value() const { return fmt::format("127.0.0.1:{}", port.load()); }
  std::string origin() const { return "http://" + host_value(); }

  // ---- HTTP: access and pages (http_pages.cpp)
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> serve_upgrade(boost::beast::tcp_stream stream, HttpRequest req);
  boost::asio::awaitable<bool> answer_page(boost::beast::tcp_stream& stream,
                                           const HttpRequest& req, bool keep_alive);
  boost::asio::awaitable<bool> trade_ticket(boost::beast::tcp_stream& stream,
                                            const HttpRequest& req,
                                            std::optional<std::string_view> ticket,
                                            bool with_cookie, bool keep_alive);
  boost::asio::awaitable<bool> serve_asset(boost::beast::tcp_stream& stream,
                                           const HttpRequest& req, std::string_view path,
                                           bool keep_alive);
  std::optional<std::pair<boost::beast::http::status, std::string_view>> check_access(
      const HttpRequest& req, bool allow_query_token) const;
  std::shared_ptr<ServiceHandler> service_for(std::string_view path) const;
  boost::asio::awaitable<bool> serve_service(boost::beast::tcp_stream& stream, HttpRequest req,
                                             std::shared_ptr<ServiceHandler> handler);
  std::optional<std::string> label_of_page_key(std::string_view key) const;
  bool is_page_key(std::string_view value) const;
  std::optional<std::string> page_key_for(std::string_view w);

  // ---- the /ipc channel (ipc_session.cpp)
  struct FrameParts;
  boost::asio::awaitable<void> run_ipc(IpcSocket ws, HttpRequest req, std::string label);
  boost::asio::awaitable<void> read_frames(const std::shared_ptr<IpcConnection>& conn);
  bool take_part(const std::shared_ptr<IpcConnection>& conn, FrameParts& parts,
                 std::string_view text);
  void handle_frame(const std::shared_ptr<IpcConnection>& conn, std::string_view text);
  void answer_error(const std::shared_ptr<IpcConnection>& conn, const nlohmann::json& id,
                    std::string_view text);

  // ---- events (event_fanout.cpp)
  void emit_frame(const std::string* only_label, std::string_view event,
                  const nlohmann::json& payload, bool to_listeners = true);
  Status emit_text_frame(const std::string* only_label, std::string_view event,
                         std::string payload);
  void push_frame(const std::string* only_label, const std::shared_ptr<const std::string>& text);
  void notify_listeners(std::string_view event, const nlohmann::json* value,
                        std::optional<std::string_view> text);
};

}  // namespace corvane::shell
