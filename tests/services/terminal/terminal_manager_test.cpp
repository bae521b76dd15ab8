#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_write.h"
#include "services/terminal/terminal_manager.h"
#include "services/terminal/terminal_output.h"
#include "support/recording_sink.h"
#include "support/test_util.h"

namespace corvane::services::terminal {
namespace terminal_manager_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane::test::TempDir;

constexpr const char* kShell = "/bin/sh";

// Polls `done` until it holds or ten seconds passed.
using ::corvane::test::eventually;

// A process that ended is gone from /proc once it has been reaped; a zombie no longer runs.
bool process_running(pid_t pid) {
  const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

class TerminalManagerTest : public ::testing::Test {
 protected:
  TerminalManagerTest() : manager(&sink, TerminalTimings{300ms, 2000ms}) {}

  bool replay_contains(const std::string& id, const std::string& text) {
    return eventually([&] {
      auto r = manager.replay_terminal(id);
      return r && r->find(text) != std::string::npos;
    });
  }
  std::vector<nlohmann::json> exits(const std::string& id) {
    return sink.payloads("terminal://exit/" + id);
  }
  std::string streamed(const std::string& id) {
    std::string out;
    for (const auto& p : sink.payloads("terminal://output/" + id)) out += p.at("data").get<std::string>();
    return out;
  }

  // Polls what was streamed, without asking for a replay (which would acknowledge the output).
  bool streamed_contains(const std::string& id, const std::string& text) {
    return eventually([&] { return streamed(id).find(text) != std::string::npos; });
  }

  TempDir dir;
  corvane::test::RecordingSink sink;
  TerminalManager manager;
};

TEST_F(TerminalManagerTest, RunsInputInTheFolderAndStreamsWhatItPrints) {
  ASSERT_TRUE(manager.spawn_terminal("t1", dir.path().string(), kShell).ok());
  ASSERT_TRUE(manager.write_terminal("t1", "echo sum-$((40+2)); pwd\n").ok());
  EXPECT_TRUE(replay_contains("t1", "sum-42"));
  EXPECT_TRUE(replay_contains("t1", dir.path().string()));
  // A view that reconnects redraws exactly what was streamed.
  EXPECT_TRUE(eventually([&] { return streamed("t1") == manager.replay_terminal("t1").value(); }));

  const auto list = manager.list_terminals();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "t1");
  EXPECT_EQ(list[0].cwd, dir.path().string());
  EXPECT_EQ(list[0].shell, kShell);
  EXPECT_EQ(dump_compact(nlohmann::ordered_json(list[0])),
            R"({"id":"t1","cwd":")" + dir.path().string() + R"(","shell":"/bin/sh"})");
}

// Output that nobody acknowledges: `yes` runs until the window is a high mark behind and then
// waits; an acknowledgement, a replay (a page that comes back) or a stall lets it go on.
class TerminalFlowTest : public TerminalManagerTest {
 protected:
  static constexpr std::size_t kHigh = 64 * 1024, kLow = 16 * 1024;
  std::size_t units(const std::string& id) {
    std::size_t n = 0;
    for (const auto& p : sink.payloads("terminal://output/" + id))
      n += terminal_text_units(p.at("data").get_ref<const std::string&>());
    return n;
  }
  // Waits until the output stops growing for a moment; gives its length then.
  std::size_t settled(const std::string& id) {
    std::size_t last = units(id);
    for (int quiet = 0; quiet < 20;) {
      std::this_thread::sleep_for(10ms);
      const std::size_t now = units(id);
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    return last;
  }
};

TEST_F(TerminalFlowTest, ReadingPausesAboveTheHighMarkUntilThePageCatchesUp) {
  TerminalManager flow(&sink, TerminalTimings{300ms, 2000ms, kHigh, kLow, 60s});
  ASSERT_TRUE(flow.spawn_terminal("f", dir.path().string(), kShell).ok());
  ASSERT_TRUE(flow.write_terminal("f", "exec yes 0123456789abcdef\n").ok());
  ASSERT_TRUE(eventually([&] { return units("f") >= kHigh; }));
  const std::size_t paused = settled("f");
  EXPECT_LT(paused, kHigh + 4096) << "one read past the mark at most";

  // Acknowledged down to just above the low mark: still paused.
  ASSERT_TRUE(flow.acknowledge_terminal("f", paused - kLow - 1).ok());
  EXPECT_EQ(settled("f"), paused);
  // At the low mark it reads again, up to the high mark once more.
  ASSERT_TRUE(flow.acknowledge_terminal("f", 1).ok());
  ASSERT_TRUE(eventually([&] { return units("f") >= paused + (kHigh - kLow) - 4096; }));
  const std::size_t again = settled("f");
  EXPECT_LT(again, paused + kHigh);

  // A page that comes back asks for the replay: the window starts afresh.
  ASSERT_TRUE(flow.replay_terminal("f").ok());
  EXPECT_TRUE(eventually([&] { return units("f") >= again + kHigh - 4096; }));
  EXPECT_EQ(flow.acknowledge_terminal("g", 1).error().text(), "Terminal not found: g");
  EXPECT_TRUE(flow.kill_terminal("f").ok()) << "a paused reader ends with its terminal";
}

TEST_F(TerminalFlowTest, APageThatNeverAcknowledgesOnlySlowsTheOutput) {
  TerminalManager flow(&sink, TerminalTimings{300ms, 2000ms, kHigh, kLow, 100ms});
  ASSERT_TRUE(flow.spawn_terminal("f", dir.path().string(), kShell).ok());
  ASSERT_TRUE(flow.write_terminal("f", "yes | head -c 400000; echo; echo all-$((6*7))\n").ok());
  EXPECT_TRUE(streamed_contains("f", "all-42"));
}

TEST_F(TerminalManagerTest, SeesTheTerminalAndItsSize) {
  ASSERT_TRUE(manager.spawn_terminal("t", dir.path().string(), kShell).ok());
  ASSERT_TRUE(manager.write_terminal("t", "echo term=$TERM; stty size\n").ok());
  EXPECT_TRUE(replay_contains("t", "term=xterm-256color"));
  EXPECT_TRUE(replay_contains("t", "24 80"));
  ASSERT_TRUE(manager.resize_terminal("t", 33, 101).ok());
  ASSERT_TRUE(manager.write_terminal("t", "stty size\n").ok());
  EXPECT_TRUE(replay_contains("t", "33 101"));
  EXPECT_TRUE(manager.resize_terminal("t", 0, 0).ok()) << "0 reaches the pseudo-terminal";
}

TEST_F(TerminalManagerTest, ExitReportsTheCodeAndEndsWhatTheShellLeftRunning) {
  ASSERT_TRUE(manager.spawn_terminal("t", dir.path().string(), kShell).ok());
  const fs::path pidfile = dir.path() / "bg.pid";
  ASSERT_TRUE(manager.write_terminal("t", "sleep 1000 & echo $! > " + pidfile.string() + "\n").ok());
  const pid_t bg = read_pid(pidfile);
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(process_running(bg));
  ASSERT_TRUE(manager.write_terminal("t", "exit 7\n").ok());

  ASSERT_TRUE(eventually([&] { return !exits("t").empty(); }));
  EXPECT_EQ(exits("t"), (std::vector<nlohmann::json>{{{"exit_code", 7}}}));
  EXPECT_TRUE(eventually([&] { return !process_running(bg); })) << "the background job ended with the shell";
  // The exit event is the last one.
  EXPECT_EQ(sink.names().back(), "terminal://exit/t");
  // The record stays until it is killed.
  EXPECT_EQ(manager.count(), 1u);
  EXPECT_TRUE(manager.replay_terminal("t").ok());
  EXPECT_TRUE(manager.write_terminal("t", "ignored\n").ok());
  EXPECT_TRUE(manager.kill_terminal("t").ok());
  EXPECT_EQ(manager.count(), 0u);
}

TEST_F(TerminalManagerTest, KillEndsTheShellsWholeTree) {
  ASSERT_TRUE(manager.spawn_terminal("t", dir.path().string(), kShell).ok());
  const fs::path shell_pid = dir.path() / "shell.pid", bg_pid = dir.path() / "bg.pid";
  // One child that ignores hang-ups and leaves the session: it must still end.
  ASSERT_TRUE(manager
                  .write_terminal("t", "echo $$ > " + shell_pid.string() + "; setsid sh -c 'trap \"\" HUP TERM; echo $$ > " +
                                           bg_pid.string() + "; sleep 1000' &\n")
                  .ok());
  const pid_t shell = read_pid(shell_pid), bg = read_pid(bg_pid);
  ASSERT_GT(shell, 0);
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(process_running(bg));

  ASSERT_TRUE(manager.kill_terminal("t").ok());
  EXPECT_FALSE(process_running(shell)) << "kill returns once the shell has ended";
  EXPECT_TRUE(eventually([&] { return !process_running(bg); }));
  EXPECT_EQ(manager.count(), 0u);
  EXPECT_EQ(manager.kill_terminal("t").error().text(), "Terminal not found: t");
}

TEST_F(TerminalManagerTest, UnknownIdsAreNotFound) {
  EXPECT_EQ(manager.write_terminal("nope", "x").error().text(), "Terminal not found: nope");
  EXPECT_EQ(manager.resize_terminal("nope", 1, 1).error().text(), "Terminal not found: nope");
  EXPECT_EQ(manager.kill_terminal("nope").error().text(), "Terminal not found: nope");
  EXPECT_EQ(manager.replay_terminal("").error().text(), "Terminal not found: ");
  EXPECT_TRUE(manager.list_terminals().empty());
}

TEST_F(TerminalManagerTest, ASpawnThatFailsRegistersNothing) {
  auto empty = manager.spawn_terminal("t", dir.path().string(), std::string());
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().text().starts_with("Terminal spawn failed: ")) << empty.error().text();
  auto missing = manager.spawn_terminal("t", dir.path().string(), (dir.path() / "no-shell").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().text().starts_with("Terminal spawn failed: ")) << missing.error().text();
  EXPECT_EQ(manager.count(), 0u);
}

TEST_F(TerminalManagerTest, RespawnUnderTheSameIdEndsTheOldShellSilently) {
  const fs::path first = dir.path() / "first.pid";
  ASSERT_TRUE(manager.spawn_terminal("t", dir.path().string(), kShell).ok());
  ASSERT_TRUE(manager.write_terminal("t", "echo $$ > " + first.string() + "\n").ok());
  const pid_t old_shell = read_pid(first);
  ASSERT_GT(old_shell, 0);

  ASSERT_TRUE(manager.spawn_terminal("t", dir.path().string(), kShell).ok());
  EXPECT_FALSE(process_running(old_shell));
  EXPECT_TRUE(exits("t").empty()) << "the old shell's end is not the new terminal's";
  EXPECT_EQ(manager.count(), 1u);
  ASSERT_TRUE(manager.write_terminal("t", "echo second-$((1+1))\n").ok());
  EXPECT_TRUE(replay_contains("t", "second-2"));
  EXPECT_EQ(manager.replay_terminal("t")->find(first.string()), std::string::npos)
      << "the replay is the new terminal's own";
}

TEST_F(TerminalManagerTest, FourTerminalsAtOnceKeepTheirOwnOutput) {
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  for (const auto& id : ids) ASSERT_TRUE(manager.spawn_terminal(id, dir.path().string(), kShell).ok());
  for (const auto& id : ids) ASSERT_TRUE(manager.write_terminal(id, "echo own-" + id + "-$((2*3))\n").ok());
  for (const auto& id : ids) {
    EXPECT_TRUE(replay_contains(id, "own-" + id + "-6")) << id;
    for (const auto& other : ids)
      if (other != id) EXPECT_EQ(streamed(id).find("own-" + other + "-6"), std::string::npos);
  }
  EXPECT_EQ(manager.list_terminals().size(), 4u);
}

TEST_F(TerminalManagerTest, KillingDoesNotHoldTheLockWhileItWaits) {
  ASSERT_TRUE(manager.spawn_terminal("stubborn", dir.path().string(), kShell).ok());
  ASSERT_TRUE(manager.spawn_terminal("other", dir.path().string(), kShell).ok());
  const fs::path ready = dir.path() / "ready";
  // Ignores hang-up and termination, so only SIGKILL after the grace ends it.
  ASSERT_TRUE(manager.write_terminal("stubborn", "trap '' HUP TERM; echo 1 > " + ready.string() + "\n").ok());
  ASSERT_GT(read_pid(ready), 0);

  std::thread killer([&] { EXPECT_TRUE(manager.kill_terminal("stubborn").ok()); });
  ASSERT_TRUE(eventually([&] { return manager.count() == 1u; }, 2s)) << "removed at once";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager.write_terminal("other", "echo still-$((3+4))\n").ok());
  EXPECT_EQ(manager.list_terminals().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  killer.join();
  EXPECT_TRUE(replay_contains("other", "still-7"));
}

TEST_F(TerminalManagerTest, DefaultsToTheHomeFolder) {
  corvane::test::ScopedEnv home("HOME", dir.path().string());
  ASSERT_TRUE(manager.spawn_terminal("t", std::nullopt, kShell).ok());
  ASSERT_EQ(manager.list_terminals().size(), 1u);
  EXPECT_EQ(manager.list_terminals()[0].cwd, dir.path().string());
}

}  // namespace terminal_manager_test
}  // namespace corvane::services::terminal
