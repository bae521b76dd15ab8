// Clipboard writes through a stand-in clipboard program on PATH (the text travels on standard
// input, never on the command line; a program that hangs is ended in bounded time), and the
// notification command's checks and its failure text without a notification service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "commands/context/app_state.h"
#include "app_test_util.h"
#include "commands/context/dispatcher.h"
#include "commands/clipboard.h"
#include "commands/notification.h"
#include "services/db/db_test_util.h"

namespace corvane::commands {
namespace {

using nlohmann::json;
using services::test::read_file;
using services::test::TempDir;

using corvane::test::ScopedEnv;

// Exercises the clipboard writer with shell scripts that bear the names of clipboard programs, and
// the notification check with plain functions as senders. The fixture puts each script into a bin
// folder under its temporary directory; a test sets PATH to that folder and passes display values
// to clipboard_programs to get the candidates. A recorder script leaves its arguments and its
// input in the files argv and stdin, which the test reads after the write has returned. The
// notification tests need no fixture and go through show_notification_checked or the command
// table's entry.
class Clipboard : public ::testing::Test {
 protected:
  // A program `name` in the test's bin folder running `body` (a shell script).
  void program(const std::string& name, const std::string& body) {
    auto path = bin() / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run; Linux refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // One that records its arguments and its standard input.
  void recorder(const std::string& name) {
    // The redirect covers the whole loop, so a call without arguments leaves argv empty and wipes
    // what an earlier script wrote. cat returns only at end of input, so the script ends once the
    // writer closes its end of the pipe.
    program(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir.path() / "argv").string() +
                      "'\ncat > '" + (dir.path() / "stdin").string() + "'");
  }
  std::filesystem::path bin() {
    auto b = dir.path() / "bin";
    std::filesystem::create_directories(b);
    return b;
  }
  // The test's folder comes first so that its script wins over an installed program; the system
  // folders stay because the scripts call cat and sleep.
  std::string path_value() { return bin().string() + ":/usr/bin:/bin"; }

  TempDir dir;
};

TEST_F(Clipboard, TextGoesOnStandardInputOnly) {
  recorder("wl-copy");
  ScopedEnv path("PATH", path_value().c_str());
  // Passing through a shell would change this text, as the substitutions would run, and as an
  // argument --help could be read as an option.
  const std::string text = "it's ‘quoted’ 'twice'\n第二行 😀 --help $(touch x) `id`\n";
  Status s = write_clipboard_text(text, clipboard_programs("wayland-0", nullptr),
                                  std::chrono::seconds(5));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(read_file(dir.path() / "stdin"), text);
  EXPECT_EQ(read_file(dir.path() / "argv"), "") << "wl-copy gets no argument";

  // X11: xclip first, with its clipboard selection; the text still only on stdin.
  recorder("xclip");
  // wl-copy is still in the folder here. Had it been picked, argv would be empty instead of
  // holding xclip's three arguments.
  ASSERT_TRUE(write_clipboard_text("x11 text", clipboard_programs(nullptr, ":0")).ok());
  EXPECT_EQ(read_file(dir.path() / "argv"), "-selection\nclipboard\n-i\n");
  EXPECT_EQ(read_file(dir.path() / "stdin"), "x11 text");
}

TEST_F(Clipboard, FailuresAreReportedInBoundedTime) {
  {
    // The folder is still empty and is the whole PATH, so a clipboard program installed on the
    // machine cannot be found.
    ScopedEnv only_ours("PATH", bin().c_str());
    EXPECT_EQ(write_clipboard_text("t", clipboard_programs(nullptr, nullptr)).error().message,
              "spawn clipboard program failed: no display session (WAYLAND_DISPLAY and DISPLAY "
              "are unset)");
    EXPECT_EQ(write_clipboard_text("t", clipboard_programs("", ":0")).error().message,
              "spawn clipboard program failed: none of wl-copy, xclip, xsel found on PATH");
  }
  ScopedEnv path("PATH", path_value().c_str());
  // The script drains its input before it exits, so the writer meets no broken pipe and the exit
  // code is what gets reported.
  program("xclip", "cat >/dev/null; exit 3");
  EXPECT_EQ(write_clipboard_text("t", clipboard_programs(nullptr, ":0")).error().message,
            "xclip exited exit code: 3");

  // Hangs without reading: once with a text that fits the pipe, once with one that does not.
  program("wl-copy", "exec sleep 30");
  // Ten bytes fit the pipe, so the time runs out waiting for the exit; 4 MiB exceed a default
  // Linux pipe, so it runs out while still writing.
  for (std::size_t size : {std::size_t(10), std::size_t(4) << 20}) {
    auto started = std::chrono::steady_clock::now();
    Status s = write_clipboard_text(std::string(size, 'a'), clipboard_programs("w", nullptr),
                                    std::chrono::milliseconds(200));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "wl-copy did not finish within 200 ms");
    EXPECT_LT(took, std::chrono::seconds(3)) << size;
  }
}

TEST(Notification, ChecksComeBeforeTheServiceAndFailuresAreNeverSuccess) {
  // Static, so that the lambda can count without a capture: the unary plus below turns it into a
  // function pointer, which a capturing lambda does not allow.
  static int sent = 0;
  auto ok = [](const std::string&, const std::string&) -> Status {
    ++sent;
    return {};
  };
  auto broken = [](const std::string&, const std::string&) -> Status {
    return Error::plain("org.freedesktop.Notifications was not provided by any .service files");
  };
  // Repeats a whole character, which tells a limit in characters from one in bytes: 80 times 通 is
  // 240 bytes of UTF-8 and still passes as a title, while 81 times a is refused.
  auto chars = [](std::size_t n, const std::string& c) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += c;
    return s;
  };
  const std::string not_main(kNotificationNotMainWindow), length(kNotificationLengthInvalid);
  struct Case {
    std::string label, title, body, error;
  };
  const Case cases[] = {
      {"main", "Corvane", "新的会话结果", ""},
      {"main", "  Corvane  ", "", ""},
      {"main", chars(80, "通"), chars(120, "知"), ""},
      {"main", chars(81, "a"), "", length},
      {"main", "Corvane", chars(121, "b"), length},
      {"main", " \t\u3000", "body", length},
      {"main", "", "", length},
      {"enterprise-auth", "Corvane", "body", not_main},
      {"enterprise-auth", "", chars(500, "x"), not_main},  // refused before the lengths
      {"Main", "Corvane", "", not_main},
  };
  for (const auto& c : cases) {
    sent = 0;
    auto r = show_notification_checked(c.label, c.title, c.body, +ok);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok() && *r == json(nullptr)) << c.title;
      EXPECT_EQ(sent, 1);
    } else {
      EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error) << c.label << " " << c.title;
      EXPECT_EQ(sent, 0);
    }
  }
  // The sender's own error text is replaced by the fixed one, so the caller does not see the D-Bus
  // wording.
  EXPECT_EQ(show_notification_checked("main", "Corvane", "", +broken).error().text(),
            kNotificationNotSubmitted);
}

TEST(Notification, WithoutANotificationServiceTheCommandFails) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus");
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  Runtime rt;
  commands::AppState state;
  state.runtime = &rt;
  const commands::CommandEntry* entry = commands::find_command(commands::command_table(), "notification_show");
  ASSERT_NE(entry, nullptr);
  auto r = entry->sync_handler(state, commands::CommandContext{"main"},
                               json{{"title", "Corvane"}, {"body", "测试"}});
  EXPECT_EQ(r.ok() ? "(shown)" : r.error().text(), kNotificationNotSubmitted);
  // A missing title gets the argument error and not the failure text above, so arguments are read
  // before sending is tried.
  EXPECT_EQ(entry->sync_handler(state, commands::CommandContext{"main"}, json{{"body", "b"}})
                .error()
                .text(),
            "invalid args `title` for command `notification_show`: command notification_show "
            "missing required key title");
}

}  // namespace
}  // namespace corvane::commands
