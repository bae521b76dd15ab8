// The real program's page, launched headless in a throw-away home: the port (and so the page's
// origin and storage) it keeps from launch to launch, the one page its launch address makes
// "main", and the agents of a crashed run that its start ends.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include <sys/stat.h>

#include <thread>

#include "agent_transport/group_records.h"
#include "support/headless_corvane.h"
#include "support/test_util.h"
#include "support/window_client.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using corvane::test::HeadlessCorvane;

// Launches the real program headless against a home that lives as long as one test, and checks
// what it keeps between runs and what its start cleans up. Each test gets its own temporary root
// and the environment built from it, so launches within a test share the port file and runtime
// folder, while separate tests share nothing. The port test goes through launch(), which starts,
// checks and stops one run; the other two hold a run open and talk to it or watch its effects.
class HeadlessWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(corvane::test::corvane_binary())) << "build the corvane target first";
    env = corvane::test::headless_home_env(root.path());
  }
  fs::path port_file() const { return root.path() / "data" / "com.corvane.app" / "window-port"; }

  // One launch: its port, what the port file holds afterwards, and a clean exit.
  std::uint16_t launch() {
    // With no URL there is no port to report, so 0 stands for a failed launch and callers compare
    // against it. A run on port 40123 must leave exactly "40123" and a newline in the file.
    HeadlessCorvane corvane(env);
    EXPECT_FALSE(corvane.url().empty()) << "no CORVANE_URL line";
    if (corvane.url().empty()) return 0;
    const std::uint16_t port = corvane.port();
    EXPECT_EQ(corvane::test::read_file(port_file()), std::to_string(port) + "\n");
    auto status = corvane.stop();
    EXPECT_TRUE(status && status->success()) << "corvane did not exit cleanly";
    return port;
  }

  corvane::test::TempDir root;
  std::vector<std::pair<std::string, std::string>> env;
};

TEST_F(HeadlessWindow, KeepsItsPortWhenFreeAndFallsBackWhenTakenOrDamaged) {
  const std::uint16_t first = launch();
  ASSERT_NE(first, 0);
  EXPECT_EQ(launch(), first) << "a free port is bound again";

  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  // Filled only by the first case. The tests on it below let the damaged-file cases land on any
  // nonzero port, even the first one.
  std::optional<boost::asio::ip::tcp::acceptor> holder;
  boost::asio::io_context ctx;
  const Case fall_backs[] = {
      {"the port is taken",
       [&] {
         // Constructing the acceptor binds and listens at once, so the port is occupied although
         // the io_context never runs.
         holder.emplace(ctx, boost::asio::ip::tcp::endpoint(
                                 boost::asio::ip::make_address("127.0.0.1"), first));
       }},
      {"the file is damaged", [&] { corvane::test::write_file(port_file(), "not a port\n"); }},
      {"the file names port 0", [&] { corvane::test::write_file(port_file(), "0\n"); }},
  };
  std::uint16_t previous = first;
  for (const auto& c : fall_backs) {
    c.prepare();
    const std::uint16_t port = launch();
    EXPECT_NE(port, 0) << c.name;
    if (holder) EXPECT_NE(port, first) << c.name;
    previous = port;
    holder.reset();
  }
  // The last fallback launch rewrote the bad file, so this plain launch must read that port back
  // and bind it again.
  EXPECT_EQ(launch(), previous) << "the new port is the one kept";
}

TEST_F(HeadlessWindow, LaunchAddressMakesOnePageMainAndItsReloadsStayMain) {
  HeadlessCorvane corvane(env);
  ASSERT_FALSE(corvane.url().empty()) << "no CORVANE_URL line";
  const std::uint16_t port = corvane.port();
  const std::string token = corvane.token();
  const std::string cookie = "corvane_token=" + token;

  // The first request uses up the launch address and yields the page key; the same address, or its
  // ticket sent with a valid cookie, then gets 403.
  auto key = corvane::test::page_key_of(corvane::test::http_get(port, corvane.launch_target()));
  ASSERT_TRUE(key) << "the launch address did not open a window's page";
  EXPECT_EQ(corvane::test::http_get(port, corvane.launch_target()).status, 403u)
      << "a second page claimed the launch address";
  EXPECT_EQ(corvane::test::http_get(port, "/?w=" + corvane.ticket(), {{"Cookie", cookie}}).status, 403u);

  // "Only main may notify": the check answers before any notification service is asked.
  const std::string not_main = "仅主窗口可发送通知";
  const json note = {{"title", "Corvane"}, {"body", "b"}};
  // Unlike the ticket, the key works repeatedly: each round loads the page and opens a new
  // connection with it, as a reload would.
  for (int reload = 0; reload < 2; ++reload) {
    EXPECT_EQ(corvane::test::http_get(port, "/?w=" + *key, {{"Cookie", cookie}}).status, 200u);
    corvane::test::IpcPage page;
    ASSERT_FALSE(page.open(port, token, key));
    EXPECT_EQ(page.call(1, "plugin:app|name"), (json{{"id", 1}, {"ok", true}, {"result", "Corvane"}}));
    // Only the not-main refusal is ruled out. The call may still fail for another reason, such as
    // no notification service, and on success the missing "error" reads as null.
    EXPECT_NE(page.call(2, "notification_show", note)["error"], not_main);
  }

  corvane::test::IpcPage stranger;  // has the token, but no window
  ASSERT_FALSE(stranger.open(port, token));
  EXPECT_EQ(stranger.call(1, "notification_show", note)["error"], not_main);
  json refused = stranger.call(2, "plugin:app|name");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("not allowed"), std::string::npos)
      << refused.dump();
  auto status = corvane.stop();
  EXPECT_TRUE(status && status->success());
}

// A run that crashed left an agent's group and its record in the private folder; the next
// start ends the group (its owner is gone) and drops the record.
TEST_F(HeadlessWindow, AStartEndsTheAgentsACrashedRunLeft) {
  const fs::path runtime = root.path() / "runtime";
  ::chmod(runtime.c_str(), 0700);
  fs::create_directory(runtime / "corvane");
  ::chmod((runtime / "corvane").c_str(), 0700);
  platform::SpawnOptions gone;
  gone.program = "/bin/true";
  // A process that has already ended supplies a real pid and start time for the dead owner. It
  // must be reaped first, since a zombie would still hold its pid.
  auto crashed = platform::spawn_in_new_group(gone);
  ASSERT_TRUE(crashed.ok());
  ASSERT_TRUE(platform::wait_exit(crashed->pid).ok());
  platform::SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  // Outlasts the ten-second poll below, so the sleeper should not end by itself while the test
  // waits.
  sleeper.args = {"30"};
  auto leftover = platform::spawn_in_new_group(sleeper);
  ASSERT_TRUE(leftover.ok()) << leftover.error().message;
  ASSERT_TRUE(agent_transport::write_group_record(
                  runtime / "corvane",
                  {leftover->group, crashed->pid, crashed->group.leader_started_micros})
                  .ok());

  HeadlessCorvane corvane(env);
  ASSERT_FALSE(corvane.url().empty()) << "no CORVANE_URL line";
  std::optional<platform::ExitStatus> ended;
  for (int i = 0; i < 1000 && !ended; ++i) {
    // The sleeper is this test's child, so the test has to reap it. A failed wait counts as "not
    // ended yet" and is retried, up to 1000 times 10 ms.
    ended = platform::try_wait(leftover->pid).value_or(std::nullopt);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended) << "the leftover agent still runs";
  // A sleeper that simply ran out would carry no signal, so this shows the start ended it.
  EXPECT_EQ(ended->signal, std::optional<int>(SIGTERM));
  auto recorded = [&] {
    for (const auto& e : fs::directory_iterator(runtime / "corvane"))
      if (e.path().filename().string().starts_with("agent-group-")) return true;
    return false;
  };
  // The record may outlive the process briefly, so its removal gets up to five more seconds.
  for (int i = 0; i < 500 && recorded(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(recorded());
}

}  // namespace
}  // namespace corvane::app
