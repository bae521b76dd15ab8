// The process-wide logger: a directive filter over spdlog and one console writer.
//
// Every log event has a level and a target. The target is the emitting module's path
// ("corvane::app", "corvane::acp::connection") or a short topic ("device", "auth", "lumidex",
// "extensions", "provision", "token_usage", "project_files"). Each target has its own spdlog
// logger, made on first use by log_target(); its level is fixed then from the filter, so a
// disabled event costs one comparison. Code that logs through spdlog's default logger logs
// under the target "corvane".
//
// Filter text (CORVANE_LOG): directives separated by commas; each is a bare level (the global
// level), a target alone (everything of that target) or "target=level". A directive applies
// to every target that begins with its text; the longest such directive wins (the later one
// on a tie); a target no directive names gets the global level (off when none is given).
// Levels: trace, debug, info, warn, error, off, in any letter case. Text that does not parse,
// or an unset or blank variable, gives kDefaultLogFilter.
//
// Console writer: one line per event on standard output: UTC time, level, target, message
// (fields are written into the message as name=value; the message through log_escape, so
// that text it quotes cannot break it into lines). Colour escapes are written unless
// NO_COLOR is set to a non-empty value.
//
// Thread safety: everything here may be called from any thread. install_logging takes effect
// once; later calls change nothing.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane {

inline constexpr const char* kLogFilterVariable = "CORVANE_LOG";
inline constexpr std::string_view kDefaultLogFilter = "warn,corvane::acp=info,device=info";
// The target of the shell's own events and of spdlog's default logger.
inline constexpr const char* kShellTarget = "corvane::app";
inline constexpr const char* kDefaultLoggerName = "corvane";

class LogFilter {
 public:
  // Parses directive text; an error names the first directive that does not parse.
  static Result<LogFilter> parse(std::string_view text);
  static LogFilter default_filter();
  // The filter for the variable's raw value (nullptr when unset), falling back to the default.
  static LogFilter from_variable(const char* value);

  // The lowest level enabled for `target` (spdlog::level::off when nothing is).
  spdlog::level::level_enum level_for(std::string_view target) const;
  bool enabled(std::string_view target, spdlog::level::level_enum level) const;

 private:
  struct Directive {
    std::string target;
    spdlog::level::level_enum level;
  };
  spdlog::level::level_enum global_ = spdlog::level::off;
  std::vector<Directive> directives_;
};

// The NO_COLOR rule for the variable's raw value (nullptr when unset).
bool log_colour_enabled(const char* no_color_value);

// The console writer on `out`, with or without colour escapes.
std::shared_ptr<spdlog::sinks::sink> make_console_sink(std::FILE* out, bool colour);

// Installs `filter` and the console writer on standard output as the process-wide logger.
// False when a logger was already installed (nothing changes then).
bool install_logging(LogFilter filter, bool colour);
// The same from the text of CORVANE_LOG (as the caller read it) and NO_COLOR.
bool install_logging_from_environment(const std::optional<std::string>& filter_text);

// Text from outside (a relay's message, an agent's standard error, an MCP server's or an HTTP
// answer's text) made fit for one log line, so that it can neither start a line of its own nor
// pass for one of ours: a backslash is doubled; line feed, carriage return and tab are written
// \n, \r, \t; every other control character (C0, DEL, C1), the Unicode line and paragraph
// separators and each byte that is not UTF-8 are written \xHH (bytes) or \u{HHHH}
// (characters). Longer than `max_bytes` once escaped, it is cut at a character and ends in
// "…(+N bytes)", N counting the bytes of `text` left out.
inline constexpr std::size_t kLogTextMaxBytes = 2048;
std::string log_escape(std::string_view text, std::size_t max_bytes = kLogTextMaxBytes);

// Lines that outside input can repeat without end (refused frames of a relay): per kind, the
// first of each interval is written and the rest are only counted; the count of an interval is
// due once it is over, taken with the next line of its kind or by take_due(). At most
// `max_kinds` kinds are told apart; the others share the kind "other". Thread-safe.
class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  struct Admission {
    bool write = false;
    // Lines of this kind left out in its last interval, when that interval is over.
    std::uint64_t left_out = 0;
  };
  struct Due {
    std::string kind;
    std::uint64_t left_out = 0;
  };
  explicit RepeatedLines(Clock::duration interval, std::size_t max_kinds = 32)
      : interval_(interval), max_kinds_(max_kinds) {}

  Admission admit(std::string_view kind, Clock::time_point now = Clock::now());
  // The counts of the intervals that are over, each taken once.
  std::vector<Due> take_due(Clock::time_point now = Clock::now());
  Clock::duration interval() const { return interval_; }

 private:
  struct Window {
    Clock::time_point started;
    std::uint64_t left_out = 0;
  };
  std::mutex mu_;
  Clock::duration interval_;
  std::size_t max_kinds_;
  std::map<std::string, Window, std::less<>> kinds_;
};

// The logger of `target`. Before install_logging, events go through the default filter to a
// colourless standard output.
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

}  // namespace corvane
