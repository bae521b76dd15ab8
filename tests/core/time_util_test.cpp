/*
 * Checks formatting and parsing of RFC 3339, SQLite and HTTP dates, epoch conversions and
 * local-time stamps. Expected instants are written as nanosecond counts from 1970 and turned into
 * clock values by one helper, so parsers are judged against numbers and not against the
 * formatters. Round-trip tests then join the two directions. Just one test changes process-wide
 * state, the time zone, and it restores that before it ends.
 */
#include "core/time_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono;

// The cast lets the tests compile whatever the clock's tick is; with a tick coarser than a
// nanosecond it would drop the remainder toward zero.
SysTime at_nanos(std::int64_t ns) {
  return SysTime(duration_cast<SysTime::duration>(nanoseconds(ns)));
}

// Nanoseconds in a second. It is 64 bits wide, as is the leap-day constant in seconds, so their
// product of about 1.7e18 fits.
constexpr std::int64_t kSec = 1'000'000'000;
// 2024-02-29T12:34:56Z
constexpr std::int64_t kLeapDay = 1709210096;

TEST(TimeUtil, FormatsRfc3339WithChosenFraction) {
  struct Case {
    std::int64_t ns;
    FractionDigits digits;
    std::string text;
  };
  // Automatic picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 5,000 ns needs six.
  // Fixed widths cut and never round, so 999,999,999 ns with no digits stays at second 56. Before
  // 1970 the second is rounded down and the fraction counts up from it, so -1 ms reads
  // 23:59:59.999.
  const std::vector<Case> cases = {
      {0, FractionDigits::automatic, "1970-01-01T00:00:00+00:00"},
      {kLeapDay * kSec, FractionDigits::none, "2024-02-29T12:34:56+00:00"},
      {kLeapDay * kSec, FractionDigits::millis, "2024-02-29T12:34:56.000+00:00"},
      {kLeapDay * kSec + 5'000'000, FractionDigits::automatic, "2024-02-29T12:34:56.005+00:00"},
      {kLeapDay * kSec + 5'000, FractionDigits::automatic, "2024-02-29T12:34:56.000005+00:00"},
      {kLeapDay * kSec + 5, FractionDigits::automatic, "2024-02-29T12:34:56.000000005+00:00"},
      {kLeapDay * kSec + 123'456'789, FractionDigits::millis, "2024-02-29T12:34:56.123+00:00"},
      {kLeapDay * kSec + 123'456'789, FractionDigits::micros, "2024-02-29T12:34:56.123456+00:00"},
      {kLeapDay * kSec + 123'456'789, FractionDigits::nanos, "2024-02-29T12:34:56.123456789+00:00"},
      {kLeapDay * kSec + 999'999'999, FractionDigits::none, "2024-02-29T12:34:56+00:00"},
      {-1'000'000, FractionDigits::automatic, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at_nanos(c.ns), c.digits), c.text);
}

TEST(TimeUtil, ParsesRfc3339OffsetsAndFractions) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ns;  // nullopt: error below
    std::string error;
  };
  // The offset is subtracted to reach UTC: 18:04:56+05:30 is 12:34:56Z. Digits after the ninth are
  // dropped, and second 60 lands on the first second of the next day. Fields of the right shape
  // with impossible values are out of range, as is the year 9999, which a signed 64-bit nanosecond
  // count can't hold; wrong shapes get one of the other messages.
  const std::vector<Case> cases = {
      {"2024-02-29T12:34:56Z", kLeapDay * kSec, ""},
      {"2024-02-29t12:34:56z", kLeapDay * kSec, ""},
      {"2024-02-29 12:34:56+00:00", kLeapDay * kSec, ""},
      {"2024-02-29T18:04:56+05:30", kLeapDay * kSec, ""},
      {"2024-02-29T04:34:56-08:00", kLeapDay * kSec, ""},
      {"2024-02-29T12:34:56.5Z", kLeapDay * kSec + 500'000'000, ""},
      {"2024-02-29T12:34:56.123456789Z", kLeapDay * kSec + 123'456'789, ""},
      {"2024-02-29T12:34:56.123456789999Z", kLeapDay * kSec + 123'456'789, ""},
      {"1969-12-31T23:59:59.999Z", -1'000'000, ""},
      {"2016-12-31T23:59:60Z", 1483228800 * kSec, ""},
      {"2000-02-29T00:00:00Z", 951782400 * kSec, ""},
      {"2023-02-29T00:00:00Z", std::nullopt, "input is out of range"},
      {"1900-02-29T00:00:00Z", std::nullopt, "input is out of range"},
      {"2024-13-01T00:00:00Z", std::nullopt, "input is out of range"},
      {"2024-04-31T00:00:00Z", std::nullopt, "input is out of range"},
      {"2024-01-01T24:00:00Z", std::nullopt, "input is out of range"},
      {"2024-01-01T00:00:00+24:00", std::nullopt, "input is out of range"},
      {"9999-01-01T00:00:00Z", std::nullopt, "input is out of range"},
      {"2024-01-01T00:00:00", std::nullopt, "premature end of input"},
      {"2024-01-01", std::nullopt, "premature end of input"},
      {"2024-01-01T00:00:00.Z", std::nullopt, "input contains invalid characters"},
      {"2024-01-01T00:00:00+0000", std::nullopt, "input contains invalid characters"},
      {"2024-1-01T00:00:00Z", std::nullopt, "input contains invalid characters"},
      {"2024-01-01X00:00:00Z", std::nullopt, "input contains invalid characters"},
      {"2024-01-01T00:00:00Z ", std::nullopt, "trailing input"},
      {"", std::nullopt, "premature end of input"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    if (c.ns) {
      // A fatal assertion, so the dereference below is never reached without a value. The streamed
      // text is evaluated only on failure, which keeps error() from being called on a success.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, at_nanos(*c.ns)) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(TimeUtil, Rfc3339RoundTrips) {
  // Apart from zero, the values need all nine digits, so any lost precision shows. They include an
  // instant before 1970, just short of 1969, and one in 2100.
  for (std::int64_t ns : {std::int64_t{0}, kLeapDay * kSec + 1, -kSec * 86400 * 365 - 7,
                          std::int64_t{4102444800} * kSec + 999'999'999}) {
    // Only forms that keep every nanosecond can round-trip here; millis would cut the last digits.
    for (auto d : {FractionDigits::nanos, FractionDigits::automatic}) {
      const std::string text = format_rfc3339(at_nanos(ns), d);
      auto back = parse_rfc3339(text);
      ASSERT_TRUE(back.ok()) << text;
      EXPECT_EQ(*back, at_nanos(ns)) << text;
    }
  }
}

TEST(TimeUtil, SqliteDatetimeForm) {
  // This form has no fraction, and 999 ms are cut instead of carrying into second 57.
  EXPECT_EQ(format_sqlite_datetime(at_nanos(kLeapDay * kSec + 999'000'000)), "2024-02-29 12:34:56");
  struct Case {
    std::string text;
    std::optional<std::int64_t> ns;
  };
  // The parser takes a fraction that the formatter never writes, but it insists on the space, the
  // seconds and the absence of a zone.
  const std::vector<Case> cases = {
      {"2024-02-29 12:34:56", kLeapDay * kSec},
      {"2024-02-29 12:34:56.250", kLeapDay * kSec + 250'000'000},
      {"2024-02-29T12:34:56", std::nullopt},
      {"2024-02-29 12:34", std::nullopt},
      {"2024-02-30 00:00:00", std::nullopt},
      {"2024-02-29 12:34:56Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_sqlite_datetime(c.text);
    EXPECT_EQ(r.ok(), c.ns.has_value()) << c.text;
    // The check above is not fatal, so this guard avoids dereferencing a missing value when the
    // outcome is not the expected one.
    if (r && c.ns) {
      EXPECT_EQ(*r, at_nanos(*c.ns));
    }
  }
  // Table timestamps hold either form.
  EXPECT_EQ(*parse_timestamp("2024-02-29 12:34:56"), *parse_timestamp("2024-02-29T12:34:56Z"));
  // Text that fits neither form reports one of the RFC 3339 parser's messages.
  EXPECT_EQ(parse_timestamp("yesterday").error().message, "input contains invalid characters");
}

TEST(TimeUtil, EpochNumbersRoundDown) {
  EXPECT_EQ(to_epoch_millis(at_nanos(1'999'999)), 1);
  // One nanosecond before 1970 belongs to millisecond -1; plain integer division would round
  // toward zero and give 0.
  EXPECT_EQ(to_epoch_millis(at_nanos(-1)), -1);
  EXPECT_EQ(to_epoch_seconds(at_nanos(-1)), -1);
  EXPECT_EQ(from_epoch_millis(1709210096123), at_nanos(1709210096123'000'000));
  // Read before the call under test, so the result can't be smaller unless the clock is set back.
  // The one-minute bound allows for a slow machine and still rejects a value in a finer unit.
  const auto before = to_epoch_millis(system_clock::now());
  const auto now = now_epoch_millis();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 60'000);
}

TEST(TimeUtil, HttpDates) {
  const SysTime t = at_nanos(784111777 * kSec);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(format_http_date(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(at_nanos(kLeapDay * kSec + 5)), "Thu, 29 Feb 2024 12:34:56 GMT");
  struct Case {
    std::string text;
    bool ok;
  };
  // Three spellings of the same instant are accepted: the usual form, the older one with a
  // two-digit year, where 94 means 1994, and the C asctime form, whose day may be padded with a
  // space or a zero.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},
      {"Sun Nov 06 08:49:37 1994", true},
      {"Mon, 06 Nov 1994 08:49:37 GMT", false},  // wrong week day
      {"Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"Sun, 31 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 24:49:37 GMT", false},
      {"Wed, 31 Dec 1969 23:59:59 GMT", false},  // before 1970
      {"Sun, 06 Nov 1994 08:49:37 GMT ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = parse_http_date(c.text);
    // Fatal on a mismatch, since the branches below read the value or the error according to the
    // expected outcome.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(*r, t) << c.text;
    else
      EXPECT_EQ(r.error().message, "string contains no or an invalid date");
  }
  // Whole seconds only, because an HTTP date carries no fraction. The first value is the earliest
  // accepted instant, and the last is the final second of 2099.
  for (std::int64_t s : {std::int64_t{0}, kLeapDay, std::int64_t{4102444799}}) {
    const SysTime x = at_nanos(s * kSec);
    EXPECT_EQ(*parse_http_date(format_http_date(x)), x);
  }
}

TEST(TimeUtil, LocalStampUsesTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. The pointer itself is later only
  // compared with null, which tells an unset variable from an empty one.
  const std::string saved = old ? old : "";
  setenv("TZ", "XST-8", 1);  // POSIX form: UTC+8 without the zone database
  // Makes the C library read the changed variable before any local conversion.
  tzset();
  const SysTime t = at_nanos(kLeapDay * kSec);
  // Eight hours ahead of UTC, 12:34:56 becomes 20:34:56. These checks are not fatal, so the zone
  // is restored even when one of them fails.
  EXPECT_EQ(format_local_stamp(t), "20240229-203456");
  EXPECT_EQ(format_local_time(t, "%H:%M"), "20:34");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Needed again after the restore, or later tests in this process could still see the eight-hour
  // zone.
  tzset();
}

}  // namespace
}  // namespace corvane
