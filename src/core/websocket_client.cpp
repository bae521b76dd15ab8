/*
 * Opens a WebSocket over plain TCP or TLS and hands back its messages one at a time.
 * connect_websocket validates the request, resolves the host, builds one of two stream types and
 * moves it into a heap-allocated Impl, which the returned connection owns. From then on read()
 * races the stream's read against an idle watcher, and both work on the time stamp in Impl that
 * the control-frame callback also refreshes. Asio errors are collected in an error_code, so
 * cancellation has to be turned back into an exception by hand after the awaited network steps.
 */
#include "core/websocket_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <variant>

#include "core/select.h"
#include "core/timer.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string resource;
};

// Splits the address into what the resolver and the handshake need. A wss address with no port, an
// empty path and the query a=1 gives tls true, port "443" and resource "/?a=1".
Result<Target> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::plain(kWebSocketBadUrl);
  Target t;
  const auto scheme = parsed->scheme();
  if (scheme == "wss")
    t.tls = true;
  else if (scheme != "ws")
    return Error::plain(kWebSocketBadUrl);
  // User info is refused here, as nothing further on would carry it into the request.
  if (!parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo())
    return Error::plain(kWebSocketBadUrl);
  t.host = std::string(parsed->encoded_host_address());
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.resource = std::string(parsed->encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (parsed->has_query()) t.resource += "?" + std::string(parsed->encoded_query());
  return t;
}

// Accepts an HTTP token: visible ASCII without separators. An empty name fails.
bool valid_header_name(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Refusing control characters keeps a CR or LF in a value from starting another header line. Tab,
// bytes from 128 up and the empty value pass.
bool valid_header_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// Must run before the WebSocket handshake, which uses the handshake timeout and the decorator set
// here.
template <class Stream>
void configure(Stream& ws, const WebSocketOptions& options) {
  ws.read_message_max(options.max_message_bytes);
  // The idle limit is the read's own (Beast's idle timer does not restart on incoming frames
  // unless it may send pings, and this client sends nothing).
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // The stream keeps the decorator, so it captures its own copy of the headers and not a reference
  // to the options. Because set() replaces a field, the last of several equal names wins.
  auto headers = options.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

// Turns a read error into the kind of ending the caller sees. A peer that drops the connection
// without a close handshake counts as eof, and an unlisted error becomes failed with its text.
WebSocketMessage ended(const beast::error_code& ec) {
  if (ec == websocket::error::closed) return {WebSocketMessage::Kind::closed, {}};
  if (ec == beast::error::timeout) return {WebSocketMessage::Kind::idle, {}};
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset)
    return {WebSocketMessage::Kind::eof, {}};
  return {WebSocketMessage::Kind::failed, ec.message()};
}

}  // namespace

struct WebSocketConnection::Impl {
  std::shared_ptr<asio::ssl::context> tls_context;  // outlives the stream that uses it
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  std::chrono::milliseconds idle{0};
  TimePoint last_frame{};  // the last frame of any kind, control frames included
  bool done = false;

  // Waits until no frame has come for `idle`, then ends the connection under the read.
  Task<void> watch_idle() {
    // The deadline is worked out afresh after each sleep, since a control frame may have moved it.
    // With idle at 90 s and a ping at 60 s, the wake-up at 90 s finds the deadline at 150 s and
    // sleeps again.
    for (;;) {
      const TimePoint due = last_frame + idle;
      if (SteadyClock::now() >= due) break;
      co_await sleep_until(due);
    }
    std::visit([](auto& ws) { beast::close_socket(beast::get_lowest_layer(*ws)); }, stream);
  }
};

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to destroy it.
WebSocketConnection::~WebSocketConnection() = default;
WebSocketConnection::WebSocketConnection(WebSocketConnection&&) noexcept = default;
WebSocketConnection& WebSocketConnection::operator=(WebSocketConnection&&) noexcept = default;

Task<WebSocketMessage> WebSocketConnection::read() {
  // A moved-from connection has no Impl and gets the same answer as one that has ended.
  if (!impl_ || impl_->done) co_return WebSocketMessage{WebSocketMessage::Kind::failed, "connection ended"};
  beast::flat_buffer buffer;
  beast::error_code ec;
  bool text = false;
  // Restarts the idle clock, so time the caller spent between two reads does not count.
  impl_->last_frame = SteadyClock::now();
  // Kept in a named local because a lambda coroutine reaches its captures through the closure
  // object, which must outlive the coroutine.
  auto read = [&]() -> Task<void> {
    co_await std::visit(
        [&](auto& ws) -> Task<void> {
          co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
          text = ws->got_text();
        },
        impl_->stream);
  };
  auto first = co_await select_biased(read(), impl_->watch_idle());
  // Index 1 is the watcher: the socket is already closed, so whatever the read left in ec is
  // ignored.
  if (first.index() == 1) {
    impl_->done = true;
    co_return WebSocketMessage{WebSocketMessage::Kind::idle, {}};
  }
  if (ec) {
    impl_->done = true;
    // redirect_error stored the cancellation in ec; throwing keeps it from being reported as a
    // failed connection.
    if (ec == asio::error::operation_aborted) detail::throw_aborted();
    co_return ended(ec);
  }
  co_return WebSocketMessage{text ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary,
                             beast::buffers_to_string(buffer.data())};
}

Status check_websocket_request(const std::string& url, const WebSocketOptions& options) {
  auto target = parse_target(url);
  if (!target) return std::move(target).error();
  for (const auto& [name, value] : options.headers)
    if (!valid_header_name(name) || !valid_header_value(value)) return Error::plain(kWebSocketBadHeader);
  return {};
}

Task<Result<WebSocketConnection>> connect_websocket(std::string url, WebSocketOptions options) {
  if (Status ok = check_websocket_request(url, options); !ok) co_return std::move(ok).error();
  // The check above parsed the same url successfully, so this Result holds a value.
  auto target = *parse_target(url);
  auto ex = co_await asio::this_coro::executor;
  beast::error_code ec;
  // Reads ec by reference, so it must be called before another step overwrites the code.
  auto fail = [&](std::string_view step) {
    return Error::plain(fmt::format("WebSocket {} failed: {}", step, ec.message()));
  };

  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(target.host, target.port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) detail::throw_aborted();
  if (ec) co_return fail("resolve");

  auto impl = std::make_unique<WebSocketConnection::Impl>();
  impl->idle = options.idle;
  // The port is left out when it is the scheme's default: wss on 443 gives the bare host, while
  // wss on 8443 or ws on 443 appends the port.
  const std::string host_header =
      target.host + ((target.tls && target.port == "443") || (!target.tls && target.port == "80") ? "" : ":" + target.port);
  if (!target.tls) {
    auto ws = std::make_unique<PlainStream>(ex);
    co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) detail::throw_aborted();
    if (ec) co_return fail("connect");
    configure(*ws, options);
    co_await ws->async_handshake(host_header, target.resource, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) detail::throw_aborted();
    if (ec) co_return fail("handshake");
    // The raw pointer stays valid when the connection is moved, since that moves the unique_ptr
    // and not the Impl, and Impl owns the stream holding this callback.
    ws->control_callback([raw = impl.get()](websocket::frame_type, beast::string_view) { raw->last_frame = SteadyClock::now(); });
    impl->stream = std::move(ws);
  } else {
    impl->tls_context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    impl->tls_context->set_default_verify_paths();
    // Set before the stream is built, because an SSL object takes over its context's settings when
    // it is created.
    impl->tls_context->set_verify_mode(asio::ssl::verify_peer);
    auto ws = std::make_unique<TlsStream>(ex, *impl->tls_context);
    auto& tls = ws->next_layer();
    // The server name has to be in place before the TLS handshake, whose first message carries it.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) co_return Error::plain("TLS host name refused");
    // verify_peer alone checks the certificate chain; this callback also ties the certificate to
    // the requested host.
    tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
    co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) detail::throw_aborted();
    if (ec) co_return fail("connect");
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) detail::throw_aborted();
    if (ec) co_return fail("TLS");
    configure(*ws, options);
    co_await ws->async_handshake(host_header, target.resource, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) detail::throw_aborted();
    if (ec) co_return fail("handshake");
    ws->control_callback([raw = impl.get()](websocket::frame_type, beast::string_view) { raw->last_frame = SteadyClock::now(); });
    impl->stream = std::move(ws);
  }
  co_return WebSocketConnection(std::move(impl));
}

}  // namespace corvane
