#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/terminal/terminal_launch.h"
#include "services/terminal/terminal_output.h"
#include "support/test_util.h"

namespace corvane::services::terminal {
namespace {

using corvane::test::ScopedEnv;

TEST(TerminalOutput, DecodesWholeCharactersAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool final_last;
    std::vector<std::string> texts;
    std::string left;
  };
  const std::string euro = "\xE2\x82\xAC";
  const std::vector<Case> cases = {
      {"ascii", {"abc"}, false, {"abc"}, ""},
      {"split three-byte character", {"a\xE2\x82", "\xAC" "b"}, false, {"a", euro + "b"}, ""},
      {"nothing decodable yet", {"\xE2", "\x82", "\xAC"}, false, {"", "", euro}, ""},
      {"invalid byte in the middle", {"a\xFF" "b"}, false, {"a\xEF\xBF\xBD" "b"}, ""},
      {"invalid sequence ended by ascii", {"\xE2\x82" "a"}, false, {"\xEF\xBF\xBD" "a"}, ""},
      {"stray continuation at the end", {"a\x80"}, false, {"a\xEF\xBF\xBD"}, ""},
      {"incomplete at end of stream", {"a\xF0\x9F", ""}, true, {"a", "\xEF\xBF\xBD"}, ""},
      {"four-byte lead waits", {"\xF0\x9F\x98"}, false, {""}, "\xF0\x9F\x98"},
  };
  for (const Case& c : cases) {
    std::string pending;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      const bool final = c.final_last && i + 1 == c.reads.size();
      got.push_back(decode_terminal_output(pending, c.reads[i], final));
    }
    EXPECT_EQ(got, c.texts) << c.name;
    EXPECT_EQ(pending, c.left) << c.name;
  }
}

TEST(TerminalOutput, ReplayKeepsTheLastTenThousandChunks) {
  ReplayBuffer buffer;
  EXPECT_FALSE(buffer.push("")) << "an empty chunk is not kept";
  for (int i = 1; i <= 10001; ++i) buffer.push(std::to_string(i) + ",");
  EXPECT_EQ(buffer.size(), 10000u);
  const std::string all = buffer.joined();
  EXPECT_TRUE(all.starts_with("2,3,")) << all.substr(0, 20);
  EXPECT_TRUE(all.ends_with("10000,10001,"));
}

TEST(TerminalOutput, UnitsAndFrameBytesAreWhatThePageCountsAndTheFrameCarries) {
  struct Case {
    std::string text;
    std::size_t units, frame_bytes;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"ab\n", 3, 4},
      {"\"\\", 2, 4},
      {std::string(4, '\x01'), 4, 24},
      {"\x1b[31m", 5, 10},
      {"中文", 2, 6},
      {"\xF0\x9F\x98\x80", 2, 4},  // one emoji: a surrogate pair
      {"\xEF\xBF\xBD", 1, 3},      // U+FFFD, what an invalid byte becomes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_text_units(c.text), c.units) << c.text;
    EXPECT_EQ(terminal_frame_bytes(c.text), c.frame_bytes) << c.text;
  }
}

TEST(TerminalOutput, ReplayIsCutToItsFrameBytesWhereTheTextCanBeRead) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t cap;
    std::string kept;
  };
  const Case cases[] = {
      {"under the cap: all", {"one\n", "two\n"}, 64, "one\ntwo\n"},
      {"whole chunks go first", {"aaaa\n", "bbbb\n", "cc\n"}, 8, "cc\n"},
      {"a cut chunk starts after a line end", {"first line\nsecond\n", "x\n"}, 12, "second\nx\n"},
      {"else at an escape", {"\x1b[1mbold\x1b[0mplain", "!"}, 17, "\x1b[0mplain!"},
      {"else at a character", {"中文字符", "z"}, 7, "字符z"},
      {"control characters cost six", {std::string(10, '\x01') + "\nok", "."}, 8, "ok."},
  };
  for (const auto& c : cases) {
    ReplayBuffer buffer(ReplayBuffer::kDefaultCapacity, c.cap);
    for (const auto& chunk : c.chunks) buffer.push(chunk);
    EXPECT_EQ(buffer.joined(), c.kept) << c.name;
    EXPECT_LE(buffer.frame_bytes(), c.cap) << c.name;
    EXPECT_EQ(buffer.frame_bytes(), terminal_frame_bytes(buffer.joined())) << c.name;
  }

  // Binary-looking output: a replay of it is no larger in the frame than the cap.
  ReplayBuffer big;
  const std::string binary(4096, '\x01');
  for (int i = 0; i < 2000; ++i) big.push(binary);
  EXPECT_LE(big.frame_bytes(), ReplayBuffer::kDefaultFrameBytes);
  EXPECT_GT(big.frame_bytes(), ReplayBuffer::kDefaultFrameBytes - 6 * 4096);
  EXPECT_LE(terminal_frame_bytes(big.joined()), ReplayBuffer::kDefaultFrameBytes);
}

TEST(TerminalLaunch, StartArgumentsFollowTheShellsFileName) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/bin/bash", {"-l", "-i"}},
      {"/usr/bin/zsh", {"-l", "-i"}},
      {"sh", {"-l", "-i"}},
      {"C:/Windows/System32/cmd.exe", {"/D", "/S", "/K", "chcp 65001"}},
      {"cmd", {"/D", "/S", "/K", "chcp 65001"}},
      {"CMD.EXE", {"-l", "-i"}},
      {"/opt/pwsh", {"-NoLogo", "-NoProfile", "-NoExit"}},
      {"powershell.exe", {"-NoLogo", "-NoProfile", "-NoExit"}},
      {"/usr/bin/fish", {"-l", "-i"}},
      {"/bin/", {"-l", "-i"}},
  };
  for (const auto& [shell, args] : cases) {
    const ShellLaunch launch = terminal_shell_args(shell);
    EXPECT_EQ(launch.program, shell);
    EXPECT_EQ(launch.args, args) << shell;
  }
}

TEST(TerminalLaunch, EnvironmentTrimsLocalesAndDefaultsLangAndCtype) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  {
    ScopedEnv lang("LANG", "  de_DE.UTF-8 \t");
    ScopedEnv all("LC_ALL", std::nullopt);
    ScopedEnv ctype("LC_CTYPE", std::nullopt);
    EXPECT_EQ(terminal_environment(), (Env{{"TERM", "xterm-256color"},
                                           {"COLORTERM", "truecolor"},
                                           {"TERM_PROGRAM", "corvane"},
                                           {"LANG", "de_DE.UTF-8"},
                                           {"LC_CTYPE", "C.UTF-8"}}));
  }
  {
    ScopedEnv lang("LANG", "   ");
    ScopedEnv all("LC_ALL", "fr_FR.UTF-8");
    ScopedEnv ctype("LC_CTYPE", "ja_JP.UTF-8");
    EXPECT_EQ(terminal_environment(), (Env{{"TERM", "xterm-256color"},
                                           {"COLORTERM", "truecolor"},
                                           {"TERM_PROGRAM", "corvane"},
                                           {"LC_ALL", "fr_FR.UTF-8"},
                                           {"LC_CTYPE", "ja_JP.UTF-8"},
                                           {"LANG", "C.UTF-8"}}));
  }
}

TEST(TerminalLaunch, ShellAndWorkingDirectoryFallBack) {
  corvane::test::TempDir dir;
  corvane::test::write_file(dir.path() / "file", "x");
  ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(terminal_working_dir(dir.path().string()), dir.path().string());
  EXPECT_EQ(terminal_working_dir(std::nullopt), dir.path().string());
  EXPECT_EQ(terminal_working_dir(""), dir.path().string());
  EXPECT_EQ(terminal_working_dir((dir.path() / "file").string()), dir.path().string());
  EXPECT_EQ(terminal_working_dir((dir.path() / "missing").string()), dir.path().string());
  {
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(terminal_working_dir(std::nullopt), "/");
  }
  {
    ScopedEnv shell("SHELL", "");
    EXPECT_EQ(default_terminal_shell(), "") << "set but empty still counts";
  }
  {
    ScopedEnv shell("SHELL", std::nullopt);
    ScopedEnv comspec("COMSPEC", "/bin/dash");
    EXPECT_EQ(default_terminal_shell(), "/bin/dash");
  }
  {
    ScopedEnv shell("SHELL", std::nullopt);
    ScopedEnv comspec("COMSPEC", std::nullopt);
    EXPECT_EQ(default_terminal_shell(), "/bin/sh");
  }
}

}  // namespace
}  // namespace corvane::services::terminal
