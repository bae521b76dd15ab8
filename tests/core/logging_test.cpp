// The log filter (CORVANE_LOG directives, the default, prefix matching), the NO_COLOR rule
// of the console writer, outside text made fit for one log line, and lines that repeat.
#include "core/logging.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cstdio>

namespace corvane {
namespace {

namespace lv = spdlog::level;

struct FilterCase {
  const char* variable;  // nullptr: unset
  const char* target;
  lv::level_enum level;
  bool enabled;
};

TEST(LogFilter, DirectivesDefaultsAndPrefixes) {
  const FilterCase cases[] = {
      // The default: warn and above everywhere, info for device* and corvane::acp*.
      {nullptr, "corvane::app", lv::warn, true},
      {nullptr, "corvane::app", lv::info, false},
      {nullptr, "device", lv::info, true},
      {nullptr, "device_report", lv::info, true},  // a plain text prefix
      {nullptr, "corvane::acp::connection", lv::info, true},
      {nullptr, "corvane::acp::connection", lv::debug, false},
      {nullptr, "corvane::acpx", lv::info, true},
      {nullptr, "auth", lv::info, false},
      {nullptr, "lumidex", lv::err, true},
      // Blank, or text that does not parse: the default, not an empty filter.
      {"", "device", lv::info, true},
      {"  ", "auth", lv::warn, true},
      {"lumidex=loud", "device", lv::info, true},
      {"info,[span]=debug", "auth", lv::info, false},
      {"=info", "auth", lv::info, false},
      // Parsed lists.
      {"debug", "anything", lv::debug, true},
      {"debug", "anything", lv::trace, false},
      {"INFO,auth=Trace", "auth", lv::trace, true},
      {"INFO,auth=Trace", "lumidex", lv::debug, false},
      {"auth=info", "lumidex", lv::err, false},  // no global level: everything else is off
      {"lumidex", "lumidex", lv::trace, true},  // a bare target enables all of it
      {"corvane=warn,corvane::acp=debug", "corvane::acp::pool", lv::debug, true},
      {"corvane=warn,corvane::acp=debug", "corvane::app", lv::info, false},
      {"corvane::acp=debug,corvane=warn", "corvane::acp::pool", lv::debug, true},  // longest wins
      {"info,device=off", "device", lv::err, false},
      {"device=error,device=debug", "device", lv::debug, true},  // later wins on a tie
      {" warn , device = info ,", "device", lv::info, true},
  };
  for (const auto& c : cases) {
    LogFilter f = LogFilter::from_variable(c.variable);
    EXPECT_EQ(f.enabled(c.target, c.level), c.enabled)
        << "CORVANE_LOG=" << (c.variable ? c.variable : "(unset)") << " target " << c.target
        << " level " << lv::to_string_view(c.level).data();
  }
  EXPECT_FALSE(LogFilter::parse("info,x=y=z").ok());
  EXPECT_FALSE(LogFilter::parse("bad target=info").ok());
  EXPECT_TRUE(LogFilter::parse("").ok());
}

std::string written_line(bool colour) {
  std::FILE* out = std::tmpfile();
  EXPECT_NE(out, nullptr);
  spdlog::logger logger("device", make_console_sink(out, colour));
  logger.warn("Report sent status={}", 200);
  logger.flush();
  std::rewind(out);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  return text;
}

TEST(LogConsole, NoColorNonEmptyTurnsColourOff) {
  EXPECT_TRUE(log_colour_enabled(nullptr));
  EXPECT_TRUE(log_colour_enabled("")) << "an empty NO_COLOR keeps colour";
  EXPECT_FALSE(log_colour_enabled("1"));
  EXPECT_FALSE(log_colour_enabled("0"));

  std::string plain = written_line(false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_NE(plain.find(" device: Report sent status=200\n"), std::string::npos) << plain;
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 1);
  std::string coloured = written_line(true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos) << coloured;
}

TEST(LogConsole, TargetLoggersTakeTheirLevelFromTheFilter) {
  install_logging(LogFilter::default_filter(), false);
  EXPECT_EQ(log_target("device")->level(), lv::info);
  EXPECT_EQ(log_target("corvane::app")->level(), lv::warn);
  EXPECT_EQ(log_target("corvane::app").get(), log_target("corvane::app").get());
  EXPECT_FALSE(install_logging(LogFilter::parse("trace").value(), false))
      << "a second installation changes nothing";
  EXPECT_EQ(log_target("auth")->level(), lv::warn);
}

TEST(LogEscape, OutsideTextStaysOnItsLineAndCannotPassForOurs) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain text and Chinese stay", "维护中 relay ok", "维护中 relay ok"},
      {"a forged line of ours", "down\n[Gateway] Connected", "down\\n[Gateway] Connected"},
      {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
      {"a backslash is doubled, so an escape cannot be faked", "a\\nb", "a\\\\nb"},
      {"terminal escapes and NUL", std::string("\x1b[2J\0x", 6), "\\x1B[2J\\x00x"},
      {"DEL", "a\x7f", "a\\x7F"},
      {"C1 next line", "a\xc2\x85" "b", "a\\u{0085}b"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u{2028}b\\u{2029}"},
      {"bytes that are not UTF-8", "a\xff\xc3", "a\\xFF\\xC3"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_escape(c.text), c.written) << c.name;

  // Cut to the limit at a character, saying how much of the text was left out.
  EXPECT_EQ(log_escape("abcdef", 4), "abcd…(+2 bytes)");
  EXPECT_EQ(log_escape("ab中文", 4), "ab…(+6 bytes)") << "never inside a character";
  EXPECT_EQ(log_escape("a\n\n", 3), "a\\n…(+1 bytes)") << "never inside an escape";
  const std::string flood(1 << 20, '\n');
  EXPECT_LE(log_escape(flood).size(), kLogTextMaxBytes + 32);

  // The process logger writes every event as one line, whatever its message quotes.
  ::testing::internal::CaptureStdout();
  log_target("device")->warn("answer={}", "offline\n2026-01-01T00:00:00.000000Z INFO    corvane::app: forged");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("answer=offline\\n2026-01-01T00:00:00.000000Z INFO"), std::string::npos) << out;
}

TEST(RepeatedLines, OneLinePerKindPerIntervalThenTheCount) {
  using namespace std::chrono_literals;
  const auto t0 = RepeatedLines::Clock::time_point{} + 1h;
  RepeatedLines lines(60s, 3);
  auto admit = [&](std::string_view kind, std::chrono::seconds at) { return lines.admit(kind, t0 + at); };
  EXPECT_TRUE(admit("unsigned", 0s).write);
  for (int i = 0; i < 2999; ++i) ASSERT_FALSE(admit("unsigned", 1s).write);
  EXPECT_TRUE(admit("bad mac", 2s).write) << "each kind has its own line";
  EXPECT_TRUE(lines.take_due(t0 + 59s).empty()) << "the interval is not over";
  // The next line after the interval carries the count of the one before.
  auto next = admit("unsigned", 61s);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.left_out, 2999u);
  // Counted without a next line: the count is due once the interval is over, taken once.
  EXPECT_FALSE(admit("unsigned", 62s).write);
  EXPECT_FALSE(admit("unsigned", 63s).write);
  EXPECT_TRUE(lines.take_due(t0 + 100s).empty());
  auto due = lines.take_due(t0 + 121s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].kind, "unsigned");
  EXPECT_EQ(due[0].left_out, 2u);
  EXPECT_TRUE(lines.take_due(t0 + 122s).empty());
  // Kinds past the limit share one, so outside input cannot make the kinds grow without end.
  EXPECT_TRUE(admit("stale", 130s).write);
  EXPECT_TRUE(admit("from the future", 131s).write) << "the first kind that no longer fits opens 'other'";
  EXPECT_FALSE(admit("replayed", 132s).write) << "and the next is counted there";
  due = lines.take_due(t0 + 200s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].kind, "other");
  EXPECT_EQ(due[0].left_out, 1u);
}

}  // namespace
}  // namespace corvane
