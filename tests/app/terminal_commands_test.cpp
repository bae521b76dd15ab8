// The terminal commands through the command table, on a real shell.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "commands/context/app_state.h"
#include "commands/context/dispatcher.h"
#include "core/runtime.h"
#include "services/terminal/terminal_manager.h"
#include "support/test_util.h"

namespace corvane::commands {
namespace terminal_commands_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the terminal commands by name through the command table, with a real shell behind them,
// and compares their JSON answers and error texts. The fixture gives the shared state a runtime
// and a fresh terminal manager; its two helpers look a command up, run its handler and block until
// the result is there. Terminals live in that manager between calls, so a test has to spawn an id
// before it can write to it, replay it or kill it.
class TerminalCommands : public ::testing::Test {
 protected:
  TerminalCommands() {
    state.runtime = &rt;
    state.terminals = std::make_shared<services::terminal::TerminalManager>();
  }
  Result<json> call(std::string_view name, json args = json::object()) {
    const commands::CommandEntry* entry = commands::find_command(commands::command_table(), name);
    EXPECT_NE(entry, nullptr) << name;
    // EXPECT_NE records a failure but lets the function go on, so this return keeps a missing
    // entry from being dereferenced.
    if (!entry || !entry->handler) return Error::plain("no such command");
    return rt.block_on(entry->handler(state, commands::CommandContext{"main"}, args));
  }
  // A command that answers JSON text: the text as the page gets it.
  std::string call_text(std::string_view name) {
    const commands::CommandEntry* entry = commands::find_command(commands::command_table(), name);
    EXPECT_TRUE(entry && entry->text_handler) << name;
    if (!entry || !entry->text_handler) return {};
    auto r = rt.block_on(entry->text_handler(state, commands::CommandContext{"main"}, json::object()));
    return r ? r->text : r.error().text();
  }

  corvane::test::TempDir dir;
  Runtime rt;
  commands::AppState state;
};

TEST_F(TerminalCommands, SpawnWriteReplayListResizeKill) {
  EXPECT_EQ(call_text("terminal_list"), "[]");
  ASSERT_EQ(*call("terminal_spawn", {{"id", "t1"}, {"cwd", dir.path().string()}, {"shell", "/bin/sh"}}), nullptr);
  // The keys in their own order: id, cwd, shell.
  EXPECT_EQ(call_text("terminal_list"),
            R"([{"id":"t1","cwd":")" + dir.path().string() + R"(","shell":"/bin/sh"}])");
  EXPECT_EQ(*call("terminal_ack", {{"id", "t1"}, {"units", 4096}}), nullptr);
  // The shell has to evaluate the sum: the typed line holds via-$((6*7)), so an echo of the input
  // cannot match via-42, while the command's output does.
  ASSERT_EQ(*call("terminal_write", {{"id", "t1"}, {"data", "echo via-$((6*7))\n"}}), nullptr);
  bool seen = false;
  // Output arrives asynchronously, so the replay is polled: 2000 rounds of 5 ms give the shell
  // about ten seconds.
  for (int i = 0; i < 2000 && !seen; ++i) {
    auto replay = call("terminal_replay", {{"id", "t1"}});
    ASSERT_TRUE(replay.ok());
    seen = replay->get<std::string>().find("via-42") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(seen);
  // Zero and 65535 are both accepted; the next test shows 65536 and -1 refused.
  EXPECT_EQ(*call("terminal_resize", {{"id", "t1"}, {"rows", 0}, {"cols", 65535}}), nullptr);
  EXPECT_EQ(*call("terminal_kill", {{"id", "t1"}}), nullptr);
  // The first kill removed the id, so a second one is an error and not a silent success.
  EXPECT_EQ(call("terminal_kill", {{"id", "t1"}}).error().text(), "Terminal not found: t1");
}

TEST_F(TerminalCommands, ArgumentsAreCheckedBeforeTheManager) {
  // No terminal x exists, so an error naming the argument, and not a missing terminal, proves that
  // the check runs first. Fractions and numeric strings are refused, not converted.
  for (const json& rows : {json(65536), json(-1), json(1.5), json("2")}) {
    auto r = call("terminal_resize", {{"id", "x"}, {"rows", rows}, {"cols", 1}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with("invalid args `rows` for command `terminal_resize`: "))
        << r.error().text();
  }
  EXPECT_EQ(call("terminal_resize", {{"id", "x"}, {"rows", 1}, {"cols", 1}}).error().text(),
            "Terminal not found: x");
  EXPECT_EQ(call("terminal_write", {{"id", "x"}, {"data", "y"}}).error().text(), "Terminal not found: x");
  EXPECT_EQ(call("terminal_replay", {{"id", "x"}}).error().text(), "Terminal not found: x");
  EXPECT_TRUE(call("terminal_write", {{"id", "x"}}).error().text().starts_with("invalid args `data`"));
  EXPECT_FALSE(call("terminal_spawn", {{"id", "x"}, {"shell", 3}}).ok());
  EXPECT_EQ(call("terminal_ack", {{"id", "x"}, {"units", 1}}).error().text(), "Terminal not found: x");
  for (const json& units : {json(-1), json(1.5), json("2")})
    EXPECT_TRUE(call("terminal_ack", {{"id", "x"}, {"units", units}}).error().text().starts_with("invalid args `units`"))
        << units;
}

}  // namespace terminal_commands_test
}  // namespace corvane::commands
