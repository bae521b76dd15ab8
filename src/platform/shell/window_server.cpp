// The window server's start and stop, its network thread, and the windows' tickets. The HTTP
// side is in http_pages.cpp, the /ipc channel in ipc_session.cpp and ipc_connection.cpp, the
// events in event_fanout.cpp.
#include "platform/shell/window_server.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "platform/folders.h"
#include "platform/shell/window_server_impl.h"
#include "platform/small_file.h"

namespace corvane::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The port named in a remembered-port file: decimal digits, an optional line end, 1..65535.
std::optional<std::uint16_t> parse_port_file(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string content_security_policy(std::uint16_t port, std::string_view frame_origin) {
  std::string policy = fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ws://127.0.0.1:{}; "
      "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
      "form-action 'none'",
      port);
  if (!frame_origin.empty()) policy += fmt::format("; frame-src {}", frame_origin);
  return policy;
}

// The network thread. Its io_context is told it has one thread, so that what a handler starts
// (an answer's write, the next read) stays on that thread's own queue instead of waking
// another.
struct WindowServer::Network {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  void start() {
    work.emplace(io.get_executor());
    thread = std::thread([this] {
      // A handler that throws must not end the thread and, with it, every page's channel.
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          spdlog::error("window server handler threw: {}", e.what());
        } catch (...) {
          spdlog::error("window server handler threw an unknown exception");
        }
      }
    });
  }

  // Runs what is already queued (the closes that stop() posted), then ends the thread. What
  // is left (idle page connections) goes with the io_context.
  void finish() {
    if (!thread.joinable()) return;
    work.reset();
    asio::post(io, [this] { io.stop(); });
    if (thread.get_id() == std::this_thread::get_id()) return;  // joined by the destructor
    thread.join();
  }

  // The server is owned outside its own thread, so this never runs on it.
  ~Network() {
    if (!thread.joinable()) return;
    io.stop();
    thread.join();
  }
};

WindowServer::WindowServer(WindowServerOptions options)
    : net_(std::make_unique<Network>()),
      impl_(std::make_shared<Impl>(net_->io, std::move(options))) {}

WindowServer::WindowServer(asio::io_context&, WindowServerOptions options)
    : WindowServer(std::move(options)) {}

WindowServer::~WindowServer() { stop(); }

namespace {

beast::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  beast::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

Status WindowServer::start() {
  const WindowServerOptions& o = impl_->options;
  beast::error_code ec;
  auto addr = asio::ip::make_address(o.bind_address, ec);
  if (ec) return fail_plain("invalid bind address: " + o.bind_address);

  std::optional<std::uint16_t> remembered;
  if (o.port == 0 && !o.port_file.empty()) {
    // No file yet (the first launch) or an unreadable one: simply a new port.
    auto text = platform::read_small_file(o.port_file, 16);
    if (text) remembered = parse_port_file(*text);
    if (text && !remembered) spdlog::info("remembered window port is damaged; a new port is chosen");
  }
  bool bound = false;
  if (remembered) {
    ec = listen_on(impl_->acceptor, tcp::endpoint(addr, *remembered));
    bound = !ec;
    if (!bound)
      spdlog::info("window port {} is not free ({}); a new port is chosen", *remembered,
                   ec.message());
  }
  if (!bound) ec = listen_on(impl_->acceptor, tcp::endpoint(addr, o.port));
  if (ec) return fail_plain(fmt::format("window server cannot listen on {}:{}: {}",
                                        o.bind_address, o.port, ec.message()));
  impl_->port = impl_->acceptor.local_endpoint().port();
  {
    std::lock_guard lock(impl_->csp_mu);
    impl_->csp = content_security_policy(impl_->port, impl_->frame_origin);
  }

  if (!o.port_file.empty() && remembered != impl_->port.load()) {
    // On the first launch the app data folder does not exist yet: made 0700, as set-up does.
    Status kept = platform::ensure_dir(o.port_file.parent_path());
    if (kept) kept = platform::replace_small_file(o.port_file, fmt::format("{}\n", impl_->port.load()));
    if (!kept)
      spdlog::warn("window port not remembered: {}", kept.error().message);
  }
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
  net_->start();
  return ok_status();
}

void WindowServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  // A service answer that is posting its wake-up finishes it; later ones see `stopped`.
  { std::lock_guard barrier(impl_->service_mu); }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<IpcConnection>> conns;
  {
    std::lock_guard lock(impl_->conn_mu);
    for (auto& [id, weak] : impl_->connections)
      if (auto c = weak.lock()) conns.push_back(std::move(c));
  }
  for (auto& c : conns) c->close();
  conns.clear();
  net_->finish();
  // No other thread may still hold a connection when the io_context its socket belongs to goes.
  impl_->holds->close_and_wait();
}

std::uint16_t WindowServer::port() const { return impl_->port; }
const std::string& WindowServer::token() const { return impl_->token; }
std::string WindowServer::origin() const { return impl_->origin(); }
void WindowServer::allow_frame_origin(std::string origin) {
  std::lock_guard lock(impl_->csp_mu);
  impl_->frame_origin = std::move(origin);
  if (impl_->port) impl_->csp = content_security_policy(impl_->port, impl_->frame_origin);
}
std::string WindowServer::url() const { return impl_->origin() + "/?token=" + impl_->token; }
std::string WindowServer::window_url(std::string_view ticket) const {
  return url() + "&w=" + std::string(ticket);
}

void WindowServer::set_handler(RequestHandler handler) {
  std::lock_guard lock(impl_->handler_mu);
  impl_->handler = std::make_shared<RequestHandler>(std::move(handler));
}

void WindowServer::set_service(std::string path, ServiceHandler handler) {
  std::lock_guard lock(impl_->service_mu);
  if (handler)
    impl_->services[std::move(path)] = std::make_shared<ServiceHandler>(std::move(handler));
  else
    impl_->services.erase(path);
}

void WindowServer::set_ready() { impl_->ready = true; }
bool WindowServer::is_ready() const { return impl_->ready; }

std::string WindowServer::register_window(std::string_view label, TicketLifetime lifetime) {
  std::string ticket = random_token();
  const auto now = std::chrono::steady_clock::now();
  Impl::Ticket entry{std::string(label), std::nullopt};
  if (lifetime == TicketLifetime::bounded) entry.expires = now + impl_->options.window_ticket_lifetime;
  std::lock_guard lock(impl_->conn_mu);
  // Tickets nobody used are dropped once they can no longer be used.
  std::erase_if(impl_->tickets,
                [&](const auto& t) { return t.second.expires && now >= *t.second.expires; });
  impl_->tickets.emplace(ticket, std::move(entry));
  return ticket;
}

std::size_t WindowServer::connection_count() const {
  std::lock_guard lock(impl_->conn_mu);
  return impl_->connections.size();
}

}  // namespace corvane::shell
