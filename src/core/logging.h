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
// (fields are written into the message as name=value). Colour escapes are written unless
// NO_COLOR is set to a non-empty value.
//
// Thread safety: everything here may be called from any thread. install_logging takes effect
// once; later calls change nothing.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <cstdio>
#include <memory>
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
// The same from CORVANE_LOG and NO_COLOR.
bool install_logging_from_environment();

// The logger of `target`. Before install_logging, events go through the default filter to a
// colourless standard output.
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

}  // namespace corvane
