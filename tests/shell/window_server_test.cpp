// The window server against real clients over loopback: Beast HTTP and WebSocket.
#include "platform/shell/window_server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "core/json_strict.h"
#include "platform/shell/ipc_connection.h"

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

// `depth` arrays, one inside the other.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// `depth` objects, one inside the other.
std::string nested_objects(std::size_t depth) {
  std::string s;
  s.reserve(depth * 6 + 4);
  for (std::size_t i = 0; i < depth; ++i) s += R"({"b":)";
  s += "null";
  s.append(depth, '}');
  return s;
}

class ServerFixture : public ::testing::Test {
 protected:
  void start(WindowServerOptions opts = {}, bool ready = true) {
    server_ = std::make_unique<WindowServer>(opts);
    server_->set_handler([this](IpcRequest req, Responder res) {
      if (req.cmd == "plugin:event|emit") {
        // What the framework's emit does: the payload is copied into an event and written.
        server_->emit(req.args.value("event", ""), req.args.value("payload", json()));
        res.ok(nullptr);
      } else if (req.cmd == "chat_run_preserve_output") {
        // What the message reader does with `blocks`: any value, copied, then stored as text.
        json blocks = req.args.value("message", json::object()).value("blocks", json());
        res.ok(blocks.dump().size());
      } else if (req.cmd == "count") {
        res.ok(req.args.size());
      } else if (req.cmd == "size") {
        res.ok(req.args.value("x", std::string()).size());
      } else if (req.cmd == "echo") {
        json out = req.args;
        out["window"] = req.window_label;
        res.ok(out);
      } else if (req.cmd == "echo_text") {
        // The same answer, written by the handler itself.
        json out = req.args;
        out["window"] = req.window_label;
        res.ok_text(corvane::json_frame_text(out));
      } else if (req.cmd == "later") {
        // Answer from another thread, after the handler returned.
        std::thread([r = std::move(res)]() mutable { r.ok("late"); }).detach();
      } else if (req.cmd == "forget") {
        // The responder is dropped unanswered.
      } else if (req.cmd == "emit") {
        for (int i = 0; i < req.args.value("count", 0); ++i) server_->emit("test://seq", i);
        res.ok(nullptr);
      } else if (req.cmd == "emit_around") {
        // `before` events, the answer, `after` events, all queued before any of them is
        // written but the first: the handler runs on the thread that writes.
        const std::string fill(req.args.value("fill", std::size_t{0}), 'x');
        int i = 0;
        for (int n = req.args.value("before", 0); n > 0; --n)
          server_->emit("test://seq", {{"i", i++}, {"fill", fill}});
        res.ok("answer");
        for (int n = req.args.value("after", 0); n > 0; --n)
          server_->emit("test://seq", {{"i", i++}, {"fill", fill}});
      } else {
        res.fail("Command " + req.cmd + " not found");
      }
    });
    ASSERT_TRUE(server_->start().ok());
    if (ready) server_->set_ready();
  }

  void TearDown() override {
    if (server_) server_->stop();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  struct Client {
    asio::io_context ctx;
    websocket::stream<tcp::socket> ws{ctx};
    std::vector<json> pending;  // frames of the last array message not yet read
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

  // Starts the server with that gap between event messages and connects `c`.
  beast::error_code start_with_event_gap(std::chrono::milliseconds gap, Client& c) {
    WindowServerOptions opts;
    opts.event_gap = gap;
    start(opts);
    return connect(c);
  }

  json call(Client& c, const json& req) {
    c.ws.write(asio::buffer(req.dump()));
    return read(c);
  }
  // The next frame: one message, or the next element of an array message.
  json read(Client& c) {
    if (c.pending.empty()) {
      json message = read_message(c);
      if (!message.is_array()) return message;
      c.pending.assign(message.begin(), message.end());
      std::reverse(c.pending.begin(), c.pending.end());
    }
    json frame = std::move(c.pending.back());
    c.pending.pop_back();
    return frame;
  }
  json read_message(Client& c) {
    beast::flat_buffer buf;
    c.ws.read(buf);
    return json::parse(beast::buffers_to_string(buf.data()));
  }
  // The next answer, past the events pushed before it.
  json answer(Client& c) {
    for (;;) {
      json frame = read(c);
      if (!frame.contains("event")) return frame;
    }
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
      // Cut short: the id counts only when its token ended before the cut, so a call 15706
      // cut after "15" does not settle the page's call 15.
      {R"({"id": 15)", nullptr, "not a JSON object ("},
      {R"({"id":15 )", nullptr, "not a JSON object ("},
      {R"({"id":15,)", 15, "not a JSON object ("},
      {R"({"id":15,"cmd":)", 15, "not a JSON object ("},
      {R"({"id" : 15 , "cmd":"ec)", 15, "not a JSON object ("},
      {R"({"cmd":"echo","id":15)", nullptr, "not a JSON object ("},
      {R"({"cmd":"echo","id":15})" "}", 15, "not a JSON object ("},
      {R"({"id":15.)", nullptr, "not a JSON object ("},
      {R"({"id":1e)", nullptr, "not a JSON object ("},
      {R"({"id":"15",)", nullptr, "not a JSON object ("},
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

// Hostile frames get an answer and the connection goes on. A value nested far deeper than the
// strict reader's cap would make every later copy of it recurse once per level (a stack
// overflow at 100,000 levels, in a frame of 200 KB): such a frame is refused at the entrance,
// with its id when the id comes before the fault. The deepest frames the cap admits reach the
// handlers and are copied and written without harm.
TEST_F(ServerFixture, HostileFramesAreAnsweredAndTheServerGoesOn) {
  start();
  Client c;
  ASSERT_FALSE(connect(c));
  // The frame object, `args` and, below, `message` take the first levels of the cap.
  const std::size_t admitted_payload = corvane::kMaxJsonDepth - 3;
  const std::size_t admitted_blocks = corvane::kMaxJsonDepth - 4;
  auto emit_frame = [](int id, const std::string& payload) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"cmd":"plugin:event|emit","args":{"event":"page://deep","payload":)" + payload +
           "}}";
  };
  auto blocks_frame = [](int id, const std::string& blocks) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"cmd":"chat_run_preserve_output","args":{"sessionId":"s","message":{"id":"m",)"
           R"("blocks":)" +
           blocks + "}}}";
  };
  std::string wide_object = "{";
  for (int i = 0; i < 200000; ++i) wide_object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  wide_object += "}";
  std::string wide_array = "[0";
  for (int i = 1; i < 1000000; ++i) wide_array += ",0";
  wide_array += "]";

  struct Case {
    std::string name;
    std::string frame;
    json id;
    json result;             // when the frame is a request
    std::string error_part;  // when it is refused
    bool binary = false;
  };
  const Case cases[] = {
      {"100,000 arrays deep through plugin:event|emit", emit_frame(11, nested_arrays(100000)), 11,
       nullptr, "not a JSON object (recursion limit exceeded at line 1 column "},
      {"100,000 objects deep in message.blocks", blocks_frame(12, nested_objects(100000)), 12,
       nullptr, "recursion limit exceeded"},
      {"1,000,000 arrays deep", R"({"id":13,"cmd":"echo","args":{"x":)" +
                                    nested_arrays(1000000) + "}}",
       13, nullptr, "recursion limit exceeded"},
      {"deep, with the id after the fault",
       R"({"cmd":"echo","args":{"x":)" + nested_arrays(100000) + R"(},"id":14})", nullptr,
       nullptr, "recursion limit exceeded"},
      {"the deepest payload the cap admits", emit_frame(15, nested_arrays(admitted_payload)), 15,
       nullptr, ""},
      {"one level more", emit_frame(16, nested_arrays(admitted_payload + 1)), 16, nullptr,
       "recursion limit exceeded"},
      {"the deepest blocks the cap admits", blocks_frame(17, nested_objects(admitted_blocks)), 17,
       nested_objects(admitted_blocks).size(), ""},
      {"one level more in blocks", blocks_frame(18, nested_objects(admitted_blocks + 1)), 18,
       nullptr, "recursion limit exceeded"},
      {"200,000 arguments", R"({"id":19,"cmd":"count","args":)" + wide_object + "}", 19, 200000,
       ""},
      {"a payload of 1,000,000 elements", emit_frame(20, wide_array), 20, nullptr, ""},
      {"empty", "", nullptr, nullptr, "not a JSON object (EOF while parsing a value"},
      {"garbage", "\x01garbage\x7f", nullptr, nullptr, "not a JSON object (expected value"},
      {"truncated", R"({"id":21,"cmd":"echo","args":{"a":[1,2)", 21, nullptr,
       "not a JSON object (EOF while parsing a list"},
      {"a key given twice", R"({"id":22,"cmd":"echo","args":{"a":1,"a":2}})", 22, nullptr,
       "not a JSON object (duplicate field `a`"},
      {"the id given twice", R"({"id":23,"id":24,"cmd":"echo"})", nullptr, nullptr,
       "duplicate field `id`"},
      {"text after the object", R"({"id":25,"cmd":"echo"} {"id":26})", 25, nullptr,
       "not a JSON object (trailing characters"},
      {"a byte order mark", "\xEF\xBB\xBF{\"id\":27,\"cmd\":\"echo\"}", nullptr, nullptr,
       "not a JSON object (expected value"},
      {"an id that is a float", R"({"id":1.0,"cmd":"echo"})", nullptr, nullptr,
       "`id` must be an unsigned integer"},
      {"an id beyond 64 bits", R"({"id":18446744073709551616,"cmd":"echo"})", nullptr, nullptr,
       "`id` must be an unsigned integer"},
      {"a binary frame", std::string("\x00\xff\x10", 3), nullptr, nullptr,
       "binary frames are not accepted", true},
  };
  int next = 1000;
  for (const Case& k : cases) {
    c.ws.binary(k.binary);
    c.ws.write(asio::buffer(k.frame));
    c.ws.text(true);
    json res = answer(c);
    EXPECT_EQ(res["id"], k.id) << k.name;
    if (k.error_part.empty()) {
      EXPECT_EQ(res["ok"], true) << k.name << ": " << res.dump().substr(0, 300);
      EXPECT_EQ(res["result"], k.result) << k.name;
    } else {
      EXPECT_EQ(res["ok"], false) << k.name;
      const std::string error = res.value("error", "");
      EXPECT_TRUE(error.starts_with("invalid IPC request: ")) << k.name << ": " << error;
      EXPECT_NE(error.find(k.error_part), std::string::npos) << k.name << ": " << error;
    }
    // The server lives and the connection answers the next request.
    c.ws.write(asio::buffer(json({{"id", next}, {"cmd", "count"}}).dump()));
    EXPECT_EQ(answer(c), json({{"id", next}, {"ok", true}, {"result", 0}})) << "after " << k.name;
    ++next;
  }
}

// The frame cap is on the frame's bytes: a frame of exactly the cap is read and answered, one
// byte more closes that connection only, and the server takes the next one.
TEST_F(ServerFixture, FrameAtTheSizeCapIsReadAndOneByteMoreClosesOnlyThatConnection) {
  start();
  const std::size_t cap = WindowServerOptions{}.max_frame_bytes;
  const std::string head = R"({"id":31,"cmd":"size","args":{"x":")", tail = R"("}})";
  const std::size_t fill = cap - head.size() - tail.size();
  Client c;
  ASSERT_FALSE(connect(c));
  c.ws.write(asio::buffer(head + std::string(fill, 'a') + tail));
  EXPECT_EQ(read(c), json({{"id", 31}, {"ok", true}, {"result", fill}}));

  const std::string over = head + std::string(fill + 1, 'a') + tail;
  ASSERT_EQ(over.size(), cap + 1);
  beast::error_code ec;
  c.ws.write(asio::buffer(over), ec);  // may already fail: the server closes mid-frame
  if (!ec) {
    beast::flat_buffer buf;
    c.ws.read(buf, ec);
  }
  EXPECT_TRUE(ec);
  Client next;
  ASSERT_FALSE(connect(next));
  EXPECT_EQ(call(next, {{"id", 32}, {"cmd", "count"}})["result"], 0);
}

// Answers are the sorted-key objects the page reads, written byte for byte as a json object
// of those members would be.
TEST_F(ServerFixture, AnswersAreWrittenWithSortedKeys) {
  start();
  // A connection without a page key belongs to no window, so its label is empty.
  Client c;
  ASSERT_FALSE(connect(c));
  auto raw = [&](const std::string& frame) {
    c.ws.write(asio::buffer(frame));
    beast::flat_buffer buf;
    c.ws.read(buf);
    return beast::buffers_to_string(buf.data());
  };
  EXPECT_EQ(raw(R"({"id":18446744073709551615,"cmd":"echo","args":{"z":"\u00e9","a":[1.5]}})"),
            R"({"id":18446744073709551615,"ok":true,"result":{"a":[1.5],"window":"","z":"é"}})");
  EXPECT_EQ(raw(R"({"id":2,"cmd":"nope \"x\""})"),
            R"({"error":"Command nope \"x\" not found","id":2,"ok":false})");
  // An answer the handler wrote as text goes out byte for byte as the value would.
  const std::string args = R"("args":{"z":"\u00e9","a":[1.5,1e300,-0.0],"c":"\ud83d\ude00\u0001"}})";
  EXPECT_EQ(raw(R"({"id":3,"cmd":"echo_text",)" + args), raw(R"({"id":3,"cmd":"echo",)" + args));
}

// stop() returns promptly although pages still hold connections (an idle keep-alive HTTP one
// and an /ipc one): the /ipc one is closed at once, the idle one when the server goes.
TEST_F(ServerFixture, StopEndsOpenConnectionsPromptly) {
  start();
  Client c;
  ASSERT_FALSE(connect(c));
  asio::io_context ctx;
  tcp::socket idle(ctx);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
  for (int i = 0; i < 200 && server_->connection_count() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  beast::flat_buffer buf;
  beast::error_code ec;
  c.ws.read(buf, ec);
  EXPECT_TRUE(ec);
  server_.reset();
  char byte;
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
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

// Events waiting together in a page's queue go as one message, an array of their frames in
// order, within the caps; the first is already being written when the others arrive, an answer
// always goes alone in its place, and an event alone is a frame as it always was.
TEST_F(ServerFixture, QueuedEventsGoAsOneArrayMessage) {
  // Only the grouping of what waits behind a write is looked at here: no gap between streams.
  Client c;
  ASSERT_FALSE(start_with_event_gap(std::chrono::milliseconds(0), c));
  struct Case {
    const char* name;
    int before;
    int after;
    std::size_t fill;
    std::vector<int> messages;  // frames in each message; 0: the answer, 1: a lone frame
  };
  const Case cases[] = {
      {"a lone event", 1, 0, 0, {1, 0}},
      {"events behind the first", 500, 0, 0, {1, 499, 0}},
      {"events on both sides of the answer", 3, 4, 0, {1, 2, 0, 4}},
      {"more than 512 events", 1200, 0, 0, {1, 512, 512, 175, 0}},
      {"more than 256 KiB of events", 4, 0, 100 * 1024, {1, 2, 1, 0}},
      {"events above 256 KiB each", 3, 0, 300 * 1024, {1, 1, 1, 0}},
  };
  std::uint64_t id = 100;
  for (const auto& k : cases) {
    const json args = {{"before", k.before}, {"after", k.after}, {"fill", k.fill}};
    c.ws.write(asio::buffer(json({{"id", ++id}, {"cmd", "emit_around"}, {"args", args}}).dump()));
    int next = 0;
    std::vector<int> shape;
    for (std::size_t m = 0; m < k.messages.size(); ++m) {
      json message = read_message(c);
      std::vector<json> frames;
      if (message.is_array()) {
        ASSERT_GT(message.size(), 1u) << k.name;
        frames.assign(message.begin(), message.end());
      } else {
        frames.push_back(message);
      }
      if (message.is_object() && message.contains("id")) {
        EXPECT_EQ(message, json({{"id", id}, {"ok", true}, {"result", "answer"}})) << k.name;
        shape.push_back(0);
        continue;
      }
      shape.push_back(static_cast<int>(frames.size()));
      for (const json& f : frames) {
        ASSERT_EQ(f["event"], "test://seq") << k.name;
        ASSERT_EQ(f["payload"]["i"], next++) << k.name;
        ASSERT_EQ(f["payload"]["fill"].get<std::string>().size(), k.fill) << k.name;
      }
    }
    EXPECT_EQ(shape, k.messages) << k.name;
    EXPECT_EQ(next, k.before + k.after) << k.name;
  }
  // Nothing stray after the last case.
  EXPECT_EQ(call(c, {{"id", 1}, {"cmd", "echo"}})["id"], 1);
}

// A stream of events leaves one message per gap: the first event at once, the ones right behind
// it together once the gap is over; an answer does not wait for the gap, and the events queued
// before it go first, in their place.
TEST_F(ServerFixture, EventsOfAStreamWaitOutTheGapAndAnAnswerCutsItShort) {
  Client c;
  ASSERT_FALSE(start_with_event_gap(std::chrono::milliseconds(200), c));
  for (int i = 0; i < 200 && server_->connection_count() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto frames_of = [](const json& message) {
    std::vector<json> out;
    if (message.is_array()) out.assign(message.begin(), message.end());
    else out.push_back(message);
    return out;
  };
  auto payloads = [&](const json& message) {
    std::vector<int> out;
    for (const json& f : frames_of(message)) out.push_back(f.value("payload", -1));
    return out;
  };

  server_->emit("test://seq", 0);
  EXPECT_EQ(payloads(read_message(c)), std::vector<int>({0}));
  const auto first_read = std::chrono::steady_clock::now();
  for (int i = 1; i < 4; ++i) server_->emit("test://seq", i);
  EXPECT_EQ(payloads(read_message(c)), std::vector<int>({1, 2, 3}));
  EXPECT_GE(std::chrono::steady_clock::now() - first_read, std::chrono::milliseconds(100));

  // Within the next gap: two events wait, then an answer comes.
  for (int i = 4; i < 6; ++i) server_->emit("test://seq", i);
  const auto asked = std::chrono::steady_clock::now();
  c.ws.write(asio::buffer(json({{"id", 7}, {"cmd", "echo"}}).dump()));
  EXPECT_EQ(payloads(read_message(c)), std::vector<int>({4, 5}));
  json answer = read_message(c);
  EXPECT_EQ(answer["id"], 7);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(150));
}

// A long frame may come in parts; the parts of several frames interleave with each other and
// with whole frames; parts that do not follow the form are answered, and parts beyond the size
// cap close the connection as an oversized frame does.
TEST_F(ServerFixture, FramesInPartsAreReadAsOneFrame) {
  WindowServerOptions opts;
  opts.max_frame_bytes = 64 * 1024;
  start(opts);
  Client c;
  ASSERT_FALSE(connect(c));
  auto send = [&](const std::string& text) { c.ws.write(asio::buffer(text)); };
  const std::string one = json({{"id", 1}, {"cmd", "echo"}, {"args", {{"x", "半个字也不丢"}}}}).dump();
  const std::string two = json({{"id", 2}, {"cmd", "echo"}, {"args", {{"x", std::string(40000, 'b')}}}}).dump();

  send("+11:" + one.substr(0, 10));
  send("+22:" + two.substr(0, 20000));
  send(json({{"id", 3}, {"cmd", "echo"}, {"args", {{"x", "whole"}}}}).dump());
  EXPECT_EQ(answer(c)["result"]["x"], "whole");
  // Each part is whole characters, as a text message must be.
  send("+11:" + one.substr(10, 4));
  send("=11:" + one.substr(14));
  json a1 = answer(c);
  EXPECT_EQ(a1["id"], 1);
  EXPECT_EQ(a1["result"]["x"], "半个字也不丢");
  send("=22:" + two.substr(20000));
  json a2 = answer(c);
  EXPECT_EQ(a2["id"], 2);
  EXPECT_EQ(a2["result"]["x"].get<std::string>().size(), 40000u);
  // A last part with nothing before it is a whole frame.
  send("=5:" + json({{"id", 5}, {"cmd", "echo"}}).dump());
  EXPECT_EQ(answer(c)["id"], 5);

  const char* malformed[] = {"+:x", "+1x:y", "=12345678901234567:{}", "+no colon", "="};
  for (const char* text : malformed) {
    send(text);
    json err = answer(c);
    EXPECT_TRUE(err["id"].is_null()) << text;
    EXPECT_EQ(err["error"], "invalid IPC request: malformed frame part") << text;
  }
  for (int tag = 100; tag < 104; ++tag) send("+" + std::to_string(tag) + ":{");
  send("+104:{");
  EXPECT_EQ(answer(c)["error"], "invalid IPC request: too many frames in parts at once");
  // A part that completes a broken frame is answered as that frame would be.
  send("=100:nonsense");
  EXPECT_FALSE(answer(c)["ok"].get<bool>());
  EXPECT_EQ(call(c, {{"id", 6}, {"cmd", "echo"}})["id"], 6);

  // Parts that together pass the cap close the connection.
  const std::string slice(40 * 1024, 'a');
  beast::error_code ec;
  c.ws.write(asio::buffer("+7:" + slice), ec);
  if (!ec) c.ws.write(asio::buffer("+7:" + slice), ec);
  if (!ec) {
    beast::flat_buffer buf;
    c.ws.read(buf, ec);
  }
  EXPECT_TRUE(ec);
}

// Emitted from another thread while the page reads: whatever the grouping, every event arrives
// once and in order.
TEST_F(ServerFixture, EventsFromAnotherThreadArriveInOrderWhateverTheGrouping) {
  start();
  Client c;
  ASSERT_FALSE(connect(c));
  for (int i = 0; i < 200 && server_->connection_count() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  constexpr int kCount = 20000;
  std::thread emitter([&] {
    for (int i = 0; i < kCount; ++i) server_->emit("test://seq", i);
    server_->emit("test://end", nullptr);
  });
  int messages = 0;
  int next = 0;
  for (;;) {
    if (c.pending.empty()) ++messages;
    json frame = read(c);
    if (frame["event"] == "test://end") break;
    ASSERT_EQ(frame["payload"], next) << "after " << messages << " messages";
    ++next;
  }
  emitter.join();
  EXPECT_EQ(next, kCount);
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
  // The client reads nothing; emit must keep returning at once. (A blocked emit would wait
  // forever; the bound only leaves a loaded machine room to copy the 128 MB.)
  auto t0 = std::chrono::steady_clock::now();
  std::string big(64 * 1024, 'x');
  for (int i = 0; i < 2000; ++i) server_->emit("test://big", big);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  for (int i = 0; i < 200 && server_->connection_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->connection_count(), 0u);
}

// A stopping server waits for the holds other threads took on its connections (an answer
// being queued as the server stops), so that no connection outlives the io_context of its
// socket; once it has stopped, no new hold is taken.
TEST(ConnectionHolds, ClosingWaitsForTheHoldsTakenAndRefusesNewOnes) {
  corvane::shell::ConnectionHolds holds;
  std::promise<void> inside, release;
  std::thread holder([&] { holds.run([&] { inside.set_value(); release.get_future().wait(); }); });
  inside.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    holds.close_and_wait();
    closed = true;
  });
  // Once the closer has shut the gate, a new hold is refused, and the closer still waits.
  bool ran = true;
  while (ran) {
    ran = holds.run([] {});
    std::this_thread::yield();
  }
  EXPECT_FALSE(closed.load()) << "the closer returned while a hold was taken";
  release.set_value();
  holder.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(holds.run([] { ADD_FAILURE() << "a hold was taken after the close"; }));
}

}  // namespace
