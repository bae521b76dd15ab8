// The window server's HTTP side: who may ask (the launch token, the Host and Origin headers),
// the page loads that trade a token for a cookie and a window ticket for a page key, the
// embedded assets, and the upgrade of `/ipc` to a WebSocket.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/shell/assets.h"
#include "platform/shell/window_server_impl.h"

namespace corvane::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kCookieName = "corvane_token";
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kHttpBodyLimit = 64 * 1024;
constexpr auto kHttpIdleTimeout = std::chrono::seconds(60);

bool token_equals(std::string_view given, std::string_view expected) {
  // The length of the token is public; only its content must not leak through timing.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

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

std::string_view target_of(const HttpRequest& req) {
  return std::string_view(req.target().data(), req.target().size());
}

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

template <class Body>
void common_headers(http::response<Body>& res) {
  res.set(http::field::server, "corvane");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
}

HttpResponse text_response(http::status status, std::string_view text, unsigned version,
                           bool keep_alive) {
  HttpResponse res{status, version};
  common_headers(res);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(text);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

HttpResponse page_redirect(const std::optional<std::string>& key, unsigned version,
                           bool keep_alive) {
  HttpResponse res{http::status::see_other, version};
  common_headers(res);
  res.set(http::field::location, key ? "/?w=" + *key : std::string("/"));
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// True when the whole response was written.
template <class Body>
asio::awaitable<bool> write_response(beast::tcp_stream& stream, http::response<Body>& res) {
  auto [ec, n] = co_await http::async_write(stream, res, kNothrow);
  co_return !ec;
}

// The headers of an asset's answer: pages carry the policy and are never cached, the hashed
// bundles under /assets/ are cached for good, everything else is checked again.
void asset_headers(HttpResponse& res, std::string_view asset_path, const std::string& csp) {
  common_headers(res);
  std::string_view type = content_type_for(asset_path);
  res.set(http::field::content_type, type);
  if (type.starts_with("text/html")) {
    res.set("Content-Security-Policy", csp);
    res.set(http::field::cache_control, "no-store");
  } else if (asset_path.starts_with("/assets/")) {
    res.set(http::field::cache_control, "public, max-age=31536000, immutable");
  } else {
    res.set(http::field::cache_control, "no-cache");
  }
  res.set(http::field::vary, "Accept-Encoding");
}

}  // namespace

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

asio::awaitable<void> WindowServer::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    tcp::socket socket(io);  // one thread: each connection's handlers run in order
    auto [ec] = co_await acceptor.async_accept(socket, kNothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped) co_return;
      spdlog::warn("window server accept failed: {}", ec.message());
      continue;
    }
    // A pushed event is a small write, often while the page's acknowledgement of the last one
    // is still held back by its delayed ACK: with Nagle's algorithm the kernel would keep the
    // event until that ACK came, up to 40 ms on Linux.
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    if (nodelay_ec) spdlog::debug("window server: TCP_NODELAY not set: {}", nodelay_ec.message());
    auto exec = socket.get_executor();
    asio::co_spawn(exec, self->serve(std::move(socket)), asio::detached);
  }
}

// Why the request is refused, or nothing when it may go on.
std::optional<std::pair<http::status, std::string_view>> WindowServer::Impl::check_access(
    const HttpRequest& req, bool allow_query_token) const {
  if (req[http::field::host] != host_value()) return {{http::status::forbidden, "host refused"}};
  auto origin_header = req[http::field::origin];
  if (!origin_header.empty() && origin_header != origin())
    return {{http::status::forbidden, "origin refused"}};
  if (allow_query_token)
    if (auto t = query_param(target_of(req), "token")) return std::nullopt;  // checked by the caller
  auto auth = req[http::field::authorization];
  if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ")
    if (token_equals(std::string_view(auth.data() + 7, auth.size() - 7), token))
      return std::nullopt;
  auto cookies = req[http::field::cookie];
  if (auto c = cookie_value(std::string_view(cookies.data(), cookies.size()), kCookieName))
    if (token_equals(*c, token)) return std::nullopt;
  return {{http::status::unauthorized, "unauthorized"}};
}

asio::awaitable<void> WindowServer::Impl::serve(tcp::socket socket) {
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
    HttpRequest req = parser.release();
    if (websocket::is_upgrade(req)) {
      co_await serve_upgrade(std::move(stream), std::move(req));
      co_return;
    }
    const bool keep_alive = req.keep_alive();
    if (auto service = service_for(path_of(target_of(req)))) {
      if (!co_await serve_service(stream, std::move(req), std::move(service)) || !keep_alive) {
        beast::error_code sec;
        stream.socket().shutdown(tcp::socket::shutdown_send, sec);
        co_return;
      }
      continue;
    }
    if (auto refusal = check_access(req, true)) {
      auto res = text_response(refusal->first, refusal->second, req.version(), keep_alive);
      co_await http::async_write(stream, res, kNothrow);
      if (!keep_alive) co_return;
      continue;
    }
    if (!co_await answer_page(stream, req, keep_alive) || !keep_alive) {
      beast::error_code sec;
      stream.socket().shutdown(tcp::socket::shutdown_send, sec);
      co_return;
    }
  }
}

// Where a service request waits for its answer: the network thread sleeps on the timer, and
// the answer, from whichever thread, wakes it with a cancel posted to that thread.
struct ServiceWaiter : std::enable_shared_from_this<ServiceWaiter> {
  std::weak_ptr<WindowServer::Impl> server;
  asio::steady_timer timer;
  std::mutex mu;
  std::optional<ServiceResponse> response;

  ServiceWaiter(std::weak_ptr<WindowServer::Impl> s, asio::any_io_executor ex)
      : server(std::move(s)), timer(ex, asio::steady_timer::time_point::max()) {}

  void deliver(ServiceResponse r) {
    {
      std::lock_guard lock(mu);
      if (response) return;
      response = std::move(r);
    }
    auto impl = server.lock();
    if (!impl) return;
    // Under the lock that stop() passes through, so nothing is posted to a finished thread.
    std::lock_guard lock(impl->service_mu);
    if (impl->stopped) return;
    asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
  }
  std::optional<ServiceResponse> take() {
    std::lock_guard lock(mu);
    return std::move(response);
  }
};

struct ServiceReply::Slot {
  std::shared_ptr<ServiceWaiter> waiter;
  std::atomic<bool> sent{false};
  explicit Slot(std::shared_ptr<ServiceWaiter> w) : waiter(std::move(w)) {}
  ~Slot() {
    if (!sent.exchange(true))
      waiter->deliver({500, "text/plain; charset=utf-8", "the service gave no answer", {}});
  }
};

void ServiceReply::send(ServiceResponse response) const {
  if (slot_ && !slot_->sent.exchange(true)) slot_->waiter->deliver(std::move(response));
}

std::shared_ptr<ServiceHandler> WindowServer::Impl::service_for(std::string_view path) const {
  std::lock_guard lock(service_mu);
  auto it = services.find(path);
  return it == services.end() ? nullptr : it->second;
}

// A request to a service path. True when the connection may go on.
asio::awaitable<bool> WindowServer::Impl::serve_service(beast::tcp_stream& stream,
                                                        HttpRequest req,
                                                        std::shared_ptr<ServiceHandler> handler) {
  const bool keep_alive = req.keep_alive();
  std::optional<std::pair<http::status, std::string_view>> refusal;
  if (req[http::field::host] != host_value()) refusal = {{http::status::forbidden, "host refused"}};
  else if (!req[http::field::origin].empty())
    refusal = {{http::status::forbidden, "origin refused"}};
  if (refusal) {
    auto res = text_response(refusal->first, refusal->second, req.version(), keep_alive);
    co_return co_await write_response(stream, res);
  }
  ServiceRequest sr;
  sr.method = std::string(req.method_string());
  sr.target = std::string(target_of(req));
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    sr.headers.emplace(std::move(name), std::string(field.value()));
  }
  sr.body = std::move(req.body());
  auto waiter = std::make_shared<ServiceWaiter>(weak_from_this(), stream.get_executor());
  try {
    (*handler)(std::move(sr), ServiceReply(std::make_shared<ServiceReply::Slot>(waiter)));
  } catch (const std::exception& e) {
    spdlog::error("window server service handler threw: {}", e.what());
    waiter->deliver({500, "text/plain; charset=utf-8", "the service failed", {}});
  }
  // The answer may take as long as the service's work; the idle limit starts again after it.
  stream.expires_never();
  std::optional<ServiceResponse> answer;
  while (!(answer = waiter->take())) {
    auto [ec] = co_await waiter->timer.async_wait(kNothrow);
    (void)ec;
    if (stopped) co_return false;
  }
  HttpResponse res{static_cast<http::status>(answer->status), req.version()};
  common_headers(res);
  res.set(http::field::content_type, answer->content_type);
  res.set(http::field::cache_control, "no-store");
  for (const auto& [name, value] : answer->headers) res.set(name, value);
  res.body() = std::move(answer->body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  co_return co_await write_response(stream, res);
}

// The label of the window whose page key is `key`; nothing for a key that was never made.
std::optional<std::string> WindowServer::Impl::label_of_page_key(std::string_view key) const {
  std::lock_guard lock(conn_mu);
  auto it = page_keys.find(std::string(key));
  if (it == page_keys.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<void> WindowServer::Impl::serve_upgrade(beast::tcp_stream stream,
                                                         HttpRequest req) {
  const std::string_view target = target_of(req);
  auto refusal = check_access(req, false);
  if (!refusal && path_of(target) != "/ipc") refusal = {{http::status::not_found, "not found"}};
  if (!refusal && !ready) refusal = {{http::status::service_unavailable, "starting"}};
  // Only a page key binds a label; a connection without one belongs to no window.
  std::string label;
  if (!refusal)
    if (auto w = query_param(target, "w")) {
      auto bound = label_of_page_key(*w);
      if (bound)
        label = std::move(*bound);
      else
        refusal = {{http::status::forbidden, "unknown window"}};
    }
  if (refusal) {
    auto res = text_response(refusal->first, refusal->second, req.version(), false);
    co_await http::async_write(stream, res, kNothrow);
    co_return;
  }
  stream.expires_never();
  co_await run_ipc(IpcSocket(std::move(stream)), std::move(req), std::move(label));
}

// A page request the access check let through. True when the connection may go on.
asio::awaitable<bool> WindowServer::Impl::answer_page(beast::tcp_stream& stream,
                                                      const HttpRequest& req, bool keep_alive) {
  const std::string_view target = target_of(req);
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = text_response(http::status::method_not_allowed, "method not allowed",
                             req.version(), keep_alive);
    res.set(http::field::allow, "GET, HEAD");
    co_return co_await write_response(stream, res);
  }
  if (auto t = query_param(target, "token")) {
    // First load: trade the token in the URL for a cookie, and the window ticket for a page
    // key, then drop both from the address.
    if (!token_equals(*t, token)) {
      auto res = text_response(http::status::unauthorized, "unauthorized", req.version(),
                               keep_alive);
      co_return co_await write_response(stream, res);
    }
    co_return co_await trade_ticket(stream, req, query_param(target, "w"), true, keep_alive);
  }
  // A window opened on a ticket alone (the cookie is already set): the same trade.
  if (auto w = query_param(target, "w"); w && !is_page_key(*w))
    co_return co_await trade_ticket(stream, req, w, false, keep_alive);
  co_return co_await serve_asset(stream, req, path_of(target), keep_alive);
}

// Redirects to the page of the window that `ticket` names (to the page of no window when
// there is no ticket), or refuses a ticket that cannot be used; `with_cookie` sets the token's
// cookie on the way.
asio::awaitable<bool> WindowServer::Impl::trade_ticket(beast::tcp_stream& stream,
                                                       const HttpRequest& req,
                                                       std::optional<std::string_view> ticket,
                                                       bool with_cookie, bool keep_alive) {
  std::optional<std::string> key = ticket ? page_key_for(*ticket) : std::nullopt;
  if (ticket && !key) {
    auto res = text_response(http::status::forbidden,
                             "window ticket unknown, expired or already used", req.version(),
                             keep_alive);
    co_return co_await write_response(stream, res);
  }
  auto res = page_redirect(key, req.version(), keep_alive);
  if (with_cookie)
    res.set(http::field::set_cookie,
            fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, token));
  co_return co_await write_response(stream, res);
}

bool WindowServer::Impl::is_page_key(std::string_view value) const {
  std::lock_guard lock(conn_mu);
  return page_keys.contains(std::string(value));
}

// The page key for a page load that presents `w`: `w` itself when it is a page key (a
// reload), a new key when it is a live ticket (which is used up), else nothing.
std::optional<std::string> WindowServer::Impl::page_key_for(std::string_view w) {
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

asio::awaitable<bool> WindowServer::Impl::serve_asset(beast::tcp_stream& stream,
                                                      const HttpRequest& req,
                                                      std::string_view path, bool keep_alive) {
  const EmbeddedAsset* asset = find_asset(path);
  if (!asset) {
    auto res = text_response(http::status::not_found, "not found", req.version(), keep_alive);
    co_return co_await write_response(stream, res);
  }
  HttpResponse res{http::status::ok, req.version()};
  asset_headers(res, asset->path, current_csp());
  auto ae = req[http::field::accept_encoding];
  if (accepts_gzip(std::string_view(ae.data(), ae.size()))) {
    res.set(http::field::content_encoding, "gzip");
    res.body().assign(reinterpret_cast<const char*>(asset->gzip), asset->gzip_size);
  } else {
    auto raw = gunzip(asset->gzip, asset->gzip_size, asset->raw_size);
    if (!raw) {
      auto err = text_response(http::status::internal_server_error, "asset unreadable",
                               req.version(), keep_alive);
      co_return co_await write_response(stream, err);
    }
    res.body() = std::move(*raw);
  }
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> head{res.result(), res.version()};
    for (const auto& f : res) head.set(f.name_string(), f.value());
    head.keep_alive(keep_alive);
    co_return co_await write_response(stream, head);
  }
  co_return co_await write_response(stream, res);
}

}  // namespace corvane::shell
