/*
 * Drives HttpClient through real sockets against servers inside the test process. The fixture runs
 * an io_context on two threads; a request is spawned there as a coroutine and the test thread
 * waits on its future. Server handlers script the response byte by byte where timing or framing
 * matters, and the recorded requests show what really went over the wire. Failures of a request
 * come back as an error in the Result, while cancellation and shutdown surface as an
 * operation_aborted exception from the future. Proxy and TLS tests add a scoped environment and a
 * small OpenSSL server.
 */
#include "core/http_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "support/mock_http_server.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <list>
#include <thread>

namespace corvane {
namespace http_client_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using corvane::test::MockServer;

// Sends headers and a first piece of a long body, then trickles until the client goes away.
void stalling_body(MockServer::Conn& c) {
  // Only 7 of the 100000 announced bytes are sent, so the client has to go on waiting for the
  // rest.
  c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\npartial");
  c.wait_closed(5s);
}

std::string gzip(std::string_view in) {
  z_stream z{};
  // Window bits of 31 mean 15 for a 32 KiB window plus 16, which tells zlib to write a gzip
  // wrapper instead of its own.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size for this stream's settings, so it needs the initialised
  // stream. With that much room a single Z_FINISH call completes the output.
  std::string out(deflateBound(&z, in.size()), '\0');
  // zlib's input pointer is not const by default, but deflate does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the worst-case buffer down to the bytes written; total_out has to be read before the
  // stream is ended.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Binds to port 0 on loopback so that the kernel picks a free port, reads the number back and
// closes the socket. Nothing ever listened on it, so a connection there is refused.
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Leaves the other fields at their defaults, so a test sets just the ones it is about.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// co_spawn with a completion token needs a default-constructible result; Result<T> is not one.
using MaybeResult = std::optional<Result<HttpResponse>>;
// Takes the operation by value so that it lives in this coroutine's frame. A normal return always
// fills the optional; an exception passes through to the future.
asio::awaitable<MaybeResult> boxed(asio::awaitable<Result<HttpResponse>> op) {
  co_return co_await std::move(op);
}

// An exception_ptr can be inspected only by rethrowing it. Another error code or another exception
// type gives false, so a test cannot mistake some other failure for a cancellation.
bool is_aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two threads let one handler run while another is busy, so tests that share state with a
    // coroutine have to use a strand.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
    client_ = std::make_unique<HttpClient>(ctx_.get_executor());
  }
  void TearDown() override {
    // The client goes first, while the context whose executor it was given still runs. Then the
    // guard is released and the context stopped, so that run() returns and the threads can be
    // joined; joining before that would hang.
    client_.reset();
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // The request begins on the context's threads, not on the caller's. The future rethrows whatever
  // ends the coroutine, which is how the cancellation tests see their exception.
  std::future<MaybeResult> start(HttpRequest r) {
    return asio::co_spawn(ctx_, boxed(client_->send(std::move(r))), asio::use_future);
  }
  // Blocks the calling thread until the request ends. That makes it fine for callbacks to capture
  // the test's locals by reference, but it must not be called from a context thread.
  Result<HttpResponse> fetch(HttpRequest r) { return *start(std::move(r)).get(); }

  asio::io_context ctx_;
  // Keeps run() from returning while no request is pending; without it the threads would end
  // before the first one. It is declared after ctx_, which it refers to.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpClient> client_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBody) {
  MockServer server([](const MockServer::Request&, MockServer::Conn& c) {
    c.send(MockServer::response(
        200, "hello", {{"Content-Type", "text/plain"}, {"X-Multi", "a"}, {"X-Multi", "b"}}));
  });
  HttpRequest req = get(server.url("/path?q=1"));
  // An empty value needs care: libcurl reads a header line with nothing after the colon as an
  // order to drop that header. The server must still see X-Empty.
  req.headers = {{"X-Custom", "1"}, {"X-Empty", ""}};

  auto r = fetch(req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->effective_url, server.url("/path?q=1"));
  // Names come back in lower case, and a repeated header keeps one entry per value.
  EXPECT_EQ(r->header("content-type"), "text/plain");
  EXPECT_THAT(r->headers,
              ::testing::IsSupersetOf({std::pair<std::string, std::string>("x-multi", "a"),
                                       std::pair<std::string, std::string>("x-multi", "b")}));

  auto blocking = client_->send_blocking(req);
  ASSERT_TRUE(blocking.ok()) << blocking.error().text();
  EXPECT_EQ(blocking->body, "hello");

  auto seen = server.requests();
  // One request from the coroutine and one from send_blocking; the checks look at the first.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/path?q=1");
  EXPECT_EQ(seen[0].header("x-custom"), "1");
  EXPECT_EQ(seen[0].header("x-empty"), "");
  EXPECT_THAT(seen[0].header("user-agent").value_or(""), StartsWith("Corvane/"));
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotErrors) {
  for (int status : {404, 500, 503}) {
    MockServer server([status](const MockServer::Request&, MockServer::Conn& c) {
      c.send(MockServer::response(status, "problem"));
    });
    auto r = fetch(get(server.url("/")));
    // ok() says that a response arrived, not that the server was content. Callers have to look at
    // the status themselves.
    ASSERT_TRUE(r.ok()) << status << ": " << r.error().text();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "problem");
  }
}

TEST_F(HttpClientTest, SendsMethodsBodiesAndHeaders) {
  struct Case {
    std::string method, body;
    HttpHeaders headers;
    std::optional<std::string> content_type;  // as the server should see it
  };
  // content_type is what the server should receive, with nullopt for no such header. libcurl adds
  // a form type to a POST by itself, which the "raw" case rules out. 3 << 20 is 3 MiB.
  const std::vector<Case> cases = {
      {"POST", R"({"a":1})", {{"Content-Type", "application/json"}}, "application/json"},
      {"POST", "raw", {}, std::nullopt},  // no form type slipped in
      {"POST",
       std::string(3 << 20, 'b'),
       {{"Content-Type", "application/octet-stream"}},
       "application/octet-stream"},  // large enough for libcurl to want "100 Continue"
      {"PUT", "put-body", {{"Content-Type", "text/plain"}}, "text/plain"},
      {"PATCH", "patch-body", {{"Content-Type", "text/plain"}}, "text/plain"},
      {"DELETE", "", {}, std::nullopt},
      {"HEAD", "", {}, std::nullopt},
  };
  // Echoes method and body, so a PUT of put-body must come back as "PUT:put-body".
  MockServer server([](const MockServer::Request& req, MockServer::Conn& c) {
    c.send(MockServer::response(200, req.method + ":" + req.body, {}, req.method == "HEAD"));
  });
  for (const auto& tc : cases) {
    HttpRequest req = get(server.url("/echo"));
    req.method = tc.method;
    req.body = tc.body;
    req.headers = tc.headers;
    auto r = fetch(req);
    ASSERT_TRUE(r.ok()) << tc.method << ": " << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.method == "HEAD" ? "" : tc.method + ":" + tc.body) << tc.method;
    // Requests run one after another here, so the last recorded one belongs to this case.
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, tc.method);
    EXPECT_EQ(seen.body, tc.body);
    EXPECT_EQ(seen.header("content-type"), tc.content_type) << tc.method;
    EXPECT_EQ(seen.header("expect"), std::nullopt) << tc.method;
  }
}

TEST_F(HttpClientTest, DecodesGzipAndCapsTheDecodedSize) {
  const std::string plain(100000, 'z');
  MockServer server([&](const MockServer::Request& req, MockServer::Conn& c) {
    // A client that does not offer gzip gets a 406, which makes the status check below fail.
    bool accepts = req.header("accept-encoding").value_or("").find("gzip") != std::string::npos;
    c.send(accepts ? MockServer::response(200, gzip(plain), {{"Content-Encoding", "gzip"}})
                   : MockServer::response(406, ""));
  });
  auto r = fetch(get(server.url("/gz")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, plain);

  // The cap counts bytes after decoding. A run of 100000 equal characters shrinks to a tiny
  // message, so a cap on received bytes would let the whole body through.
  HttpRequest capped = get(server.url("/gz"));
  capped.max_body_bytes = 10000;  // far above the compressed size, below the decoded one
  auto c = fetch(capped);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "response body exceeds the limit of 10000 bytes");
  EXPECT_TRUE(c.error().is(kBodyTooLargeReason));
}

TEST_F(HttpClientTest, RefusesBodiesOverTheCap) {
  const std::string body(100, 'x');
  MockServer server([&](const MockServer::Request& req, MockServer::Conn& c) {
    if (req.target == "/announced") {
      c.send(MockServer::response(200, body));
    } else {  // chunked: the size is only known while reading
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
      // Chunk sizes are in hex: "a" announces 10 bytes, so ten chunks make 100 without a
      // Content-Length.
      for (int i = 0; i < 10; ++i) c.send(fmt::format("a\r\n{}\r\n", body.substr(0, 10)));
      c.send("0\r\n\r\n");
    }
  });
  // The last two paths get the same chunked response; the third one reads it through on_body, to
  // show that the cap also holds when the body is not collected.
  for (std::string path : {"/announced", "/chunked", "/chunked-streamed"}) {
    HttpRequest req = get(server.url(path));
    req.max_body_bytes = 50;
    std::string streamed;
    if (path == "/chunked-streamed")
      req.on_body = [&](std::string_view chunk) {
        streamed += chunk;
        return true;
      };
    auto r = fetch(req);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message, "response body exceeds the limit of 50 bytes") << path;
    EXPECT_TRUE(r.error().is(kBodyTooLargeReason)) << path;
    // Five chunks of 10 bytes fit; whatever would pass the cap must not reach the callback.
    EXPECT_LE(streamed.size(), 50u);
  }
  // The cap is inclusive: 100 bytes pass with a limit of 100.
  HttpRequest exact = get(server.url("/announced"));
  exact.max_body_bytes = 100;
  auto r = fetch(exact);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, body);
}

TEST_F(HttpClientTest, TimesOutOnATotalOrAnIdleDeadline) {
  MockServer server([](const MockServer::Request&, MockServer::Conn& c) { stalling_body(c); });
  struct Case {
    const char* name;
    std::chrono::milliseconds total, idle;
    const char* text;
  };
  // An idle value of 0 stands for no idle deadline. The second case leaves 10 s in total, so only
  // the idle deadline can end it in time.
  for (const Case& tc : {Case{"total", 300ms, 0ms, "timed out"},
                         Case{"idle", 10s, 200ms, "timed out: no data received for 200 ms"}}) {
    HttpRequest req = get(server.url("/slow"));
    req.timeout_total = tc.total;
    req.timeout_idle = tc.idle;
    auto t0 = Clock::now();
    auto r = fetch(req);
    auto elapsed = Clock::now() - t0;
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_THAT(r.error().message, HasSubstr(tc.text)) << tc.name;
    // The lower bound is the deadline that should fire, less 20 ms of tolerance: 280 ms for the
    // first case and 180 ms for the second. Ending earlier would mean that something other than
    // the deadline stopped the request.
    EXPECT_GE(elapsed, std::min(tc.total, tc.idle.count() ? tc.idle : tc.total) - 20ms) << tc.name;
    EXPECT_LT(elapsed, 2s) << tc.name;
  }
}

TEST_F(HttpClientTest, IdleDeadlineDoesNotCutAnActiveStream) {
  MockServer server([](const MockServer::Request&, MockServer::Conn& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    // Eight pauses of 40 ms make a stream of about 320 ms. The 150 ms idle deadline would cut it
    // if it did not start again with each piece of data.
    for (int i = 0; i < 8; ++i) {
      c.send("1\r\n.\r\n");
      c.pause(40ms);
    }
    c.send("0\r\n\r\n");
  });
  HttpRequest req = get(server.url("/trickle"));
  req.timeout_idle = 150ms;  // shorter than the stream, longer than any gap
  auto r = fetch(req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "........");
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedUnlessAsked) {
  MockServer server([](const MockServer::Request& req, MockServer::Conn& c) {
    if (req.target == "/a")
      c.send(MockServer::response(302, "redirect body", {{"Location", "/b"}, {"X-Hop", "a"}}));
    else
      c.send(MockServer::response(200, "final", {{"X-Hop", "b"}}));
  });
  auto plain = fetch(get(server.url("/a")));
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("location"), "/b");
  EXPECT_EQ(plain->body, "redirect body");
  EXPECT_EQ(server.requests().size(), 1u);

  // Both ways of reading the body must hide the intermediate response: "redirect body" may reach
  // neither r->body nor the callback. The relative Location is resolved against the first URL.
  for (bool streamed : {false, true}) {
    HttpRequest req = get(server.url("/a"));
    req.follow_redirects = true;
    std::string chunks;
    if (streamed)
      req.on_body = [&](std::string_view c) {
        chunks += c;
        return true;
      };
    auto r = fetch(req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(streamed ? chunks : r->body, "final");
    EXPECT_EQ(r->effective_url, server.url("/b"));
    EXPECT_EQ(r->header("x-hop"), "b");  // headers of the final response only
    EXPECT_EQ(std::count(r->headers.begin(), r->headers.end(),
                         std::pair<std::string, std::string>("x-hop", "a")),
              0);
  }
}

TEST_F(HttpClientTest, FollowedRedirectsKeepTheirRules) {
  MockServer server([&](const MockServer::Request& req, MockServer::Conn& c) {
    if (req.target == "/see-other")
      c.send(MockServer::response(303, "", {{"Location", "/b"}}));
    else if (req.target == "/loop")
      c.send(MockServer::response(302, "", {{"Location", "/loop"}}));
    else if (req.target == "/to-plain")
      c.send(MockServer::response(302, "", {{"Location", "http://192.0.2.1/x"}}));
    else if (req.target == "/to-disguised")
      c.send(MockServer::response(302, "", {{"Location", "http://127.0.0.1.evil.example/x"}}));
    else
      c.send(MockServer::response(200, req.method + ":" + req.body));
  });

  // A 303 after POST becomes a GET without the body.
  HttpRequest post = get(server.url("/see-other"));
  post.method = "POST";
  post.body = "form";
  post.follow_redirects = true;
  auto r = fetch(post);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Nothing follows the colon because the form body was dropped along with the POST.
  EXPECT_EQ(r->body, "GET:");

  // The redirect limit holds.
  HttpRequest loop = get(server.url("/loop"));
  loop.follow_redirects = true;
  loop.max_redirects = 3;
  auto before = server.requests().size();
  auto l = fetch(loop);
  ASSERT_FALSE(l.ok());
  EXPECT_THAT(l.error().message, HasSubstr("redirects"));
  // The first request plus the three allowed redirects; the fourth redirect is refused and not
  // sent.
  EXPECT_EQ(server.requests().size() - before, 4u);

  // With https only, a plain-http redirect elsewhere is refused before any request is made.
  for (std::string path : {"/to-plain", "/to-disguised"}) {
    HttpRequest strict = get(server.url(path));
    strict.follow_redirects = true;
    strict.redirects_https_only = true;
    strict.timeout_connect = 200ms;
    auto s = fetch(strict);
    ASSERT_FALSE(s.ok()) << path;
    EXPECT_EQ(s.error().message, "redirect to a URL that is not https refused") << path;
  }
}

TEST_F(HttpClientTest, FollowedRedirectsKeepCredentialsOnTheirOrigin) {
  // Both servers run on this machine and differ in their port, which is enough to make them
  // different origins.
  MockServer other([](const MockServer::Request&, MockServer::Conn& c) {
    c.send(MockServer::response(200, "other"));
  });
  MockServer server([&](const MockServer::Request& req, MockServer::Conn& c) {
    if (req.target == "/away")
      c.send(MockServer::response(302, "", {{"Location", other.url("/landing")}}));
    else if (req.target == "/here")
      c.send(MockServer::response(302, "", {{"Location", "/landing"}}));
    else
      c.send(MockServer::response(200, "same"));
  });
  // "/here" has to come last, because the check on the same-origin landing reads the last request
  // the first server recorded.
  for (std::string path : {"/away", "/here"}) {
    HttpRequest req = get(server.url(path));
    req.follow_redirects = true;
    req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "session=secret"}};
    auto r = fetch(req);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().text();
  }
  ASSERT_EQ(other.requests().size(), 1u);
  // The redirect itself was followed, as the single recorded request shows, but without the two
  // credential headers.
  EXPECT_EQ(other.requests()[0].header("authorization"), std::nullopt);
  EXPECT_EQ(other.requests()[0].header("cookie"), std::nullopt);
  auto landed = server.requests().back();
  EXPECT_EQ(landed.target, "/landing");
  EXPECT_EQ(landed.header("authorization"), "Bearer secret");
}

TEST_F(HttpClientTest, HttpsOnlyRedirectsStillReachLoopback) {
  // The port is known once the server exists, so the handler captures the variable by reference.
  // It is filled in before the first request is sent.
  int port = 0;
  MockServer server([&](const MockServer::Request& req, MockServer::Conn& c) {
    if (req.target == "/a")
      c.send(MockServer::response(302, "",
                                  {{"Location", fmt::format("http://localhost:{}/b", port)}}));
    else
      c.send(MockServer::response(200, "loopback"));
  });
  port = server.port();
  HttpRequest req = get(server.url("/a"));
  req.follow_redirects = true;
  // The Location is plain http, yet it is accepted because localhost counts as loopback.
  req.redirects_https_only = true;
  auto r = fetch(req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "loopback");
}

TEST_F(HttpClientTest, StreamsBodyChunksAndProgress) {
  const std::vector<std::string> pieces = {"alpha ", "beta ", "gamma"};
  MockServer server([&](const MockServer::Request&, MockServer::Conn& c) {
    // 16 is the sum of the pieces: 6 + 5 + 5.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\n\r\n");
    for (const auto& p : pieces) {
      c.send(p);
      // The pauses make the pieces arrive apart. The check asks for at least two chunks and not
      // three, as the network may still join some.
      c.pause(30ms);
    }
  });
  std::vector<std::string> chunks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  HttpRequest req = get(server.url("/stream"));
  req.on_body = [&](std::string_view c) {
    chunks.emplace_back(c);
    return true;
  };
  req.on_progress = [&](std::uint64_t got, std::uint64_t total) {
    progress.emplace_back(got, total);
  };
  auto r = fetch(req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // With on_body set the body goes to the callback alone and is not collected as well.
  EXPECT_TRUE(r->body.empty());
  EXPECT_GE(chunks.size(), 2u);
  std::string joined;
  for (const auto& c : chunks) joined += c;
  EXPECT_EQ(joined, "alpha beta gamma");
  ASSERT_FALSE(progress.empty());
  // The last report has received and total both at 16. Pairs sort by the received count first, so
  // the order check means that progress never runs backwards.
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{16}, std::uint64_t{16}));
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(HttpClientTest, BodyCallbackCanStopTheTransfer) {
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> on_body;
    const char* text;
  };
  // A callback can end the transfer by returning false or by throwing. The exception does not
  // reach the caller; its text becomes part of the error.
  const std::vector<Case> cases = {
      {"returns false", [](std::string_view) { return false; }, "request aborted"},
      {"throws", [](std::string_view) -> bool { throw std::runtime_error("disk full"); },
       "response body callback failed: disk full"},
  };
  for (const auto& tc : cases) {
    // Declared before the server so that it outlives the handler that sets it.
    std::promise<bool> closed;
    MockServer server([&](const MockServer::Request&, MockServer::Conn& c) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\nfirst");
      closed.set_value(c.wait_closed(2s));
    });
    HttpRequest req = get(server.url("/abort"));
    int calls = 0;
    req.on_body = [&](std::string_view chunk) {
      ++calls;
      return tc.on_body(chunk);
    };
    auto r = fetch(req);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(r.error().message, tc.text) << tc.name;
    // Once the callback has refused a chunk it must not be called again.
    EXPECT_EQ(calls, 1) << tc.name;
    // Reporting the error is not enough: the connection must be dropped instead of reading the
    // remaining bytes.
    EXPECT_TRUE(closed.get_future().get()) << tc.name;
  }
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineAbortsPromptly) {
  std::promise<void> started;
  std::promise<bool> closed;
  MockServer server([&](const MockServer::Request&, MockServer::Conn& c) {
    started.set_value();
    stalling_body(c);
    // The stall ends when the client leaves or when the server is being stopped. Only the first
    // should count as a close, so the stopping state is reported inverted.
    closed.set_value(!c.stopping());
  });
  // A cancellation_signal may not be emitted while the coroutine runs on another thread. The
  // coroutine and the posted emit share this strand, which keeps them apart on a context with two
  // threads.
  auto strand = asio::make_strand(ctx_);
  asio::cancellation_signal signal;
  auto future = asio::co_spawn(strand, boxed(client_->send(get(server.url("/slow")))),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  ASSERT_EQ(started.get_future().wait_for(2s), std::future_status::ready);
  std::this_thread::sleep_for(20ms);  // let the first bytes arrive: cancel mid-body

  auto t0 = Clock::now();
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(future.wait_for(1s), std::future_status::ready);
  // Far below the server's 5 s hold, so the request cannot have ended by waiting for the server.
  EXPECT_LT(Clock::now() - t0, 200ms);
  try {
    static_cast<void>(future.get());
    ADD_FAILURE() << "completed instead of being cancelled";
  } catch (...) {
    EXPECT_TRUE(is_aborted(std::current_exception()));
  }
  EXPECT_TRUE(closed.get_future().get()) << "the server never saw the connection close";
}

TEST_F(HttpClientTest, LosesARaceAgainstATimer) {
  using namespace asio::experimental::awaitable_operators;
  std::promise<bool> closed;
  MockServer server([&](const MockServer::Request&, MockServer::Conn& c) {
    stalling_body(c);
    closed.set_value(!c.stopping());
  });
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // The || operator returns the first side to finish and cancels the other. Index 0 would be the
    // response and index 1 the timer, which should win after 100 ms because the body never
    // completes.
    auto winner =
        co_await (client_->send(get(server.url("/slow"))) || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  auto t0 = Clock::now();
  auto winner = asio::co_spawn(ctx_, race(), asio::use_future).get();
  EXPECT_EQ(winner, 1u);
  EXPECT_LT(Clock::now() - t0, 500ms);
  // Losing the race must also close the connection, not just drop the result.
  EXPECT_TRUE(closed.get_future().get());
}

TEST_F(HttpClientTest, ShutdownAbortsInFlightTransfersAndRefusesNewOnes) {
  std::promise<void> started;
  MockServer server([&](const MockServer::Request&, MockServer::Conn& c) {
    started.set_value();
    stalling_body(c);
  });
  auto future = start(get(server.url("/slow")));
  // Waits until the server has the request, so that shutdown() meets a transfer in flight and not
  // one still to be sent.
  ASSERT_EQ(started.get_future().wait_for(2s), std::future_status::ready);
  auto t0 = Clock::now();
  client_->shutdown();
  ASSERT_EQ(future.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, 200ms);
  try {
    static_cast<void>(future.get());
    ADD_FAILURE() << "completed instead of being aborted";
  } catch (...) {
    EXPECT_TRUE(is_aborted(std::current_exception()));
  }
  // A request made after shutdown gets an ordinary error in its Result; the one in flight got an
  // exception.
  auto late = fetch(get(server.url("/late")));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "HTTP client is shut down");
}

// A runtime may stop its context with a transfer in flight; the waiting coroutine must be
// released with the context, and the client must never complete into it afterwards.
TEST(HttpClientLifetime, AContextShuttingDownReleasesItsWaitingTransfers) {
  std::promise<void> started;
  MockServer server([&](const MockServer::Request& r, MockServer::Conn& c) {
    if (r.target != "/slow") return;  // a late request must be refused before it is sent
    started.set_value();
    stalling_body(c);
  });
  // Held by pointers, not by the fixture, so that the context can be destroyed before the client.
  auto ctx = std::make_unique<asio::io_context>();
  auto work = asio::make_work_guard(*ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&ctx] { ctx->run(); });
  auto client = std::make_unique<HttpClient>(ctx->get_executor());

  // The token is moved into the coroutine's parameters and so lives exactly as long as its frame.
  // The weak pointer tells from outside whether the frame is gone.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> frame_alive = held;
  // The lambda captures nothing: the closure is a temporary that dies after this statement, while
  // parameters are kept in the coroutine's frame.
  asio::co_spawn(
      asio::make_strand(*ctx),
      [](HttpClient& http, std::string url, std::shared_ptr<int>) -> asio::awaitable<void> {
        (void)co_await http.send(get(std::move(url)));
      }(*client, server.url("/slow"), std::move(held)),
      asio::detached);
  ASSERT_EQ(started.get_future().wait_for(2s), std::future_status::ready);

  // The threads have to be joined before the context goes, and the work guard released before it
  // too, since the guard refers to it. Destroying the context then destroys the suspended
  // coroutine.
  ctx->stop();
  for (auto& t : threads) t.join();
  work.reset();
  ctx.reset();
  EXPECT_TRUE(frame_alive.expired()) << "the awaiting coroutine outlived its context";

  // No context is left to spawn a coroutine on, so the refusal is checked through the blocking
  // call.
  auto late = client->send_blocking(get(server.url("/late")));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "HTTP client is shut down");
  // The client's destructor runs last and has to cope without the context it was built with.
  client.reset();
}

TEST_F(HttpClientTest, RunsRequestsConcurrently) {
  MockServer server([](const MockServer::Request& req, MockServer::Conn& c) {
    // The pause holds each connection open long enough to overlap with others; one after another,
    // the eight would take 1.2 s.
    c.pause(150ms);
    c.send(MockServer::response(200, req.target));
  });
  std::vector<std::future<MaybeResult>> futures;
  for (int i = 0; i < 8; ++i) futures.push_back(start(get(server.url(fmt::format("/r{}", i)))));
  for (int i = 0; i < 8; ++i) {
    auto r = *futures[i].get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Each future must hold the answer to its own target, so responses cannot be mixed up between
    // transfers.
    EXPECT_EQ(r->body, fmt::format("/r{}", i));
  }
  // Asks for some overlap, not for all eight at once, as the scheduling may vary.
  EXPECT_GT(server.max_concurrent(), 1);
}

TEST_F(HttpClientTest, ReportsARefusedConnectionAsAnError) {
  auto refused = fetch(get(fmt::format("http://127.0.0.1:{}/", unused_port())));
  ASSERT_FALSE(refused.ok());
  // Leaves out the first letter so that both Connect and connect match.
  EXPECT_THAT(refused.error().message, HasSubstr("onnect"));
}

TEST_F(HttpClientTest, RefusesInvalidRequestsBeforeSending) {
  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> change;
    const char* text;
  };
  // Each case spoils a request that is valid otherwise. Line breaks in a method or a header value
  // matter because they would end the line early and start another one in the request.
  const std::vector<Case> cases = {
      {"no scheme", [](HttpRequest& r) { r.url = "not a url"; }, "invalid URL"},
      {"ftp", [](HttpRequest& r) { r.url = "ftp://127.0.0.1/file"; },
       "invalid URL: only http and https"},
      {"file", [](HttpRequest& r) { r.url = "file:///etc/passwd"; }, "invalid URL"},
      {"no host", [](HttpRequest& r) { r.url = "http:///path"; }, "invalid URL: no valid host"},
      {"odd host", [](HttpRequest& r) { r.url = "http://127.0.0.1x/"; },
       "invalid URL: no valid host"},
      {"empty", [](HttpRequest& r) { r.url = ""; }, "invalid URL"},
      {"method", [](HttpRequest& r) { r.method = "GET /x HTTP/1.1\r\n"; }, "invalid HTTP method"},
      {"header name",
       [](HttpRequest& r) {
         r.headers = {{"Bad Name", "v"}};
       },
       "invalid HTTP header name"},
      {"header value",
       [](HttpRequest& r) {
         r.headers = {{"X-A", "v\r\nInjected: 1"}};
       },
       "invalid value of HTTP header X-A"},
      {"time-out", [](HttpRequest& r) { r.timeout_total = 0ms; },
       "HTTP time-outs must be positive"},
      {"head body",
       [](HttpRequest& r) {
         r.method = "HEAD";
         r.body = "x";
       },
       "a HEAD request has no body"},
  };
  MockServer server([](const MockServer::Request&, MockServer::Conn& c) {
    c.send(MockServer::response(200, ""));
  });
  for (const auto& tc : cases) {
    HttpRequest req = get(server.url("/"));
    tc.change(req);
    auto r = fetch(req);
    ASSERT_FALSE(r.ok()) << tc.name;
    // Compares the beginning of the message only, so details may follow it.
    EXPECT_THAT(r.error().message, StartsWith(tc.text)) << tc.name;
  }
  // Shows that the refusals happened before anything was sent, not as an answer to it.
  EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Proxy settings come from the environment; loopback never goes through a proxy.

class ScopedProxyEnv {
 public:
  // Clears both spellings of the proxy variables before setting its own, so settings of the
  // machine running the tests cannot change a result. The environment belongs to the whole
  // process, so one instance should end before the next begins.
  explicit ScopedProxyEnv(std::vector<std::pair<std::string, std::string>> set) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* v = std::getenv(name);
      // Copies the value before unsetting the variable, as the pointer from getenv may not survive
      // that. A variable set to an empty text is kept apart from one that was not set.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [n, v] : set) ::setenv(n.c_str(), v.c_str(), 1);
  }
  ~ScopedProxyEnv() {
    // Puts back the values found and unsets what was not set before, which also removes variables
    // that the test added.
    for (const auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
  }

 private:
  // Name and earlier value; nullopt means that the variable did not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HttpClientTest, UsesTheEnvironmentProxyExceptForLoopbackAndNoProxy) {
  MockServer proxy([](const MockServer::Request& req, MockServer::Conn& c) {
    c.send(MockServer::response(200, "via proxy: " + req.target));
  });
  MockServer direct([](const MockServer::Request&, MockServer::Conn& c) {
    c.send(MockServer::response(200, "direct"));
  });

  {
    // The fixture's client was built before this point, so the test passes only if the environment
    // is read later than that, not when the client is constructed.
    ScopedProxyEnv env({{"http_proxy", proxy.base()}});
    auto r = fetch(get("http://192.0.2.1/x"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    // A proxy is sent the absolute URL as its target, so the echoed text proves the route. Nothing
    // else could answer for this reserved address.
    EXPECT_EQ(r->body, "via proxy: http://192.0.2.1/x");

    for (std::string host : {"127.0.0.1", "localhost"}) {
      auto d = fetch(get(fmt::format("http://{}:{}/", host, direct.port())));
      ASSERT_TRUE(d.ok()) << host << ": " << d.error().text();
      EXPECT_EQ(d->body, "direct") << host;
    }
  }
  {
    // The proxy is still set but the host is exempt. The short time-outs bound the direct attempt.
    ScopedProxyEnv env({{"http_proxy", proxy.base()}, {"no_proxy", "192.0.2.1"}});
    HttpRequest req = get("http://192.0.2.1/x");
    req.timeout_connect = 200ms;
    req.timeout_total = 300ms;
    EXPECT_FALSE(fetch(req).ok());  // tried directly: that address does not answer
    auto d = fetch(get(direct.url("/")));
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->body, "direct");
  }
  // Just the first request went through the proxy; the loopback and exempt ones passed it by.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// TLS peers are verified; a private CA file replaces the system bundle.

struct SelfSignedCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Builds a certificate that serves as the server's own and as the CA that vouches for it, so a
  // single PEM file is enough for the client to verify the peer.
  SelfSignedCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as self-signing requires.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // The client connects to an IP address, which is matched against the alternative name. CA:TRUE
    // marks the certificate as one that may issue others.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores a copy, so this one is still ours to free.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSignedCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // Writes the certificate without the private key, which is all a client needs as its CA file.
  void write_pem(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
};

// Serves one fixed response per TLS connection, one connection at a time.
class TlsServer {
 public:
  // Listens on a loopback port picked by the kernel. The thread starts last because loop() uses
  // the context and the socket, and by then port_ is set as well.
  explicit TlsServer(const SelfSignedCert& c) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, c.cert);
    SSL_CTX_use_PrivateKey(ctx_, c.key);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    // loop() has to end before the socket is closed and the context freed, since it uses both.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Wakes every 10 ms without a connection, so a stop request is noticed soon.
      if (::poll(&p, 1, 10) <= 0) continue;
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A client that connects and then stays silent would otherwise hold the thread, and with it
      // the destructor's join. Reads give up after 2 s.
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // The handshake fails when the client rejects the certificate. No response is sent then, but
      // the cleanup below still runs.
      if (SSL_accept(ssl) == 1) {
        std::string in;
        char buf[4096];
        int n;
        // Reads up to the blank line that ends the request headers, or until the client closes or
        // the read times out.
        while (in.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
          in.append(buf, static_cast<size_t>(n));
        std::string out = MockServer::response(200, "secure");
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      }
      // OpenSSL keeps its error queue per thread. What a failed handshake leaves there could be
      // taken for an error of the next connection.
      ERR_clear_error();
      // SSL_set_fd does not hand over the descriptor, so it is closed separately after the SSL
      // object.
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(HttpClientTest, VerifiesTlsPeers) {
  SelfSignedCert cert;
  TlsServer server(cert);
  const std::string url = fmt::format("https://127.0.0.1:{}/", server.port());

  // The fixture's client has no CA file of its own, and the system's CAs do not know this fresh
  // certificate.
  auto untrusted = fetch(get(url));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_THAT(untrusted.error().message, StartsWith("TLS error: "));
  EXPECT_THAT(untrusted.error().message, HasSubstr("certificate"));

  const std::string ca = ::testing::TempDir() + "/http_client_test_ca.pem";
  cert.write_pem(ca);
  // A second client is needed as the CA file is given at construction. It is a local, so it goes
  // before TearDown stops the context.
  HttpClient trusting(ctx_.get_executor(), HttpClientOptions{.ca_file = ca});
  auto r = *asio::co_spawn(ctx_, boxed(trusting.send(get(url))), asio::use_future).get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "secure");
  std::remove(ca.c_str());
}

// ---------------------------------------------------------------------------------------------

TEST(HttpUrlChecks, TellLoopbackAndHttpsApart) {
  struct Case {
    const char* url;
    bool loopback, https_or_loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x", true, true},
      {"http://127.9.8.7/", true, true},
      {"http://[::1]:3000/", true, true},
      {"http://[::ffff:127.0.0.1]/", true, true},
      {"http://localhost/", true, true},
      {"http://LOCALHOST:1/", true, true},
      {"https://example.com/", false, true},
      {"http://example.com/", false, false},
      {"http://localhost.example.com/", false, false},
      {"http://128.0.0.1/", false, false},
      {"http://[::2]/", false, false},
      {"http://user@127.0.0.1.evil.example/", false, false},
      {"http://127.0.0.1.evil.example/", false, false},
      {"http://127.0.0.1x:80/", false, false},
      {"http://[::1]x/", false, false},
      {"https://127.0.0.1.evil.example/", false, false},
      {"ftp://example.com/", false, false},
      {"https://", false, false},
      {"not a url", false, false},
      {"", false, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(is_loopback_url(tc.url), tc.loopback) << tc.url;
    EXPECT_EQ(is_https_or_loopback(tc.url), tc.https_or_loopback) << tc.url;
  }
}

TEST(HttpUrlChecks, StatusTextsAndBaseUrls) {
  // An unknown code keeps its number in the text, as 599 and 0 show.
  const std::pair<int, const char*> statuses[] = {
      {200, "200 OK"},           {302, "302 Found"},
      {401, "401 Unauthorized"}, {404, "404 Not Found"},
      {429, "429 Too Many Requests"}, {504, "504 Gateway Timeout"},
      {599, "599 <unknown status code>"}, {0, "0 <unknown status code>"},
  };
  for (const auto& [status, text] : statuses) EXPECT_EQ(http_status_text(status), text);
  // All trailing slashes go, not just one, so a path can be appended with its own slash. A lone
  // "/" becomes empty.
  const std::pair<const char*, const char*> bases[] = {
      {"https://h/api/", "https://h/api"}, {"https://h///", "https://h"},
      {"https://h", "https://h"},          {"/", ""},
      {"", ""},
  };
  for (const auto& [url, trimmed] : bases) EXPECT_EQ(trim_base_url(url), trimmed) << url;
}

}  // namespace http_client_test
}  // namespace corvane
