// The window server's HTTP side: the page and its assets, the token and ticket trades, the
// upgrade to /ipc.
#include <zlib.h>

#include "platform/shell/assets.h"
#include "platform/shell/window_server_impl.h"

namespace corvane::shell {

namespace {

// Without a '?', find gives npos and substr then keeps the whole target. "/ipc?w=ab" gives "/ipc".
// The result is a view into the request's own text.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool accepts_gzip(std::string_view header) { return header.find("gzip") != std::string_view::npos; }

// Unpacks a whole gzip stream in one call. `raw` must be its exact unpacked size, because the
// output is allocated once at that size and returned without trimming.
std::optional<std::string> gunzip(const unsigned char* data, std::size_t size, std::size_t raw) {
  std::string out(raw, '\0');
  z_stream zs{};
  // Window bits 15 plus 16 make zlib expect a gzip header and trailer instead of a zlib one.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // Runs before rc is looked at, so the inflate state is released on failure too. Any result but
  // Z_STREAM_END means cut or damaged input, or a `raw` too small.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

// Value of one query parameter (no percent-decoding: our tokens and tickets are hex).
std::optional<std::string_view> query_param(std::string_view target, std::string_view key) {
  // Walks the pairs from left to right, and the first match wins. For "/?token=ab&w=cd" and key
  // "w", the pair "token=ab" is dropped with its '&' and "w=cd" yields "cd". The view points into
  // `target`, which must outlive it.
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // A key without '=' counts as present with an empty value, which callers can tell from a
    // missing key (nullopt).
    if (pair.substr(0, eq) == key)
      return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // last pair would be read forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Takes a Cookie header such as "a=1; b=2": items are split at ';' and leading spaces dropped.
// Unlike query_param, an item without '=' never matches. Only the first '=' splits, so a value may
// itself contain one.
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

// Serves one TCP connection: each turn of the loop reads a request and answers it, until the
// client closes, a time-out passes or keep-alive ends. An upgrade leaves the loop for good, since
// the socket then belongs to run_ipc.
asio::awaitable<void> WindowServer::Impl::serve(tcp::socket socket) {
  // Keeps Impl alive while this coroutine is suspended.
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may take in the start of the next request; the next turn
  // continues from those bytes.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request gets a new one with its limits set again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kHttpBodyLimit);
    stream.expires_after(kHttpIdleTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNothrow);
    if (ec) co_return;  // closed, timed out, or a malformed/oversized request
    http::request<http::string_body> req = parser.release();
    // `target` and `path` are views into `req` and end with it; they must not be used once `req`
    // is moved.
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = path_of(target);
    bool keep_alive = req.keep_alive();

    // Every branch in here ends the connection, so refusals are sent with keep-alive off.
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
      // Looks among page keys, not tickets: a ticket must first be traded by a page load. The
      // lookup leaves the key in place, so a page can connect with it again.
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
      // The deadline set for the HTTP read would otherwise still run and cut the open channel;
      // run_ipc sets the WebSocket's own time-outs.
      stream.expires_never();
      co_await run_ipc(websocket::stream<beast::tcp_stream>(std::move(stream)), std::move(req),
                       std::move(label));
      co_return;
    }

    // A refused request does not end a keep-alive connection: its body has been read, so the next
    // request can follow.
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
      // Checked before page_key_for, so a request with a wrong token never gets as far as trading
      // its ticket.
      if (!token_equals(*t, token)) {
        auto res = text_response(http::status::unauthorized, "unauthorized", req.version(),
                                 keep_alive);
        auto [wec, wn] = co_await http::async_write(stream, res, kNothrow);
        ok_write = !wec;
      } else if (auto key = w ? page_key_for(*w) : std::nullopt; w && !key) {
        ok_write = co_await write_ticket_refusal(stream, req.version(), keep_alive);
      } else {
        auto res = page_redirect(key, req.version(), keep_alive);
        // HttpOnly hides the cookie from page scripts, SameSite=Strict keeps browsers from sending
        // it with cross-site requests, and Path=/ covers the assets and /ipc alike.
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
      // A `w` that is already a page key lands here too, so loading that address again needs no
      // new trade.
      ok_write = co_await serve_asset(stream, req, path, keep_alive);
    }
    if (!ok_write || !keep_alive) {
      beast::error_code sec;
      stream.socket().shutdown(tcp::socket::shutdown_send, sec);
      co_return;
    }
  }
}

// The result tells whether the write worked, not whether the ticket was good: after a delivered
// 403 the connection may go on.
asio::awaitable<bool> WindowServer::Impl::write_ticket_refusal(beast::tcp_stream& stream, unsigned version,
                                           bool keep_alive) {
  auto res = text_response(http::status::forbidden,
                           "window ticket unknown, expired or already used", version,
                           keep_alive);
  auto [ec, n] = co_await http::async_write(stream, res, kNothrow);
  co_return !ec;
}

asio::awaitable<bool> WindowServer::Impl::serve_asset(beast::tcp_stream& stream,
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
    // The policy header changes with allow_frame_origin, so a stored page could carry an old one.
    res.set(http::field::cache_control, "no-store");
  } else if (std::string_view(asset->path).starts_with("/assets/")) {
    // One year in seconds, with no revalidation: a file under /assets/ must get a new name when
    // its content changes.
    res.set(http::field::cache_control, "public, max-age=31536000, immutable");
  } else {
    res.set(http::field::cache_control, "no-cache");
  }
  // One URL has two encodings; this keeps a cache from giving the gzip body to a client that did
  // not ask for it. It is set for both.
  res.set(http::field::vary, "Accept-Encoding");
  auto ae = req[http::field::accept_encoding];
  if (accepts_gzip(std::string_view(ae.data(), ae.size()))) {
    res.set(http::field::content_encoding, "gzip");
    res.body().assign(reinterpret_cast<const char*>(asset->gzip), asset->gzip_size);
  } else {
    auto raw = gunzip(asset->gzip, asset->gzip_size, asset->raw_size);
    if (!raw) {
      // A fresh response, so the asset's caching headers do not go out with the error.
      auto err = text_response(http::status::internal_server_error, "asset unreadable",
                               req.version(), keep_alive);
      auto [ec, n] = co_await http::async_write(stream, err, kNothrow);
      co_return !ec;
    }
    res.body() = std::move(*raw);
  }
  res.keep_alive(keep_alive);
  // Sets Content-Length from the body, so it must come after the body is filled and before HEAD
  // copies the fields.
  res.prepare_payload();
  if (req.method() == http::verb::head) {
    // HEAD gets the headers of the full answer, including the length GET would have. Calling
    // prepare_payload on this empty message would replace that length with 0.
    http::response<http::empty_body> head{res.result(), res.version()};
    for (const auto& f : res) head.set(f.name_string(), f.value());
    head.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(stream, head, kNothrow);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, res, kNothrow);
  co_return !ec;
}

}  // namespace corvane::shell
