// A page of the window server as a test drives it over loopback, with Beast: plain HTTP
// requests (the page load that trades a window ticket for a page key) and an /ipc connection.
// Everything blocks; reads give up after a few seconds, so a missing answer fails the test
// instead of hanging it.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

struct HttpAnswer {
  unsigned status = 0;  // 0: no answer
  std::string location;
  std::string set_cookie;
  std::string csp;
  std::string body;
};

namespace window_client_detail {
// A read past its bound leaves the WebSocket stream failed for good (Beast cannot resume it), so
// the bound only stops a test that would hang: it is generous enough for an agent's cold start
// on a loaded machine, and no test waits it out on success.
inline void bound_reads(boost::asio::ip::tcp::socket& s) {
  timeval limit{30, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}
}  // namespace window_client_detail

// `method` `target` with `body` to the server on `port`, with a correct Host header and
// `headers`.
inline HttpAnswer http_send(boost::beast::http::verb method, std::uint16_t port, const std::string& target,
                            std::string body, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace http = boost::beast::http;
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::socket s(ctx);
  boost::beast::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  window_client_detail::bound_reads(s);
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  if (method != http::verb::get) {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  http::write(s, req, ec);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (!ec) http::read(s, buf, res, ec);
  if (ec) return {};
  return {res.result_int(), std::string(res[http::field::location]),
          std::string(res[http::field::set_cookie]), std::string(res["Content-Security-Policy"]),
          res.body()};
}

// GET `target` from the server on `port`, with a correct Host header and `headers`.
inline HttpAnswer http_get(std::uint16_t port, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return http_send(boost::beast::http::verb::get, port, target, {}, headers);
}

// The page key of a page load that was redirected to `/?w=KEY`; nothing for any other answer.
inline std::optional<std::string> page_key_of(const HttpAnswer& answer) {
  constexpr std::string_view kPrefix = "/?w=";
  if (answer.status != 303 || !std::string_view(answer.location).starts_with(kPrefix))
    return std::nullopt;
  return answer.location.substr(kPrefix.size());
}

// One /ipc connection, authenticated with the bearer token.
class IpcPage {
 public:
  // Opens `/ipc`, or `/ipc?w=KEY`; the handshake's error (empty when it opened).
  boost::beast::error_code open(std::uint16_t port, const std::string& token,
                                const std::optional<std::string>& key = std::nullopt) {
    namespace websocket = boost::beast::websocket;
    boost::beast::error_code ec;
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), key ? "/ipc?w=" + *key : "/ipc", ec);
    return ec;
  }

  // One command's result, or its error text as {"error": text} ("no answer" when none came).
  nlohmann::json result_of(std::uint64_t id, const std::string& cmd, const nlohmann::json& args) {
    nlohmann::json answer = call(id, cmd, args);
    if (answer.is_null()) return {{"error", "no answer"}};
    if (answer.value("ok", false)) return answer["result"];
    return {{"error", answer.value("error", nlohmann::json())}};
  }
  // The error text of a result_of answer; empty for a result.
  static std::string error_of(const nlohmann::json& answer) {
    return answer.is_object() && answer.contains("error") && answer["error"].is_string()
               ? answer["error"].get<std::string>()
               : std::string();
  }

  // Sends one request without waiting for its answer; false when the write failed.
  bool send(std::uint64_t id, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    boost::beast::error_code ec;
    ws_.write(boost::asio::buffer(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()),
              ec);
    return !ec;
  }

  // Sends one request and returns its answer; event frames that arrive first are kept.
  nlohmann::json call(std::uint64_t id, const std::string& cmd,
                      const nlohmann::json& args = nlohmann::json::object()) {
    if (!send(id, cmd, args)) return nullptr;
    for (;;) {
      nlohmann::json frame = next_frame();
      if (frame.is_null() || !frame.contains("event")) return frame;
      events.push_back(std::move(frame));
    }
  }

  // The next frame, or null when none arrives in time or the connection ended. The frames of
  // a message that holds several (an array of events) come one by one, in order.
  nlohmann::json next_frame() {
    auto text = next_frame_text();
    if (!text) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
  }

  // The next frame's text as it came (an element of an array message: its very bytes), or
  // nothing when none arrives in time.
  std::optional<std::string> next_frame_text() {
    if (pending_.empty()) {
      auto message = next_message();
      if (!message) return std::nullopt;
      pending_ = split_frames(*message);
    }
    if (pending_.empty()) return std::string();
    std::string frame = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return frame;
  }

  // The next WebSocket message as it came, past any frames still pending from the last one;
  // nothing when none arrives within 30 s (the stream is then closed) or the connection ended.
  // Read through the reactor: a blocking read with a time limit fails with EINTR when any
  // signal reaches the thread, and a failed read leaves the stream unusable for good.
  std::optional<std::string> next_message() {
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    bool done = false;
    ws_.async_read(buf, [&](boost::beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    ctx_.restart();
    ctx_.run_for(std::chrono::seconds(30));
    if (!done) {
      ws_.next_layer().close(ec);
      ctx_.restart();
      ctx_.run();
      return std::nullopt;
    }
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buf.data());
  }

  // The frames of one message: the elements of a top-level array, each with its bytes as they
  // came, or the message itself.
  static std::vector<std::string> split_frames(const std::string& message) {
    if (message.empty() || message.front() != '[') return {message};
    std::vector<std::string> frames;
    int depth = 0;
    bool in_string = false;
    std::size_t start = 1;
    for (std::size_t i = 0; i < message.size(); ++i) {
      const char c = message[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == ',' && depth == 1) || (c == ']' && depth == 1)) {
        if (i > start) frames.push_back(message.substr(start, i - start));
        start = i + 1;
        if (c == ']') --depth;
      } else if (c == '}' || c == ']') {
        --depth;
      }
    }
    return frames;
  }

  std::vector<nlohmann::json> events;  // event frames seen while waiting for answers

 private:
  boost::asio::io_context ctx_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ctx_};
  std::vector<std::string> pending_;  // frames of the last message not yet handed out
};

}  // namespace corvane::test
