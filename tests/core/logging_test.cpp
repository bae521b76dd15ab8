// The log filter (CORVANE_LOG directives, the default, prefix matching) and the NO_COLOR rule
// of the console writer.
#include "core/logging.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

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

}  // namespace
}  // namespace corvane
