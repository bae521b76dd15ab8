#include "platform/websocket_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "support/mock_http_server.h"
#include "support/test_util.h"
#include "support/websocket_frames.h"

namespace corvane::platform {
namespace websocket_client_test {

using namespace std::chrono_literals;
using Conn = test::MockServer::Conn;
using Request = test::MockServer::Request;
using Kind = WebSocketIncoming::Kind;

// A loopback server that upgrades every request and then runs `script` on the connection.
struct Server {
  explicit Server(std::function<void(Conn&)> script)
      : server([script = std::move(script)](const Request& r, Conn& c) {
          c.send(test::websocket_upgrade_answer(r.header("sec-websocket-key").value_or("")));
          script(c);
        }) {}
  std::string url() const { return "ws://127.0.0.1:" + server.base().substr(server.base().rfind(':') + 1) + "/push"; }
  test::MockServer server;
};

std::unique_ptr<WebSocketClient> open_or_fail(Runtime& rt, const std::string& url, WebSocketOptions o) {
  auto opened = rt.block_on(WebSocketClient::open(url, std::move(o)));
  if (auto* e = std::get_if<WebSocketOpenError>(&opened)) {
    ADD_FAILURE() << e->text;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<WebSocketClient>>(opened));
}

TEST(WebSocketClient, RequestCheckedBeforeConnecting) {
  const std::vector<std::pair<std::string, std::string>> ok_headers = {{"Authorization", "Bearer a.b-c"}};
  struct Case {
    const char* what;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* error;  // none: accepted
  } cases[] = {
      {"ws", "ws://127.0.0.1:9/p?q=1", ok_headers, nullptr},
      {"wss, IPv6", "wss://[::1]:9/p", ok_headers, nullptr},
      {"http", "http://127.0.0.1/p", ok_headers, kWebSocketBadUrl},
      {"not a URL", "not a url", ok_headers, kWebSocketBadUrl},
      {"no host", "ws:///p", ok_headers, kWebSocketBadUrl},
      {"credentials", "ws://user:pw@127.0.0.1/p", ok_headers, kWebSocketBadUrl},
      {"name with a space", "ws://127.0.0.1/p", {{"Bad Name", "v"}}, kWebSocketBadHeader},
      {"name with a colon", "ws://127.0.0.1/p", {{"X:Y", "v"}}, kWebSocketBadHeader},
      {"empty name", "ws://127.0.0.1/p", {{"", "v"}}, kWebSocketBadHeader},
      {"value with a line break", "ws://127.0.0.1/p", {{"Authorization", "Bearer a\r\nX-Injected: 1"}},
       kWebSocketBadHeader},
  };
  Runtime rt;
  for (const auto& c : cases) {
    WebSocketOptions o;
    o.headers = c.headers;
    const Status checked = WebSocketClient::check_request(c.url, o);
    if (!c.error) {
      EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.error().text(), c.error) << c.what;
    // open() refuses the same way, before any connection.
    auto opened = rt.block_on(WebSocketClient::open(c.url, o));
    auto* e = std::get_if<WebSocketOpenError>(&opened);
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->text, c.error) << c.what;
  }
}

// Without keep-alive pings the client sends nothing of its own, and frames of any kind (control
// frames included) keep the connection alive past the idle limit; silence then ends it as idle.
TEST(WebSocketClient, WithoutPingsEveryFrameRestartsTheIdleWatchdog) {
  std::mutex mu;
  std::vector<int> client_opcodes;
  std::atomic<bool> done{false};
  Server s([&](Conn& c) {
    for (int i = 0; i < 8; ++i) {  // 8 x 50ms of server pings: twice the idle limit
      c.send(test::ws_frame(0x9, "p"));
      c.pause(50ms);
    }
    c.send(test::ws_text("after the pings"));
    const std::string sent = c.receive(1s);  // until the client gives up on the silence
    std::lock_guard lock(mu);
    client_opcodes = test::ws_opcodes(sent);
    done = true;
  });
  Runtime rt;
  WebSocketOptions o;
  o.keep_alive_pings = false;
  o.idle_timeout = 200ms;
  auto ws = open_or_fail(rt, s.url(), o);
  ASSERT_TRUE(ws);
  const auto started = std::chrono::steady_clock::now();
  auto first = rt.block_on(ws->read());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->kind, Kind::text);
  EXPECT_EQ(first->data, "after the pings");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);
  auto next = rt.block_on(ws->read());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->kind, Kind::idle);
  ws.reset();
  ASSERT_TRUE(test::eventually([&] { return done.load(); }));
  std::lock_guard lock(mu);
  // Only the answers to the server's pings (pong, 0xA) went out; never a ping (0x9).
  EXPECT_FALSE(client_opcodes.empty());
  for (int op : client_opcodes) EXPECT_EQ(op, 0xA);
}

// The default keeps a quiet link open with pings at half the idle limit.
TEST(WebSocketClient, WithPingsAQuietLinkIsPinged) {
  std::mutex mu;
  std::vector<int> client_opcodes;
  Server s([&](Conn& c) {
    std::string sent;
    for (int i = 0; i < 100; ++i) {  // until the first ping, then a close before the idle limit
      sent += c.receive(20ms);
      auto ops = test::ws_opcodes(sent);
      if (std::find(ops.begin(), ops.end(), 0x9) != ops.end()) break;
    }
    {
      std::lock_guard lock(mu);
      client_opcodes = test::ws_opcodes(sent);
    }
    c.send(test::ws_frame(0x8, std::string("\x03\xe8", 2)));
    c.wait_closed(50ms);  // the client's answer read, then the server ends the socket
  });
  Runtime rt;
  WebSocketOptions o;
  o.idle_timeout = 400ms;
  auto ws = open_or_fail(rt, s.url(), o);
  ASSERT_TRUE(ws);
  auto end = rt.block_on(ws->read());
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(end->kind, Kind::close);
  EXPECT_EQ(end->close_code, std::optional<std::uint16_t>(1000));
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(client_opcodes.begin(), client_opcodes.end(), 0x9), client_opcodes.end());
}

TEST(WebSocketClient, AClosedSocketEndsTheStream) {
  Server s([](Conn& c) { c.send(test::ws_text("bye")); });  // the server then drops the socket
  Runtime rt;
  WebSocketOptions o;
  o.keep_alive_pings = false;
  o.idle_timeout = 2s;
  auto ws = open_or_fail(rt, s.url(), o);
  ASSERT_TRUE(ws);
  auto first = rt.block_on(ws->read());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "bye");
  auto end = rt.block_on(ws->read());
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(end->kind, Kind::end);
}

}  // namespace websocket_client_test
}  // namespace corvane::platform
