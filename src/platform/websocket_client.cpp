#include "platform/websocket_client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <thread>

#include "core/channel.h"

namespace corvane::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct WebSocketClient::Impl {
  asio::io_context ioc{1};
  // Keeps run() going between operations.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  UnboundedChannel<Result<WebSocketIncoming>> incoming = make_unbounded_channel<Result<WebSocketIncoming>>();
  std::size_t max_message = 0;
  // Without keep-alive pings: the watchdog's limit and the last frame of any kind seen. Both
  // live on the connection's thread, as does `finished` (the end has been handed over).
  std::optional<std::chrono::milliseconds> watchdog;
  std::chrono::steady_clock::time_point last_frame{};
  bool finished = false;
  std::thread thread;

  ~Impl() {
    asio::post(ioc, [this] {
      beast::error_code ignored;
      if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
      if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
      work.reset();
      ioc.stop();
    });
    if (thread.joinable()) thread.join();
  }

  // Runs `op` on the connection's thread and hands its result back.
  template <class T, class Op>
  Task<T> on_thread(Op op) {
    auto shot = make_oneshot<T>();
    asio::co_spawn(
        ioc,
        [](Op op, OneshotSender<T> tx) -> asio::awaitable<void> { tx.send(co_await op()); }(std::move(op),
                                                                                             std::move(shot.tx)),
        asio::detached);
    auto r = co_await shot.rx.recv();
    if (!r) co_return T(Error::plain("websocket connection ended"));
    co_return std::move(*r);
  }
};

namespace {

std::string error_text(const beast::error_code& ec) { return ec.message(); }

bool valid_header_name(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool valid_header_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

template <class Ws>
void configure(Ws& ws, const WebSocketOptions& o) {
  websocket::stream_base::timeout t;
  t.handshake_timeout = o.open_timeout;
  if (o.keep_alive_pings) {
    t.idle_timeout = o.idle_timeout;
    t.keep_alive_pings = true;
  } else {
    // The watchdog keeps the idle limit (Beast's timer would not restart on incoming frames).
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
  }
  ws.set_option(t);
  ws.read_message_max(o.max_message_bytes);
  ws.auto_fragment(false);
  auto headers = o.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "Corvane");
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

template <class Ws>
asio::awaitable<void> read_loop(Ws& ws, WebSocketClient::Impl& impl, UnboundedSender<Result<WebSocketIncoming>> tx) {
  ws.control_callback([&impl](websocket::frame_type, beast::string_view) {
    impl.last_frame = std::chrono::steady_clock::now();
  });
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (impl.finished) co_return;  // the watchdog ended it
    impl.last_frame = std::chrono::steady_clock::now();
    if (ec) impl.finished = true;
    if (ec == websocket::error::closed) {
      WebSocketIncoming m;
      m.kind = WebSocketIncoming::Kind::close;
      const auto& reason = ws.reason();
      if (reason.code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(reason.code);
      m.close_reason = std::string(reason.reason.data(), reason.reason.size());
      (void)tx.send(Result<WebSocketIncoming>(std::move(m)));
      co_return;
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
        ec == asio::ssl::error::stream_truncated) {
      WebSocketIncoming m;
      m.kind = WebSocketIncoming::Kind::end;
      (void)tx.send(Result<WebSocketIncoming>(std::move(m)));
      co_return;
    }
    if (ec) {
      (void)tx.send(Result<WebSocketIncoming>(Error::plain(error_text(ec))));
      co_return;
    }
    WebSocketIncoming m;
    m.kind = ws.got_text() ? WebSocketIncoming::Kind::text : WebSocketIncoming::Kind::binary;
    m.data = beast::buffers_to_string(buffer.data());
    if (!tx.send(Result<WebSocketIncoming>(std::move(m)))) co_return;
  }
}

// Ends the connection as idle once no frame has come for the limit.
asio::awaitable<void> watch_idle(WebSocketClient::Impl& impl, std::chrono::milliseconds limit,
                                 UnboundedSender<Result<WebSocketIncoming>> tx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (impl.finished) co_return;
    const auto due = impl.last_frame + limit;
    if (std::chrono::steady_clock::now() >= due) break;
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  impl.finished = true;
  WebSocketIncoming m;
  m.kind = WebSocketIncoming::Kind::idle;
  (void)tx.send(Result<WebSocketIncoming>(std::move(m)));
  beast::error_code ignored;
  if (impl.plain) beast::get_lowest_layer(*impl.plain).socket().close(ignored);
  if (impl.secure) beast::get_lowest_layer(*impl.secure).socket().close(ignored);
}

struct Target {
  bool secure = false;
  std::string host;
  std::string port;
  std::string path;  // with the query
};

Result<Target> read_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::plain(kWebSocketBadUrl);
  Target t;
  const std::string scheme(parsed->scheme());
  if (scheme == "wss") {
    t.secure = true;
  } else if (scheme != "ws") {
    return Error::plain(kWebSocketBadUrl);
  }
  // Credentials in the address would go out in the clear on every retry and into logs.
  if (!parsed->has_authority() || parsed->has_userinfo()) return Error::plain(kWebSocketBadUrl);
  t.host = std::string(parsed->encoded_host());
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return Error::plain(kWebSocketBadUrl);
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.secure ? "443" : "80");
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

using OpenResult = std::variant<std::monostate, WebSocketOpenError>;

WebSocketOpenError open_error(std::string text) { return WebSocketOpenError{std::move(text), {}, {}}; }

template <class Ws>
asio::awaitable<OpenResult> upgrade(Ws& ws, const Target& t) {
  websocket::response_type res;
  std::string host_field = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  host_field += ":" + t.port;
  auto [ec] = co_await ws.async_handshake(res, host_field, t.path, asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return std::monostate{};
  WebSocketOpenError e = open_error(error_text(ec));
  if (res.result_int() != 0) {
    e.http_status = static_cast<int>(res.result_int());
    e.text = "HTTP " + std::to_string(res.result_int()) + " in the upgrade answer";
    auto it = res.find("retry-after");
    if (it != res.end()) e.retry_after = std::string(it->value());
  }
  co_return e;
}

asio::awaitable<OpenResult> open_on_thread(WebSocketClient::Impl& impl, Target t, WebSocketOptions o) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return open_error("resolve failed: " + error_text(rec));

  if (!t.secure) {
    impl.plain = std::make_unique<PlainWs>(ex);
    auto& lowest = beast::get_lowest_layer(*impl.plain);
    lowest.expires_after(o.open_timeout);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return open_error("connect failed: " + error_text(cec));
    lowest.expires_never();
    configure(*impl.plain, o);
    co_return co_await upgrade(*impl.plain, t);
  }

  impl.tls.set_verify_mode(asio::ssl::verify_peer);
  beast::error_code vec;
  if (o.ca_file.empty()) {
    impl.tls.set_default_verify_paths(vec);
  } else {
    impl.tls.load_verify_file(o.ca_file, vec);
  }
  if (vec) co_return open_error("TLS set-up failed: " + error_text(vec));
  impl.secure = std::make_unique<TlsWs>(ex, impl.tls);
  auto& stream = impl.secure->next_layer();
  stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
  if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
    co_return open_error("TLS set-up failed: server name refused");
  auto& lowest = beast::get_lowest_layer(*impl.secure);
  lowest.expires_after(o.open_timeout);
  auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return open_error("connect failed: " + error_text(cec));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return open_error("TLS handshake failed: " + error_text(hec));
  lowest.expires_never();
  configure(*impl.secure, o);
  co_return co_await upgrade(*impl.secure, t);
}

}  // namespace

Status WebSocketClient::check_request(std::string_view url, const WebSocketOptions& options) {
  if (auto target = read_target(url); !target) return std::move(target).error();
  for (const auto& [name, value] : options.headers)
    if (!valid_header_name(name) || !valid_header_value(value)) return Error::plain(kWebSocketBadHeader);
  return {};
}

Task<WebSocketClient::Opened> WebSocketClient::open(std::string url, WebSocketOptions options) {
  if (Status ok = check_request(url, options); !ok) co_return open_error(ok.error().text());
  auto target = read_target(url);
  auto impl = std::make_shared<Impl>();
  impl->max_message = options.max_message_bytes;
  if (!options.keep_alive_pings) impl->watchdog = options.idle_timeout;
  impl->thread = std::thread([raw = impl.get()] { raw->ioc.run(); });

  auto shot = make_oneshot<OpenResult>();
  const auto limit = options.open_timeout;
  asio::co_spawn(
      impl->ioc,
      [](Impl& impl, Target t, WebSocketOptions o, OneshotSender<OpenResult> tx) -> asio::awaitable<void> {
        // The whole opening, resolving included, under one limit.
        asio::steady_timer timer(co_await asio::this_coro::executor, o.open_timeout);
        bool expired = false;
        timer.async_wait([&impl, &expired](beast::error_code ec) {
          if (ec) return;
          expired = true;
          beast::error_code ignored;
          if (impl.plain) beast::get_lowest_layer(*impl.plain).socket().close(ignored);
          if (impl.secure) beast::get_lowest_layer(*impl.secure).socket().close(ignored);
        });
        OpenResult r = co_await open_on_thread(impl, std::move(t), std::move(o));
        timer.cancel();
        if (expired && std::holds_alternative<std::monostate>(r) == false)
          r = open_error("opening timed out");
        tx.send(std::move(r));
      }(*impl, std::move(*target), std::move(options), std::move(shot.tx)),
      asio::detached);
  (void)limit;

  auto outcome = co_await shot.rx.recv();
  if (!outcome) co_return open_error(outcome.error().text());
  if (auto* e = std::get_if<WebSocketOpenError>(&*outcome)) co_return std::move(*e);

  asio::co_spawn(
      impl->ioc,
      [](Impl& impl, UnboundedSender<Result<WebSocketIncoming>> tx) -> asio::awaitable<void> {
        impl.last_frame = std::chrono::steady_clock::now();
        if (impl.watchdog) asio::co_spawn(impl.ioc, watch_idle(impl, *impl.watchdog, tx), asio::detached);
        if (impl.plain) co_await read_loop(*impl.plain, impl, std::move(tx));
        if (impl.secure) co_await read_loop(*impl.secure, impl, std::move(tx));
      }(*impl, impl->incoming.tx),
      asio::detached);
  co_return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

WebSocketClient::~WebSocketClient() = default;

Task<Result<WebSocketIncoming>> WebSocketClient::read() {
  auto next = co_await impl_->incoming.rx.recv();
  if (!next) {
    WebSocketIncoming m;
    m.kind = WebSocketIncoming::Kind::end;
    co_return m;
  }
  co_return std::move(*next);
}

Task<Status> WebSocketClient::write_text(std::string text) {
  if (text.size() > impl_->max_message) co_return Error::plain("message too large");
  Impl* impl = impl_.get();
  auto op = [impl, text = std::move(text)]() -> asio::awaitable<Status> {
    beast::error_code ec;
    if (impl->plain) {
      impl->plain->text(true);
      std::tie(ec, std::ignore) =
          co_await impl->plain->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    } else if (impl->secure) {
      impl->secure->text(true);
      std::tie(ec, std::ignore) =
          co_await impl->secure->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return Error::plain(error_text(ec));
    co_return Status{};
  };
  co_return co_await impl->on_thread<Status>(std::move(op));
}

Task<Status> WebSocketClient::close(std::uint16_t code) {
  Impl* impl = impl_.get();
  auto op = [impl, code]() -> asio::awaitable<Status> {
    beast::error_code ec;
    const websocket::close_reason reason(code);
    if (impl->plain) {
      std::tie(ec) = co_await impl->plain->async_close(reason, asio::as_tuple(asio::use_awaitable));
    } else if (impl->secure) {
      std::tie(ec) = co_await impl->secure->async_close(reason, asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return Error::plain(error_text(ec));
    co_return Status{};
  };
  co_return co_await impl->on_thread<Status>(std::move(op));
}

}  // namespace corvane::platform
