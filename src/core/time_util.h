// Time stamps as text: RFC 3339, the SQLite datetime('now') form, HTTP dates, epoch numbers
// and local-time file stamps.
//
// Times are std::chrono::system_clock time points (nanosecond resolution; about the years
// 1678 to 2262 are representable, and parsing refuses what is outside). All functions are
// thread-safe and never throw. Parse errors are plain errors with these texts:
// "premature end of input", "input contains invalid characters", "input is out of range",
// "trailing input" (RFC 3339 and SQLite forms); "string contains no or an invalid date"
// (HTTP dates).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane {

using SysTime = std::chrono::system_clock::time_point;

enum class FractionDigits {
  none,    // 2024-02-29T12:00:00+00:00
  millis,  // .123
  micros,  // .123456
  nanos,   // .123456789
  automatic,  // none, 3, 6 or 9 digits: the fewest that show the time exactly
};

// UTC with the offset written "+00:00".
std::string format_rfc3339(SysTime t, FractionDigits digits = FractionDigits::automatic);
// "Z"/"z" or a "+HH:MM"/"-HH:MM" offset; "T", "t" or a blank between date and time; any
// number of fraction digits (beyond nine they are ignored); second 60 counts as the next
// second.
Result<SysTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DD HH:MM:SS", UTC: the text SQLite's datetime('now') writes.
std::string format_sqlite_datetime(SysTime t);
// That form, optionally with a fraction (".SSS").
Result<SysTime> parse_sqlite_datetime(std::string_view text);
// Either form above (the two that table timestamps hold).
Result<SysTime> parse_timestamp(std::string_view text);

std::int64_t to_epoch_millis(SysTime t);  // rounded down (also before 1970)
std::int64_t to_epoch_seconds(SysTime t);
SysTime from_epoch_millis(std::int64_t millis);
std::int64_t now_epoch_millis();

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(SysTime t);
// IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime ("Sun Nov  6 08:49:37
// 1994"); the week day must match the date; years before 1970 are refused.
Result<SysTime> parse_http_date(std::string_view text);

// Local time through strftime; `pattern` is a program constant, never outside input.
std::string format_local_time(SysTime t, const char* pattern);
// "%Y%m%d-%H%M%S", the stamp of file names.
std::string format_local_stamp(SysTime t);

}  // namespace corvane
