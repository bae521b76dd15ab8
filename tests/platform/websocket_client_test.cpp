#include "platform/websocket_client.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "core/select.h"
#include "core/timer.h"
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
    EXPECT_EQ(checked.error().is(kWebSocketBadHeaderReason), std::string_view(c.error) == kWebSocketBadHeader) << c.what;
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

// The connection takes a strand of the opener's io_context however the opener's executor is
// wrapped (plain, holding work, a strand, the runtime's lone loop); an executor that is not an
// io_context's is an opening error, not a crash.
TEST(WebSocketClient, OpensFromEveryKindOfIoContextExecutor) {
  Server s([](Conn& c) { c.send(test::ws_text("hello")); });
  Runtime rt;
  WebSocketOptions o;
  o.keep_alive_pings = false;
  o.idle_timeout = 2s;
  boost::asio::thread_pool pool(1);
  const struct {
    const char* name;
    Executor ex;
    bool opens;
  } cases[] = {
      {"plain", rt.executor(), true},
      {"holding work", boost::asio::prefer(rt.executor(), boost::asio::execution::outstanding_work.tracked), true},
      {"strand", boost::asio::make_strand(rt.executor()), true},
      {"lone loop", rt.lone_executor(), true},
      {"thread pool", pool.get_executor(), false},
  };
  for (const auto& c : cases) {
    auto opened = rt.block_on(spawn(c.ex, WebSocketClient::open(s.url(), o)).join());
    ASSERT_TRUE(opened) << c.name;
    auto* ws = std::get_if<std::unique_ptr<WebSocketClient>>(&*opened);
    ASSERT_EQ(ws != nullptr, c.opens) << c.name;
    if (!ws) continue;
    auto first = rt.block_on((*ws)->read());
    ASSERT_TRUE(first) << c.name << ": " << first.error().text();
    EXPECT_EQ(first->data, "hello") << c.name;
  }
}

// The connection lives on the io_context, not on a thread of its own: letting go of the client
// (with a frame read ahead and the idle watchdog armed) or of an opening still waiting for the
// upgrade answer must end the socket at once, not at the idle or opening limit.
TEST(WebSocketClient, LettingGoEndsTheSocketAtOnce) {
  struct Case {
    const char* what;
    bool answer_upgrade;
  } cases[] = {{"an open connection", true}, {"an opening waiting for the upgrade answer", false}};
  for (const auto& c : cases) {
    std::atomic<bool> closed{false};
    test::MockServer server([&](const Request& r, Conn& conn) {
      if (c.answer_upgrade) {
        conn.send(test::websocket_upgrade_answer(r.header("sec-websocket-key").value_or("")));
        conn.send(test::ws_text("read ahead"));
      }
      closed = conn.wait_closed(20s);
    });
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/push";
    Runtime rt;
    WebSocketOptions o;
    o.keep_alive_pings = false;
    o.idle_timeout = 60s;
    o.open_timeout = 60s;
    if (c.answer_upgrade) {
      auto ws = open_or_fail(rt, url, o);
      ASSERT_TRUE(ws) << c.what;
      auto first = rt.block_on(ws->read());
      ASSERT_TRUE(first) << c.what;
      EXPECT_EQ(first->data, "read ahead") << c.what;
    } else {
      auto given_up = rt.block_on(timeout(50ms, WebSocketClient::open(url, o)));
      ASSERT_FALSE(given_up) << c.what;
      EXPECT_EQ(given_up.error().text(), kDeadlineElapsed) << c.what;
    }
    EXPECT_TRUE(test::eventually([&] { return closed.load(); })) << c.what;
  }
}

// A caller may give up on a close whose answer never comes and let go of the client at once
// (the inbox's bounded stop): the close still pending on the connection must neither outlive
// what it works on nor keep the socket open.
TEST(WebSocketClient, AnAbandonedCloseAndAClientLetGoEndTheSocket) {
  // Then the runtime ends too: its io_context destroys what the close left pending.
  for (bool runtime_ends : {false, true}) {
    std::atomic<bool> got_close{false};
    std::atomic<bool> closed{false};
    Server s([&](Conn& c) {
      std::string seen;
      auto has_close = [&] { return std::ranges::count(test::ws_opcodes(seen), 0x8) > 0; };
      for (int i = 0; i < 500 && !has_close(); ++i) seen += c.receive(10ms);
      got_close = has_close();
      // Never answers the close.
      closed = c.wait_closed(20s);
    });
    auto rt = std::make_unique<Runtime>();
    WebSocketOptions o;
    o.keep_alive_pings = false;
    o.idle_timeout = 60s;
    auto ws = open_or_fail(*rt, s.url(), o);
    ASSERT_TRUE(ws);
    auto given_up = rt->block_on(timeout(20ms, ws->close()));
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().text(), kDeadlineElapsed);
    ws.reset();
    if (runtime_ends) rt.reset();
    EXPECT_TRUE(test::eventually([&] { return closed.load(); })) << runtime_ends;
    EXPECT_TRUE(got_close.load()) << "the close frame never went out";
  }
}

// A read that loses a select takes nothing with it: every frame reaches a later read, in order,
// however often reads are cancelled while frames arrive.
TEST(WebSocketClient, ACancelledReadLosesNoFrame) {
  constexpr int kFrames = 300;
  Server s([](Conn& c) {
    // From the client's first message on, so that its reads wait for the frames.
    std::string go;
    for (int i = 0; i < 500 && go.empty(); ++i) go = c.receive(10ms);
    if (go.empty()) return;
    for (int i = 0; i < kFrames; ++i) {
      c.send(test::ws_text(std::to_string(i)));
      std::this_thread::sleep_for(std::chrono::microseconds(i % 2 == 0 ? 30 : 200));
    }
    c.wait_closed(10s);
  });
  Runtime rt;
  WebSocketOptions o;
  o.keep_alive_pings = false;
  o.idle_timeout = 10s;
  auto ws = open_or_fail(rt, s.url(), o);
  ASSERT_TRUE(ws);
  struct Seen {
    std::vector<std::string> frames;
    int cancelled = 0;
  };
  Seen seen = rt.block_on([](WebSocketClient& ws) -> Task<Seen> {
    Seen out;
    if (!co_await ws.write_text("go")) co_return out;
    while (out.frames.size() < kFrames) {
      auto r = co_await select_fair(ws.read(), sleep(std::chrono::microseconds(20)));
      if (r.index() == 1) {
        ++out.cancelled;
        continue;
      }
      auto m = std::get<0>(std::move(r));
      if (!m || m->kind != WebSocketIncoming::Kind::text) break;
      out.frames.push_back(std::move(m->data));
    }
    co_return out;
  }(*ws));
  ASSERT_EQ(seen.frames.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(seen.frames[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_GT(seen.cancelled, 0) << "no read was ever cancelled: the case proves nothing";
}

// The runtime may go away while a task still waits in read() on an open connection (the inbox at
// exit): its io_context destroys that task and the connection's pending read together, and the
// destruction must end, and end the socket.
TEST(WebSocketClient, ARuntimeEndingWhileAReadWaitsEndsTheConnection) {
  std::atomic<bool> closed{false};
  Server s([&](Conn& c) { closed = c.wait_closed(20s); });
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread t([&, done] {
    {
      Runtime rt;
      WebSocketOptions o;
      o.keep_alive_pings = false;
      o.idle_timeout = 60s;
      auto ws = open_or_fail(rt, s.url(), o);
      auto reading = std::make_shared<std::atomic<bool>>(false);
      if (ws) {
        spawn_detached(rt.executor(), [](std::unique_ptr<WebSocketClient> ws,
                                         std::shared_ptr<std::atomic<bool>> reading) -> Task<void> {
          reading->store(true);
          (void)co_await ws->read();
        }(std::move(ws), reading));
        EXPECT_TRUE(test::eventually([&] { return reading->load(); }));
      }
    }
    done->set_value();
  });
  if (ended.wait_for(10s) != std::future_status::ready) {
    t.detach();
    FAIL() << "the runtime's end deadlocked";
  }
  t.join();
  EXPECT_TRUE(test::eventually([&] { return closed.load(); }));
}

}  // namespace websocket_client_test
}  // namespace corvane::platform
