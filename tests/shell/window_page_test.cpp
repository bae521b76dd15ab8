// What the window server trusts about a page, against real clients over loopback: which window
// a connection belongs to (one-time tickets traded for page keys at page load), the policy the
// page is served with, and the port it keeps from launch to launch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "platform/shell/window_server.h"
#include "support/test_util.h"
#include "support/window_client.h"

namespace corvane::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using test::http_get;
using test::IpcPage;
using test::page_key_of;
using Lifetime = WindowServer::TicketLifetime;

class WindowPages : public ::testing::Test {
 protected:
  void start(WindowServerOptions opts = {}) {
    server_ = std::make_unique<WindowServer>(io_, std::move(opts));
    // Answers with the window the server bound the calling connection to.
    server_->set_handler([](IpcRequest req, Responder res) { res.ok(req.window_label); });
    ASSERT_TRUE(server_->start().ok());
    server_->set_ready();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return server_->port(); }
  std::string cookie() const { return "corvane_token=" + server_->token(); }
  test::HttpAnswer load(const std::string& target) {
    return http_get(port(), target, {{"Cookie", cookie()}});
  }

  // The label a new /ipc connection with `key` is bound to; nullopt when it is refused.
  std::optional<std::string> label_of(const std::optional<std::string>& key) {
    IpcPage page;
    if (page.open(port(), server_->token(), key)) return std::nullopt;
    json answer = page.call(1, "whoami");
    if (!answer.is_object() || answer.value("ok", false) != true) return "(no answer)";
    return answer["result"].get<std::string>();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<WindowServer> server_;
};

TEST_F(WindowPages, TicketIsUsedOnceAndItsPageKeyKeepsTheLabelAcrossReloads) {
  start();
  const std::string ticket = server_->register_window("main", Lifetime::until_used);
  ASSERT_EQ(server_->window_url(ticket), server_->url() + "&w=" + ticket);

  // The launch address, as the window (or a browser given CORVANE_URL) opens it.
  auto first = http_get(port(), "/?token=" + server_->token() + "&w=" + ticket);
  auto key = page_key_of(first);
  ASSERT_TRUE(key) << first.status << " " << first.location;
  EXPECT_NE(*key, ticket);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_NE(first.set_cookie.find("HttpOnly"), std::string::npos);

  // A second page handed the same address, with or without the token, gets no window.
  EXPECT_EQ(http_get(port(), "/?token=" + server_->token() + "&w=" + ticket).status, 403u);
  EXPECT_EQ(load("/?w=" + ticket).status, 403u);
  // The ticket itself never binds a connection.
  EXPECT_EQ(label_of(ticket), std::nullopt);

  // Reloads of the page's address are served, and every connection of the page is "main",
  // one after another (reconnects) or at once.
  for (int reload = 0; reload < 3; ++reload) {
    auto page = load("/?w=" + *key);
    EXPECT_EQ(page.status, 200u) << "reload " << reload;
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    EXPECT_EQ(label_of(key), "main") << "reload " << reload;
  }
  IpcPage a, b;
  ASSERT_FALSE(a.open(port(), server_->token(), key));
  ASSERT_FALSE(b.open(port(), server_->token(), key));
  EXPECT_EQ(a.call(1, "whoami")["result"], "main");
  EXPECT_EQ(b.call(1, "whoami")["result"], "main");
}

TEST_F(WindowPages, WithoutAPageKeyAConnectionBelongsToNoWindow) {
  start();
  const std::string signin = server_->register_window("signin");
  auto signin_key = page_key_of(load("/?w=" + signin));  // opened on the ticket alone
  ASSERT_TRUE(signin_key);

  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> label;  // nullopt: the connection is refused
  } cases[] = {
      {"no key", std::nullopt, ""},
      {"unknown key", std::string(64, 'a'), std::nullopt},
      {"empty key", std::string(), std::nullopt},
      {"the key of another window", *signin_key, "signin"},
  };
  for (const auto& c : cases) EXPECT_EQ(label_of(c.key), c.label) << c.name;

  // The token alone opens a page of no window; an unknown ticket opens nothing.
  auto plain = http_get(port(), "/?token=" + server_->token());
  EXPECT_EQ(plain.status, 303u);
  EXPECT_EQ(plain.location, "/");
  EXPECT_EQ(http_get(port(), "/?token=" + server_->token() + "&w=" + std::string(64, 'b')).status,
            403u);
  EXPECT_EQ(load("/?w=0123").status, 403u);
}

TEST_F(WindowPages, AWrongTokenLeavesTheTicketUnused) {
  start();
  const std::string ticket = server_->register_window("main");
  EXPECT_EQ(http_get(port(), "/?token=" + std::string(64, '0') + "&w=" + ticket).status, 401u);
  EXPECT_EQ(http_get(port(), "/?w=" + ticket).status, 401u);  // no cookie either
  auto key = page_key_of(http_get(port(), "/?token=" + server_->token() + "&w=" + ticket));
  ASSERT_TRUE(key);
  EXPECT_EQ(label_of(key), "main");
}

TEST_F(WindowPages, UnusedTicketsExpireUnlessMadeToLastUntilUsed) {
  WindowServerOptions opts;
  opts.window_ticket_lifetime = std::chrono::milliseconds(30);
  start(opts);
  const std::string bounded = server_->register_window("signin");
  const std::string lasting = server_->register_window("main", Lifetime::until_used);
  const std::string prompt = server_->register_window("other");
  EXPECT_TRUE(page_key_of(load("/?w=" + prompt)));  // used within its lifetime
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(load("/?w=" + bounded).status, 403u);
  auto key = page_key_of(load("/?w=" + lasting));
  ASSERT_TRUE(key);
  EXPECT_EQ(label_of(key), "main");
}

TEST_F(WindowPages, PagePolicyNamesOnlyThisServersSocket) {
  start();
  const std::string expected_socket = "connect-src 'self' ws://127.0.0.1:" +
                                      std::to_string(port()) + ";";
  auto page = load("/");
  ASSERT_EQ(page.status, 200u);
  const std::string& csp = page.csp;
  EXPECT_EQ(csp, content_security_policy(port()));
  EXPECT_NE(csp.find(expected_socket), std::string::npos) << csp;
  EXPECT_EQ(csp.find('*'), std::string::npos) << "a wildcard source: " << csp;
  for (std::string_view directive :
       {"default-src 'self'", "script-src 'self';", "object-src 'none'", "base-uri 'none'",
        "frame-ancestors 'none'", "form-action 'none'"})
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // 'unsafe-inline' is tolerated for styles only.
  auto script = csp.substr(csp.find("script-src"));
  EXPECT_EQ(script.substr(0, script.find(';')).find("unsafe"), std::string::npos);
}

TEST_F(WindowPages, PagePolicyFramesOnlyTheAllowedOrigin) {
  start();
  EXPECT_EQ(load("/").csp.find("frame-src"), std::string::npos) << "no frames until set-up allows one";
  server_->allow_frame_origin("http://127.0.0.1:4567");
  const std::string csp = load("/").csp;
  EXPECT_EQ(csp, content_security_policy(port(), "http://127.0.0.1:4567"));
  EXPECT_TRUE(csp.ends_with("; frame-src http://127.0.0.1:4567")) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << "our page itself is still never framed";
}

// A port nobody listens on right now.
std::uint16_t free_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct PortRun {
  std::uint16_t port = 0;
  std::string file_after;
};

// Starts and stops one server that remembers its port in `file`.
PortRun run_with_port_file(const fs::path& file) {
  asio::io_context io;
  WindowServerOptions opts;
  opts.port_file = file;
  WindowServer server(io, opts);
  EXPECT_TRUE(server.start().ok());
  PortRun run{server.port(), test::read_file(file)};
  server.stop();
  return run;
}

TEST(WindowPort, RemembersItsPortAndFallsBackWhenItIsTakenOrTheFileIsDamaged) {
  test::TempDir dir;
  const fs::path file = dir.path() / "data" / "window-port";  // the folder is made as needed

  PortRun first = run_with_port_file(file);
  ASSERT_NE(first.port, 0);
  EXPECT_EQ(first.file_after, std::to_string(first.port) + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run_with_port_file(file).port, first.port) << "a free port is kept";

  const std::uint16_t chosen = free_port();
  test::write_file(file, std::to_string(chosen) + "\n");
  EXPECT_EQ(run_with_port_file(file).port, chosen);

  {
    // Someone else listens on the remembered port: a new one, and that one is remembered.
    asio::io_context ctx;
    asio::ip::tcp::acceptor holder(ctx, {asio::ip::make_address("127.0.0.1"), chosen});
    PortRun busy = run_with_port_file(file);
    EXPECT_NE(busy.port, chosen);
    EXPECT_EQ(busy.file_after, std::to_string(busy.port) + "\n");
  }

  for (std::string damaged : {std::string(""), std::string("abc"), std::string("0\n"),
                              std::string("65536\n"), std::string("-1"), std::string(" 8080"),
                              std::string("80a"), std::string("8080\n\n"),
                              std::string("\x00\x01\x02", 3), std::string(4096, '7')}) {
    test::write_file(file, damaged);
    PortRun run = run_with_port_file(file);
    EXPECT_NE(run.port, 0) << "damaged file " << json(damaged).dump();
    EXPECT_EQ(run.file_after, std::to_string(run.port) + "\n") << json(damaged).dump();
  }
}

TEST(WindowPort, AFileThatCannotBeWrittenStillStartsTheServer) {
  test::TempDir dir;
  test::write_file(dir.path() / "not-a-folder", "x");
  PortRun run = run_with_port_file(dir.path() / "not-a-folder" / "window-port");
  EXPECT_NE(run.port, 0);
}

}  // namespace
}  // namespace corvane::shell
