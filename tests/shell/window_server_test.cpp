// The window server against real clients over loopback: Beast HTTP and WebSocket.
#include "platform/shell/window_server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using corvane::shell::IpcRequest;
using corvane::shell::Responder;
using corvane::shell::WindowServer;
using corvane::shell::WindowServerOptions;

namespace {

class ServerFixture : public ::testing::Test {
 protected:
  void start(WindowServerOptions opts = {}, bool ready = true) {
    server_ = std::make_unique<WindowServer>(io_, opts);
    server_->set_handler([this](IpcRequest req, Responder res) {
      if (req.cmd == "echo") {
        json out = req.args;
        out["window"] = req.window_label;
        res.ok(out);
      } else if (req.cmd == "later") {
        // Answer from another thread, after the handler returned.
        std::thread([r = std::move(res)]() mutable { r.ok("late"); }).detach();
      } else if (req.cmd == "forget") {
        // The responder is dropped unanswered.
      } else if (req.cmd == "emit") {
        for (int i = 0; i < req.args.value("count", 0); ++i) server_->emit("test://seq", i);
        res.ok(nullptr);
      } else {
        res.fail("Command " + req.cmd + " not found");
      }
    });
    ASSERT_TRUE(server_->start().ok());
    if (ready) server_->set_ready();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  struct Client {
    asio::io_context ctx;
    websocket::stream<tcp::socket> ws{ctx};
  };

  // Opens /ipc; returns the handshake error (empty on success).
  beast::error_code connect(Client& c, std::string host_header = {}, std::string origin = {},
                            std::string auth = "bearer", std::string target = "/ipc") {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server_->port());
    c.ws.next_layer().connect(ep);
    std::string tok = server_->token();
    c.ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      if (auth == "bearer") req.set(http::field::authorization, "Bearer " + tok);
      if (auth == "cookie") req.set(http::field::cookie, "a=b; corvane_token=" + tok);
      if (auth == "wrong") req.set(http::field::authorization, "Bearer " + std::string(64, '0'));
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    beast::error_code ec;
    c.ws.handshake(host_header.empty() ? host() : host_header, target, ec);
    return ec;
  }

  json call(Client& c, const json& req) {
    c.ws.write(asio::buffer(req.dump()));
    return read(c);
  }
  json read(Client& c) {
    beast::flat_buffer buf;
    c.ws.read(buf);
    return json::parse(beast::buffers_to_string(buf.data()));
  }

  http::response<http::string_body> get(const std::string& target,
                                        std::vector<std::pair<std::string, std::string>> hdrs) {
    asio::io_context ctx;
    tcp::socket s(ctx);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host());
    for (auto& [k, v] : hdrs) req.set(k, v);
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<WindowServer> server_;
};

TEST_F(ServerFixture, RoundTripOfAConnectionOfNoWindow) {
  start();
  Client c;
  ASSERT_FALSE(connect(c));
  json res = call(c, {{"id", 7}, {"cmd", "echo"}, {"args", {{"x", 1}}}});
  // Without a page key the connection is bound to no window, never to "main".
  EXPECT_EQ(res, json({{"id", 7}, {"ok", true}, {"result", {{"x", 1}, {"window", ""}}}}));
  // Missing and null args both arrive as an empty object.
  res = call(c, {{"id", 8}, {"cmd", "echo"}, {"args", nullptr}});
  EXPECT_EQ(res["result"], json({{"window", ""}}));
}

TEST_F(ServerFixture, CookieAuthWorksAndWindowPageKeyBindsLabel) {
  start();
  std::string ticket = server_->register_window("signin");
  auto opened = get("/?token=" + server_->token() + "&w=" + ticket, {});
  std::string location(opened[http::field::location]);
  ASSERT_TRUE(location.starts_with("/?w=")) << location;
  Client c;
  ASSERT_FALSE(connect(c, {}, server_->origin(), "cookie", "/ipc" + location.substr(1)));
  EXPECT_EQ(call(c, {{"id", 1}, {"cmd", "echo"}})["result"]["window"], "signin");
  Client bad;
  EXPECT_TRUE(connect(bad, {}, {}, "bearer", "/ipc?w=0123"));
}

TEST_F(ServerFixture, RefusesMissingOrWrongTokenForeignOriginAndHost) {
  start();
  struct Case {
    const char* name;
    std::string host, origin, auth;
  } cases[] = {
      {"no token", {}, {}, "none"},
      {"wrong token", {}, {}, "wrong"},
      {"foreign origin", {}, "http://evil.example", "bearer"},
      {"origin on another port", {}, "http://127.0.0.1:1", "bearer"},
      {"foreign host", "evil.example:80", {}, "bearer"},
      {"localhost host", "localhost:" + std::to_string(server_->port()), {}, "bearer"},
  };
  for (auto& k : cases) {
    Client c;
    EXPECT_TRUE(connect(c, k.host, k.origin, k.auth)) << k.name;
  }
  EXPECT_EQ(server_->connection_count(), 0u);
}

TEST_F(ServerFixture, RefusesIpcUntilReady) {
  start({}, false);
  Client c;
  EXPECT_EQ(connect(c), websocket::error::upgrade_declined);
  server_->set_ready();
  Client d;
  EXPECT_FALSE(connect(d));
}

TEST_F(ServerFixture, OversizedFrameClosesConnection) {
  WindowServerOptions opts;
  opts.max_frame_bytes = 1024;
  start(opts);
  Client c;
  ASSERT_FALSE(connect(c));
  json big = {{"id", 1}, {"cmd", "echo"}, {"args", {{"x", std::string(4096, 'a')}}}};
  beast::error_code ec;
  c.ws.write(asio::buffer(big.dump()), ec);  // may already fail: the server closes mid-frame
  if (!ec) {
    beast::flat_buffer buf;
    c.ws.read(buf, ec);
  }
  EXPECT_TRUE(ec);  // closed by the server (close frame or reset)
}

TEST_F(ServerFixture, MalformedRequestsGetErrorsNotCrashes) {
  start();
  Client c;
  ASSERT_FALSE(connect(c));
  struct Case {
    std::string frame;
    json id;
    std::string error_part;
  } cases[] = {
      {"not json", nullptr, "not a JSON object"},
      {"[1,2]", nullptr, "not a JSON object"},
      {R"({"cmd":"echo"})", nullptr, "`id`"},
      {R"({"id":-1,"cmd":"echo"})", nullptr, "`id`"},
      {R"({"id":3})", 3, "`cmd`"},
      {R"({"id":4,"cmd":"echo","args":[1]})", 4, "`args`"},
  };
  for (auto& k : cases) {
    c.ws.write(asio::buffer(k.frame));
    json res = read(c);
    EXPECT_EQ(res["id"], k.id) << k.frame;
    EXPECT_EQ(res["ok"], false) << k.frame;
    EXPECT_NE(res["error"].get<std::string>().find(k.error_part), std::string::npos) << k.frame;
  }
  EXPECT_EQ(call(c, {{"id", 9}, {"cmd", "nope_nope"}})["error"], "Command nope_nope not found");
}

TEST_F(ServerFixture, LateAndForgottenAnswersArriveExactlyOnce) {
  start();
  Client c;
  ASSERT_FALSE(connect(c));
  EXPECT_EQ(call(c, {{"id", 1}, {"cmd", "later"}})["result"], "late");
  json res = call(c, {{"id", 2}, {"cmd", "forget"}});
  EXPECT_EQ(res["ok"], false);
  EXPECT_NE(res["error"].get<std::string>().find("without an answer"), std::string::npos);
  EXPECT_EQ(call(c, {{"id", 3}, {"cmd", "echo"}})["id"], 3);  // nothing stray in between
}

TEST_F(ServerFixture, EventsReachTwoClientsInOrder) {
  start();
  Client a, b;
  ASSERT_FALSE(connect(a));
  ASSERT_FALSE(connect(b));
  for (int i = 0; i < 200 && server_->connection_count() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The emitting request's answer is queued after its events on the same connection.
  constexpr int kCount = 500;
  a.ws.write(asio::buffer(json({{"id", 1}, {"cmd", "emit"}, {"args", {{"count", kCount}}}}).dump()));
  for (Client* c : {&a, &b}) {
    for (int i = 0; i < kCount; ++i) {
      json ev = read(*c);
      ASSERT_EQ(ev["event"], "test://seq");
      ASSERT_EQ(ev["payload"], i);
    }
  }
  EXPECT_EQ(read(a)["id"], 1);
}

TEST_F(ServerFixture, ListenersRunAndInvalidEventNamesAreDropped) {
  start();
  std::vector<json> seen;
  auto id = server_->listen("acp://event", [&](std::string_view, const json& p) { seen.push_back(p); });
  server_->emit("acp://event", 1);
  server_->emit("other://event", 2);
  server_->emit("bad name!", 3);
  server_->unlisten(id);
  server_->emit("acp://event", 4);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], 1);
  EXPECT_FALSE(corvane::shell::is_valid_event_name("terminal://output/a.b"));
  EXPECT_TRUE(corvane::shell::is_valid_event_name("terminal://output/a-b_c"));
}

TEST_F(ServerFixture, PageLoadTradesTokenForCookieAndServesAssets) {
  start();
  auto res = get("/?token=" + server_->token(), {});
  EXPECT_EQ(res.result(), http::status::see_other);
  EXPECT_EQ(res[http::field::location], "/");
  std::string cookie(res[http::field::set_cookie]);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  EXPECT_EQ(get("/?token=bad", {}).result(), http::status::unauthorized);
  EXPECT_EQ(get("/", {}).result(), http::status::unauthorized);

  auto page = get("/", {{"Cookie", "corvane_token=" + server_->token()}});
  ASSERT_EQ(page.result(), http::status::ok);
  EXPECT_NE(page.body().find("<html"), std::string::npos);
  EXPECT_NE(std::string(page["Content-Security-Policy"]).find("script-src 'self'"),
            std::string::npos);
  auto gz = get("/", {{"Authorization", "Bearer " + server_->token()}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz[http::field::content_encoding], "gzip");
  EXPECT_EQ(static_cast<unsigned char>(gz.body()[0]), 0x1f);

  EXPECT_EQ(get("/missing.js", {{"Authorization", "Bearer " + server_->token()}}).result(),
            http::status::not_found);
  EXPECT_EQ(get("/", {{"Authorization", "Bearer " + server_->token()},
                      {"Origin", "http://evil.example"}})
                .result(),
            http::status::forbidden);
}

TEST_F(ServerFixture, SlowReaderIsClosedInsteadOfBlockingEmit) {
  WindowServerOptions opts;
  opts.max_queue_frames = 64;
  start(opts);
  Client c;
  ASSERT_FALSE(connect(c));
  // The client reads nothing; emit must keep returning at once.
  auto t0 = std::chrono::steady_clock::now();
  std::string big(64 * 1024, 'x');
  for (int i = 0; i < 2000; ++i) server_->emit("test://big", big);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  for (int i = 0; i < 200 && server_->connection_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->connection_count(), 0u);
}

}  // namespace
