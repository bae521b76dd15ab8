#include "platform/websocket_client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <deque>
#include <mutex>

#include "core/channel.h"

namespace corvane::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The connection's strand by its own type, not behind any_io_executor: every step of a
// WebSocket read (each layer's operation, its work guard, its handler's dispatch) copies the
// socket's executor, and a type-erased strand is copied through its shared heap object and
// dispatched through an indirect call each time.
using ConnExecutor = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, ConnExecutor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, ConnExecutor>;

// Bare sockets below the WebSocket layer: the opening has one time limit of its own (the timer
// in open()), and the WebSocket layer keeps its own handshake and idle timers, so a timed stream
// would only add a second copy of every read and write operation to compile.
using PlainWs = websocket::stream<Socket>;
using TlsWs = websocket::stream<beast::ssl_stream<Socket>>;

struct WebSocketClient::Impl {
  explicit Impl(ConnExecutor s) : strand(std::move(s)) {}

  // Every operation on the connection runs here.
  ConnExecutor strand;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  std::size_t max_message = 0;

  // What has been read ahead for the reader: from any thread, under `mu`, which is never held
  // while a task is woken.
  std::mutex mu;
  std::deque<Result<WebSocketIncoming>> ready;
  bool ended = false;  // the last message is queued; reads after it see the end
  detail::WaiterPtr reader;

  // The rest lives on the strand. `finished`: the end has been handed over; `dropped`: the owner
  // let go (or gave up on the opening), so nothing may start again. Without keep-alive pings:
  // the watchdog's limit and the last frame of any kind seen.
  beast::flat_buffer buffer;
  std::optional<std::chrono::milliseconds> watchdog;
  Clock::time_point last_frame{};
  bool finished = false;
  bool dropped = false;
  bool open_expired = false;
  std::optional<Timer> open_timer;
  std::optional<Timer> idle_timer;

  void close_sockets() {
    beast::error_code ignored;
    if (plain) beast::get_lowest_layer(*plain).close(ignored);
    if (secure) beast::get_lowest_layer(*secure).close(ignored);
  }

  // Queues `m` for the reader and wakes it. `last` ends the stream. `here`: from the read's
  // completion, where the reader may run at once on this thread (it then sees the message
  // before this returns, and may let go of the client meanwhile: the caller keeps the Impl).
  void hand_over(Result<WebSocketIncoming> m, bool last, bool here) {
    detail::WaiterPtr woken;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ready.push_back(std::move(m));
      ended = last;
      woken = std::move(reader);
    }
    if (!woken) return;
    if (here) {
      woken->complete_here();
    } else {
      woken->complete();
    }
  }

  // The pending read was destroyed without running: the io_context is shutting down. A reader
  // still parked is let go (outside the lock: its frames may go with it, the client included).
  void abandon() {
    detail::WaiterPtr woken;
    {
      std::lock_guard lock(mu);
      ended = true;
      woken = std::move(reader);
    }
    if (woken) woken->complete(asio::error::operation_aborted);
  }

  // From any thread: ends whatever still runs on the connection; the handlers that hold it
  // then finish and the last of them frees it.
  static void drop(std::shared_ptr<Impl> self) {
    Impl* raw = self.get();
    asio::post(raw->strand, [self = std::move(self)] {
      self->dropped = true;
      self->close_sockets();
      if (self->open_timer) self->open_timer->cancel();
      if (self->idle_timer) self->idle_timer->cancel();
    });
  }

  // Runs `op` on the connection's strand and hands its result back.
  template <class T, class Op>
  static Task<T> on_strand(std::shared_ptr<Impl> self, Op op) {
    auto shot = make_oneshot<T>();
    asio::co_spawn(
        self->strand,
        [](std::shared_ptr<Impl>, Op op, OneshotSender<T> tx) -> asio::awaitable<void> {
          tx.send(co_await op());
        }(self, std::move(op), std::move(shot.tx)),
        asio::detached);
    auto r = co_await shot.rx.recv();
    if (!r) co_return T(Error::plain("websocket connection ended"));
    co_return std::move(*r);
  }
};

namespace {

using Impl = WebSocketClient::Impl;

// A strand of its own on the caller's io_context, beside the caller's strand, not inside it:
// tasks run on strands (of strands, for a task spawned by a task or a branch of a select), and a
// connection serialised behind its opener would wait on it for every frame. None when the caller
// does not run on an io_context.
std::optional<ConnExecutor> connection_strand(Executor ex) {
  for (;;) {
    if (auto* s = ex.target<asio::strand<Executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* s = ex.target<ConnExecutor>()) {
      return asio::make_strand(s->get_inner_executor());
    } else if (auto* io = ex.target<asio::io_context::executor_type>()) {
      return asio::make_strand(*io);
    } else if (auto* tracked = ex.target<asio::io_context::basic_executor_type<std::allocator<void>, 4>>()) {
      // Holding work is the caller's business; the connection keeps its loop busy by itself.
      return asio::make_strand(asio::require(*tracked, asio::execution::outstanding_work.untracked));
    } else {
      return std::nullopt;
    }
  }
}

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

// The message that ends the stream for a failed read.
Result<WebSocketIncoming> ending(const beast::error_code& ec, const websocket::close_reason& reason) {
  WebSocketIncoming m;
  if (ec == websocket::error::closed) {
    m.kind = WebSocketIncoming::Kind::close;
    if (reason.code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(reason.code);
    m.close_reason = std::string(reason.reason.data(), reason.reason.size());
    return m;
  }
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
    m.kind = WebSocketIncoming::Kind::end;
    return m;
  }
  return Error::plain(error_text(ec));
}

// One read of the connection's read-ahead, on the strand. Each completed read hands its message
// over to the reader and starts the next; nothing sits between the socket and the reader but
// the queue, so a frame reaches a waiting reader on the thread that read it.
template <class Ws>
class ReadStep {
 public:
  ReadStep(std::shared_ptr<Impl> impl, Ws& ws) : impl_(std::move(impl)), ws_(&ws) {}
  ReadStep(ReadStep&&) noexcept = default;
  ReadStep& operator=(ReadStep&&) = delete;
  ~ReadStep() {
    // Destroyed without having run (a run moves impl_ out): the io_context is shutting down.
    if (impl_) impl_->abandon();
  }

  static void start(std::shared_ptr<Impl> impl, Ws& ws) { ws.async_read(impl->buffer, ReadStep(std::move(impl), ws)); }

  void operator()(beast::error_code ec, std::size_t) {
    std::shared_ptr<Impl> impl = std::move(impl_);
    Ws& ws = *ws_;
    if (impl->finished) return;  // the watchdog ended it
    impl->last_frame = Clock::now();
    if (ec) {
      impl->finished = true;
      impl->hand_over(ending(ec, ws.reason()), true, false);
      return;
    }
    WebSocketIncoming m;
    m.kind = ws.got_text() ? WebSocketIncoming::Kind::text : WebSocketIncoming::Kind::binary;
    m.data = beast::buffers_to_string(impl->buffer.data());
    impl->buffer.consume(impl->buffer.size());
    impl->hand_over(std::move(m), false, true);
    // The reader may have run meanwhile and let go of the client: its drop closes the socket,
    // which ends the next read.
    if (impl->dropped) return;
    start(std::move(impl), ws);
  }

 private:
  std::shared_ptr<Impl> impl_;
  Ws* ws_;
};

template <class Ws>
void start_reading(std::shared_ptr<Impl> impl, Ws& ws) {
  ws.control_callback([raw = impl.get()](websocket::frame_type, beast::string_view) { raw->last_frame = Clock::now(); });
  ReadStep<Ws>::start(std::move(impl), ws);
}

// Ends the connection as idle once no frame has come for the limit.
void watch_idle(std::shared_ptr<Impl> impl) {
  Timer& timer = *impl->idle_timer;
  timer.expires_at(impl->last_frame + *impl->watchdog);
  timer.async_wait([impl = std::move(impl)](beast::error_code ec) mutable {
    if (ec || impl->finished || impl->dropped) return;
    if (Clock::now() < impl->last_frame + *impl->watchdog) return watch_idle(std::move(impl));
    impl->finished = true;
    WebSocketIncoming m;
    m.kind = WebSocketIncoming::Kind::idle;
    impl->hand_over(std::move(m), true, false);
    impl->close_sockets();
  });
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

asio::awaitable<OpenResult> open_on_strand(Impl& impl, Target t, WebSocketOptions o) {
  const ConnExecutor ex = impl.strand;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return open_error("resolve failed: " + error_text(rec));
  // The limit (or the owner) may have given up while the name was being resolved.
  if (impl.dropped) co_return open_error("opening abandoned");

  if (!t.secure) {
    impl.plain = std::make_unique<PlainWs>(ex);
    auto [cec, ep] =
        co_await asio::async_connect(impl.plain->next_layer(), endpoints, asio::as_tuple(asio::use_awaitable));
    (void)ep;
    if (cec) co_return open_error("connect failed: " + error_text(cec));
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
  auto [cec, ep] = co_await asio::async_connect(beast::get_lowest_layer(*impl.secure), endpoints,
                                                asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return open_error("connect failed: " + error_text(cec));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return open_error("TLS handshake failed: " + error_text(hec));
  configure(*impl.secure, o);
  co_return co_await upgrade(*impl.secure, t);
}

// The whole opening, resolving included, under one limit; on the strand.
asio::awaitable<void> open_connection(std::shared_ptr<Impl> impl, Target t, WebSocketOptions o,
                                      OneshotSender<OpenResult> tx) {
  impl->open_timer.emplace(impl->strand, o.open_timeout);
  impl->open_timer->async_wait([impl](beast::error_code ec) {
    // No timer: the opening ended first (an expiry queued just before that comes too late).
    if (ec || impl->dropped || !impl->open_timer) return;
    impl->open_expired = true;
    impl->dropped = true;
    impl->close_sockets();
  });
  OpenResult r = co_await open_on_strand(*impl, std::move(t), std::move(o));
  impl->open_timer.reset();
  if (impl->open_expired) r = open_error("opening timed out");
  tx.send(std::move(r));
}

}  // namespace

Status WebSocketClient::check_request(std::string_view url, const WebSocketOptions& options) {
  if (auto target = read_target(url); !target) return std::move(target).error();
  for (const auto& [name, value] : options.headers)
    if (!valid_header_name(name) || !valid_header_value(value)) return Error::plain(kWebSocketBadHeader, kWebSocketBadHeaderReason);
  return {};
}

Task<WebSocketClient::Opened> WebSocketClient::open(std::string url, WebSocketOptions options) {
  if (Status ok = check_request(url, options); !ok) co_return open_error(ok.error().text());
  auto target = read_target(url);
  auto strand = connection_strand(co_await asio::this_coro::executor);
  if (!strand) co_return open_error("no io_context to run the connection on");
  auto impl = std::make_shared<Impl>(std::move(*strand));
  impl->max_message = options.max_message_bytes;
  if (!options.keep_alive_pings) impl->watchdog = options.idle_timeout;

  // A caller that stops waiting (cancelled, or its select took another branch) drops the
  // half-open connection with it.
  struct Abandon {
    std::shared_ptr<Impl> impl;
    ~Abandon() {
      if (impl) Impl::drop(std::move(impl));
    }
  } abandon{impl};

  auto shot = make_oneshot<OpenResult>();
  asio::co_spawn(impl->strand, open_connection(impl, std::move(*target), std::move(options), std::move(shot.tx)),
                 asio::detached);
  auto outcome = co_await shot.rx.recv();
  if (!outcome) co_return open_error(outcome.error().text());
  if (auto* e = std::get_if<WebSocketOpenError>(&*outcome)) co_return std::move(*e);

  asio::post(impl->strand, [impl] {
    if (impl->dropped) return;
    impl->last_frame = Clock::now();
    if (impl->watchdog) {
      impl->idle_timer.emplace(impl->strand);
      watch_idle(impl);
    }
    if (impl->plain) start_reading(impl, *impl->plain);
    if (impl->secure) start_reading(impl, *impl->secure);
  });
  abandon.impl.reset();
  co_return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

WebSocketClient::~WebSocketClient() {
  if (impl_) Impl::drop(std::move(impl_));
}

Task<Result<WebSocketIncoming>> WebSocketClient::read() {
  const std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    co_await detail::check_cancelled();
    detail::WaiterPtr w;
    {
      std::lock_guard lock(impl->mu);
      if (!impl->ready.empty()) {
        Result<WebSocketIncoming> next = std::move(impl->ready.front());
        impl->ready.pop_front();
        co_return next;
      }
      if (impl->ended) {
        WebSocketIncoming m;
        m.kind = WebSocketIncoming::Kind::end;
        co_return m;
      }
      // Only a reader that parks needs one: after its wake-up it finds the frame queued.
      w = std::make_shared<detail::Waiter>();
      impl->reader = w;
    }
    // A cancelled read takes nothing: a message that arrives meanwhile stays queued.
    w->on_cancel([impl, wp = w.get()] {
      detail::WaiterPtr mine;
      {
        std::lock_guard lock(impl->mu);
        if (impl->reader.get() == wp) mine = std::move(impl->reader);
      }
      if (mine) mine->complete(asio::error::operation_aborted);
    });
    co_await w->wait();
  }
}

Task<Status> WebSocketClient::write_text(std::string text) {
  if (text.size() > impl_->max_message) co_return Error::plain("message too large");
  // The operation owns the connection: its caller may give up on it and let go of the client
  // while it is still pending on the strand.
  auto op = [impl = impl_, text = std::move(text)]() -> asio::awaitable<Status> {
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
  co_return co_await Impl::on_strand<Status>(impl_, std::move(op));
}

Task<Status> WebSocketClient::close(std::uint16_t code) {
  // Owned for the same reason as a write's: a bounded close is given up on while still pending.
  auto op = [impl = impl_, code]() -> asio::awaitable<Status> {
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
  co_return co_await Impl::on_strand<Status>(impl_, std::move(op));
}

}  // namespace corvane::platform
