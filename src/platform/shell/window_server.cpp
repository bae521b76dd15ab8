#include "platform/shell/window_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/container/small_vector.hpp>
#include <algorithm>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/folders.h"
#include "platform/shell/assets.h"
#include "platform/small_file.h"
#include "platform/shell/ipc_frame.h"

namespace corvane::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kCookieName = "corvane_token";
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kHttpBodyLimit = 64 * 1024;
constexpr auto kHttpIdleTimeout = std::chrono::seconds(60);

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool token_equals(std::string_view given, std::string_view expected) {
  // The length of the token is public; only its content must not leak through timing.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string dump_json(const json& value) { return json_frame_text(value); }

// Value of one query parameter (no percent-decoding: our tokens and tickets are hex).
std::optional<std::string_view> query_param(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key)
      return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view item = header.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

bool accepts_gzip(std::string_view header) { return header.find("gzip") != std::string_view::npos; }

std::optional<std::string> gunzip(const unsigned char* data, std::size_t size, std::size_t raw) {
  std::string out(raw, '\0');
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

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

std::string content_security_policy(std::uint16_t port) {
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ws://127.0.0.1:{}; "
      "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
      "form-action 'none'",
      port);
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// One /ipc WebSocket connection. Reads run in a coroutine on the network thread; writes are a
// pump on the same thread fed by a mutex-protected queue, so any thread may enqueue.

// Events that are already queued when the writer takes the next frame go out together, as one
// message holding a JSON array of their frames in order: one WebSocket write, and one message
// for the page to read, per batch instead of per event. Answers always go alone, in their place
// among the events, so a reader of answers sees the same frames as before.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
constexpr std::size_t kMaxBatchFrames = 512;
// A page may send a long frame in parts, each a text message of its own, so that neither side
// holds its thread for the whole text: "+<tag>:" then a slice for every part but the last,
// "=<tag>:" then the last slice; the slices joined are the frame. <tag> is the page's own
// (digits). Parts of several frames may interleave with each other and with whole frames.
constexpr std::size_t kMaxOpenParts = 4;
constexpr std::size_t kMaxPartTag = 16;

class IpcConnection : public std::enable_shared_from_this<IpcConnection> {
 public:
  IpcConnection(std::weak_ptr<WindowServer::Impl> server, websocket::stream<beast::tcp_stream> ws,
                std::uint64_t id, std::string label, std::size_t max_queue_bytes,
                std::size_t max_queue_frames, std::chrono::milliseconds event_gap)
      : server_(std::move(server)),
        ws_(std::move(ws)),
        id_(id),
        label_(std::move(label)),
        max_queue_bytes_(max_queue_bytes),
        max_queue_frames_(max_queue_frames),
        event_gap_(event_gap),
        gap_timer_(ws_.get_executor()) {}

  std::uint64_t id() const { return id_; }
  const std::string& label() const { return label_; }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  // `event`: the frame is a pushed event, which may share a message with its neighbours.
  void enqueue(std::shared_ptr<const std::string> frame, bool event = false) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      // The frames being written still count: they are not out of the process yet.
      if (queue_.size() + writing_frames_ >= max_queue_frames_ ||
          queued_bytes_ + writing_bytes_ + frame->size() > max_queue_bytes_) {
        // A page that stops reading must not make the native side wait or grow without bound.
        spdlog::warn("window connection {} fell behind ({} frames queued); closing it", id_,
                     queue_.size() + writing_frames_);
        close_queue();
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
        return;
      }
      queued_bytes_ += frame->size();
      queue_.push_back({std::move(frame), event});
      if (!event) ++answers_queued_;
      if (!writing_) {
        writing_ = true;
        start = true;
      } else if (waiting_gap_ && (!event || full_batch_waiting())) {
        // The writer waits out an event gap: an answer ends the wait, as does a full batch
        // (nothing more would join it).
        waiting_gap_ = false;
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->gap_timer_.cancel(); });
      }
    }
    // On the network thread (an answer given inside the handler) the write starts at once; a
    // post would cost a turn of the event loop before it.
    if (start)
      asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->write_front(); });
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      close_queue();
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void mark_closed() {
    std::lock_guard lock(mu_);
    close_queue();
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> text;
    bool event = false;
  };

  // Under mu_: the connection takes nothing more, and what waits to be written is dropped.
  void close_queue() {
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    answers_queued_ = 0;
  }

  // Under mu_: enough is queued to fill a batch, so waiting would only hold it back.
  bool full_batch_waiting() const {
    return queue_.size() >= kMaxBatchFrames || queued_bytes_ >= kMaxBatchBytes;
  }

  // Runs on the network thread only, as does on_written: `sending_` and `batch_` are the
  // writer's own and need no lock.
  void write_front() {
    std::size_t bytes = 0;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || closed_) {
        writing_ = false;
        return;
      }
      // While events stream, an event message leaves at most once per gap (the options'
      // event_gap): the first event after a quiet spell goes at once, the ones right behind it
      // wait a few milliseconds and go together. A page pays per message (the browser wakes its
      // thread and makes an event object for each), so a fast stream of small deltas arrives as
      // a few arrays per frame instead of hundreds of messages. An answer waiting behind the
      // events ends the wait (they go now, in their place before it), as does a full batch.
      if (queue_.front().event && answers_queued_ == 0 && !full_batch_waiting()) {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_event_write_) {
          waiting_gap_ = true;
          gap_timer_.expires_at(next_event_write_);
          gap_timer_.async_wait([self = shared_from_this()](beast::error_code) {
            {
              std::lock_guard lock(self->mu_);
              self->waiting_gap_ = false;
            }
            self->write_front();
          });
          return;
        }
      }
      // The front frame always goes; events right behind an event join it up to the caps.
      std::size_t n = 1;
      bytes = queue_.front().text->size();
      if (queue_.front().event) {
        next_event_write_ = std::chrono::steady_clock::now() + event_gap_;
        std::size_t array_bytes = bytes + 2;
        while (n < queue_.size() && n < kMaxBatchFrames && queue_[n].event &&
               array_bytes + 1 + queue_[n].text->size() <= kMaxBatchBytes) {
          array_bytes += 1 + queue_[n].text->size();
          bytes += queue_[n].text->size();
          ++n;
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (!queue_[i].event) --answers_queued_;
        sending_.push_back(std::move(queue_[i].text));
      }
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      queued_bytes_ -= bytes;
      writing_frames_ = n;
      writing_bytes_ = bytes;
    }
    // The array is written outside the lock, so emitters never wait for the copy.
    asio::const_buffer out;
    if (sending_.size() == 1) {
      out = asio::buffer(*sending_.front());
    } else {
      batch_.clear();
      batch_.reserve(bytes + sending_.size() + 1);
      batch_ += '[';
      for (const auto& f : sending_) {
        if (batch_.size() > 1) batch_ += ',';
        batch_ += *f;
      }
      batch_ += ']';
      out = asio::buffer(batch_);
    }
    ws_.text(true);
    ws_.async_write(out, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_written(ec);
    });
  }

  void on_written(beast::error_code ec) {
    sending_.clear();
    {
      std::lock_guard lock(mu_);
      writing_frames_ = 0;
      writing_bytes_ = 0;
      if (ec) {
        close_queue();
        writing_ = false;
        return;
      }
    }
    write_front();
  }

  void close_now() {
    gap_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  std::weak_ptr<WindowServer::Impl> server_;
  websocket::stream<beast::tcp_stream> ws_;
  std::uint64_t id_;
  std::string label_;
  std::size_t max_queue_bytes_;
  std::size_t max_queue_frames_;
  std::chrono::milliseconds event_gap_;

  std::vector<std::shared_ptr<const std::string>> sending_;  // the message being written
  std::string batch_;                                        // its text, when it is an array

  asio::steady_timer gap_timer_;                          // the writer's, on the network thread
  std::chrono::steady_clock::time_point next_event_write_{};  // likewise

  mutable std::mutex mu_;
  std::deque<Outgoing> queue_;  // not yet taken by the writer
  std::size_t queued_bytes_ = 0;
  std::size_t answers_queued_ = 0;  // frames in queue_ that are not events
  bool waiting_gap_ = false;        // the writer waits on gap_timer_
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

  asio::awaitable<void> serve(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kHttpBodyLimit);
      stream.expires_after(kHttpIdleTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNothrow);
      if (ec) co_return;  // closed, timed out, or a malformed/oversized request
      http::request<http::string_body> req = parser.release();
      std::string_view target(req.target().data(), req.target().size());
      std::string_view path = path_of(target);
      bool keep_alive = req.keep_alive();

      if (websocket::is_upgrade(req)) {
        if (auto refusal = check_access(req, false)) {
          auto res = text_response(refusal->first, refusal->second, req.version(), false);
          co_await http::async_write(stream, res, kNothrow);
          co_return;
        }
        if (path != "/ipc") {
          auto res = text_response(http::status::not_found, "not found", req.version(), false);
          co_await http::async_write(stream, res, kNothrow);
          co_return;
        }
        if (!ready) {
          auto res = text_response(http::status::service_unavailable, "starting", req.version(),
                                   false);
          co_await http::async_write(stream, res, kNothrow);
          co_return;
        }
        // Only a page key binds a label; a connection without one belongs to no window.
        std::string label;
        if (auto w = query_param(target, "w")) {
          std::lock_guard lock(conn_mu);
          auto it = page_keys.find(std::string(*w));
          if (it == page_keys.end()) {
            auto res = text_response(http::status::forbidden, "unknown window", req.version(),
                                     false);
            co_await http::async_write(stream, res, kNothrow);
            co_return;
          }
          label = it->second;
        }
        stream.expires_never();
        co_await run_ipc(websocket::stream<beast::tcp_stream>(std::move(stream)), std::move(req),
                         std::move(label));
        co_return;
      }

      if (auto refusal = check_access(req, true)) {
        auto res = text_response(refusal->first, refusal->second, req.version(), keep_alive);
        co_await http::async_write(stream, res, kNothrow);
        if (!keep_alive) co_return;
        continue;
      }

      bool ok_write = true;
      if (req.method() != http::verb::get && req.method() != http::verb::head) {
        auto res = text_response(http::status::method_not_allowed, "method not allowed",
                                 req.version(), keep_alive);
        res.set(http::field::allow, "GET, HEAD");
        auto [wec, wn] = co_await http::async_write(stream, res, kNothrow);
        ok_write = !wec;
      } else if (auto t = query_param(target, "token")) {
        // First load: trade the token in the URL for a cookie, and the window ticket for a page
        // key, then drop both from the address.
        auto w = query_param(target, "w");
        if (!token_equals(*t, token)) {
          auto res = text_response(http::status::unauthorized, "unauthorized", req.version(),
                                   keep_alive);
          auto [wec, wn] = co_await http::async_write(stream, res, kNothrow);
          ok_write = !wec;
        } else if (auto key = w ? page_key_for(*w) : std::nullopt; w && !key) {
          ok_write = co_await write_ticket_refusal(stream, req.version(), keep_alive);
        } else {
          auto res = page_redirect(key, req.version(), keep_alive);
          res.set(http::field::set_cookie, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                       kCookieName, token));
          auto [wec, wn] = co_await http::async_write(stream, res, kNothrow);
          ok_write = !wec;
        }
      } else if (auto w = query_param(target, "w"); w && !is_page_key(*w)) {
        // A window opened on a ticket alone (the cookie is already set): the same trade.
        if (auto key = page_key_for(*w)) {
          auto res = page_redirect(key, req.version(), keep_alive);
          auto [wec, wn] = co_await http::async_write(stream, res, kNothrow);
          ok_write = !wec;
        } else {
          ok_write = co_await write_ticket_refusal(stream, req.version(), keep_alive);
        }
      } else {
        ok_write = co_await serve_asset(stream, req, path, keep_alive);
      }
      if (!ok_write || !keep_alive) {
        beast::error_code sec;
        stream.socket().shutdown(tcp::socket::shutdown_send, sec);
        co_return;
      }
    }
  }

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
                                             bool keep_alive) {
    auto res = text_response(http::status::forbidden,
                             "window ticket unknown, expired or already used", version,
                             keep_alive);
    auto [ec, n] = co_await http::async_write(stream, res, kNothrow);
    co_return !ec;
  }

  asio::awaitable<bool> serve_asset(beast::tcp_stream& stream,
                                    const http::request<http::string_body>& req,
                                    std::string_view path, bool keep_alive) {
    const EmbeddedAsset* asset = find_asset(path);
    if (!asset) {
      auto res = text_response(http::status::not_found, "not found", req.version(), keep_alive);
      auto [ec, n] = co_await http::async_write(stream, res, kNothrow);
      co_return !ec;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    common_headers(res);
    std::string_view type = content_type_for(asset->path);
    res.set(http::field::content_type, type);
    if (type.starts_with("text/html")) {
      res.set("Content-Security-Policy", csp);
      res.set(http::field::cache_control, "no-store");
    } else if (std::string_view(asset->path).starts_with("/assets/")) {
      res.set(http::field::cache_control, "public, max-age=31536000, immutable");
    } else {
      res.set(http::field::cache_control, "no-cache");
    }
    res.set(http::field::vary, "Accept-Encoding");
    auto ae = req[http::field::accept_encoding];
    if (accepts_gzip(std::string_view(ae.data(), ae.size()))) {
      res.set(http::field::content_encoding, "gzip");
      res.body().assign(reinterpret_cast<const char*>(asset->gzip), asset->gzip_size);
    } else {
      auto raw = gunzip(asset->gzip, asset->gzip_size, asset->raw_size);
      if (!raw) {
        auto err = text_response(http::status::internal_server_error, "asset unreadable",
                                 req.version(), keep_alive);
        auto [ec, n] = co_await http::async_write(stream, err, kNothrow);
        co_return !ec;
      }
      res.body() = std::move(*raw);
    }
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> head{res.result(), res.version()};
      for (const auto& f : res) head.set(f.name_string(), f.value());
      head.keep_alive(keep_alive);
      auto [ec, n] = co_await http::async_write(stream, head, kNothrow);
      co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(stream, res, kNothrow);
    co_return !ec;
  }

  asio::awaitable<void> run_ipc(websocket::stream<beast::tcp_stream> ws,
                                http::request<http::string_body> req, std::string label) {
    auto id = next_connection++;
    auto conn = std::make_shared<IpcConnection>(weak_from_this(), std::move(ws), id, label,
                                                options.max_queue_bytes, options.max_queue_frames,
                                                options.event_gap);
    auto& sock = conn->ws();
    sock.read_message_max(options.max_frame_bytes);
    // Each message goes out as one WebSocket frame: Beast would otherwise cut every message
    // above 4 KiB (a batch of events, a large answer) into frames of 4 KiB, one write each.
    sock.auto_fragment(false);
    // A time-out for the handshakes, none while open: the page runs on this machine, so a page
    // that goes away closes its socket, and Beast would re-arm an idle timer on every read.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    sock.set_option(timeouts);
    sock.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "corvane"); }));
    auto [aec] = co_await sock.async_accept(req, kNothrow);
    if (aec) co_return;
    {
      std::lock_guard lock(conn_mu);
      if (stopped) co_return;
      connections[id] = conn;
    }
    spdlog::debug("window connection {} opened for window \"{}\"", id, label);

    beast::flat_buffer buffer;
    FrameParts parts;
    for (;;) {
      auto [ec, n] = co_await conn->ws().async_read(buffer, kNothrow);
      if (ec) {
        if (ec == websocket::error::message_too_big)
          spdlog::warn("window connection {} sent an oversized frame; closed", id);
        break;
      }
      if (!conn->ws().got_text()) {
        buffer.consume(buffer.size());
        answer_error(conn, json(nullptr), "invalid IPC request: binary frames are not accepted");
        continue;
      }
      std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (!text.empty() && (text.front() == '+' || text.front() == '=')) {
        if (!take_part(conn, parts, text)) break;
      } else {
        handle_frame(conn, text);
      }
      buffer.consume(buffer.size());
      if (conn->closed()) break;
    }
    conn->mark_closed();
    {
      std::lock_guard lock(conn_mu);
      connections.erase(id);
    }
    spdlog::debug("window connection {} closed", id);
  }

  void answer_error(const std::shared_ptr<IpcConnection>& conn, const json& id,
                    std::string_view text) {
    json frame = json::object();
    frame["id"] = id;
    frame["ok"] = false;
    frame["error"] = text;
    conn->enqueue(std::make_shared<const std::string>(dump_json(frame)));
  }

  // The frames a connection is sending in parts, by the page's tag.
  struct FrameParts {
    std::vector<std::pair<std::string, std::string>> open;
    std::size_t bytes = 0;
  };

  // Takes one part; a last part completes its frame, which is then read as a whole frame.
  // False when the connection must close: its parts together passed the size cap of a frame.
  bool take_part(const std::shared_ptr<IpcConnection>& conn, FrameParts& parts,
                 std::string_view text) {
    const bool last = text.front() == '=';
    const auto colon = text.find(':');
    const std::string_view tag =
        colon == std::string_view::npos ? std::string_view() : text.substr(1, colon - 1);
    const bool tag_ok = !tag.empty() && tag.size() <= kMaxPartTag &&
                        std::all_of(tag.begin(), tag.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!tag_ok) {
      answer_error(conn, json(nullptr), "invalid IPC request: malformed frame part");
      return true;
    }
    const std::string_view slice = text.substr(colon + 1);
    auto it = std::find_if(parts.open.begin(), parts.open.end(),
                           [&](const auto& p) { return p.first == tag; });
    if (parts.bytes + slice.size() > options.max_frame_bytes) {
      spdlog::warn("window connection {} sent an oversized frame in parts; closed", conn->id());
      return false;
    }
    if (it == parts.open.end()) {
      if (last) {
        handle_frame(conn, slice);
        return true;
      }
      if (parts.open.size() >= kMaxOpenParts) {
        answer_error(conn, json(nullptr), "invalid IPC request: too many frames in parts at once");
        return true;
      }
      parts.open.emplace_back(std::string(tag), std::string());
      it = parts.open.end() - 1;
    }
    it->second.append(slice);
    parts.bytes += slice.size();
    if (!last) return true;
    std::string whole = std::move(it->second);
    parts.bytes -= whole.size();
    parts.open.erase(it);
    handle_frame(conn, whole);
    return true;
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

// ---------------------------------------------------------------------------------------------

Responder::Responder(std::weak_ptr<IpcConnection> conn, std::uint64_t id)
    : conn_(std::move(conn)), id_(id), answered_(false) {}

Responder::Responder(Responder&& other) noexcept
    : conn_(std::move(other.conn_)), id_(other.id_), answered_(other.answered_) {
  other.answered_ = true;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (!answered_) fail("internal error: the command ended without an answer");
    conn_ = std::move(other.conn_);
    id_ = other.id_;
    answered_ = other.answered_;
    other.answered_ = true;
  }
  return *this;
}

Responder::~Responder() {
  if (!answered_) fail("internal error: the command ended without an answer");
}

// Answers are written as text, with the keys in the sorted order a json object gives them: the
// result is written once instead of being copied into a frame object first.
void Responder::ok(const nlohmann::json& result) {
  if (!answered_) ok_text(dump_json(result));
}

void Responder::ok_text(std::string_view result_json) {
  if (answered_) return;
  answered_ = true;
  std::string frame = fmt::format("{{\"id\":{},\"ok\":true,\"result\":", id_);
  frame.reserve(frame.size() + result_json.size() + 1);
  frame += result_json;
  frame += '}';
  send(std::move(frame));
}

void Responder::fail(std::string_view error_text) {
  if (answered_) return;
  answered_ = true;
  std::string frame = "{\"error\":";
  frame += dump_json(json(error_text));
  frame += fmt::format(",\"id\":{},\"ok\":false}}", id_);
  send(std::move(frame));
}

void Responder::answer(const Result<nlohmann::json>& result) {
  if (result.ok())
    ok(result.value());
  else
    fail(result.error().text());
}

void Responder::send(std::string frame) {
  if (auto c = conn_.lock()) c->enqueue(std::make_shared<const std::string>(std::move(frame)));
}

// ---------------------------------------------------------------------------------------------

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
  impl_->csp = content_security_policy(impl_->port);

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
  net_->finish();
}

std::uint16_t WindowServer::port() const { return impl_->port; }
const std::string& WindowServer::token() const { return impl_->token; }
std::string WindowServer::origin() const { return impl_->origin(); }
std::string WindowServer::url() const { return impl_->origin() + "/?token=" + impl_->token; }
std::string WindowServer::window_url(std::string_view ticket) const {
  return url() + "&w=" + std::string(ticket);
}

void WindowServer::set_handler(RequestHandler handler) {
  std::lock_guard lock(impl_->handler_mu);
  impl_->handler = std::make_shared<RequestHandler>(std::move(handler));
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

void WindowServer::emit(std::string_view event, const nlohmann::json& payload) {
  impl_->emit_frame(nullptr, event, payload);
}

void WindowServer::emit_to(std::string_view label, std::string_view event,
                           const nlohmann::json& payload) {
  std::string l(label);
  impl_->emit_frame(&l, event, payload);
}

void WindowServer::emit_to_pages(std::string_view event, const nlohmann::json& payload) {
  impl_->emit_frame(nullptr, event, payload, /*to_listeners=*/false);
}

WindowServer::ListenerId WindowServer::listen(std::string event, EventListener listener) {
  std::lock_guard lock(impl_->listener_mu);
  ListenerId id = impl_->next_listener++;
  impl_->listeners.push_back(
      {id, std::move(event), std::make_shared<EventListener>(std::move(listener)), nullptr});
  return id;
}

WindowServer::ListenerId WindowServer::listen_text(std::string event,
                                                  TextEventListener listener) {
  std::lock_guard lock(impl_->listener_mu);
  ListenerId id = impl_->next_listener++;
  impl_->listeners.push_back(
      {id, std::move(event), nullptr, std::make_shared<TextEventListener>(std::move(listener))});
  return id;
}

Status WindowServer::emit_text(std::string_view event, std::string payload_json) {
  return impl_->emit_text_frame(event, std::move(payload_json));
}

void WindowServer::unlisten(ListenerId id) {
  std::lock_guard lock(impl_->listener_mu);
  std::erase_if(impl_->listeners, [id](const Impl::Listener& l) { return l.id == id; });
}

std::size_t WindowServer::connection_count() const {
  std::lock_guard lock(impl_->conn_mu);
  return impl_->connections.size();
}

}  // namespace corvane::shell
