/*
 * Converts between clock instants and their text forms. The writers split an instant with
 * break_down, which rounds down to whole seconds and keeps the remainder as nanoseconds, then
 * print the parts. The RFC 3339 and SQLite parsers run a Scanner over the text through
 * scan_date_time, while the HTTP parser compares fixed positions. Both roads fill a CivilTime of
 * unchecked numbers, and to_time_point is the one place where that becomes an instant, so date and
 * range checks sit there. No state is kept between calls.
 */
#include "core/time_util.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace corvane {
namespace {

using namespace std::chrono;

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kBadHttpDate = "string contains no or an invalid date";

// Index 0 is Sunday in both day tables, matching weekday::c_encoding(), so a table index and a
// computed week day can be compared directly.
constexpr std::array<const char*, 7> kDayShort = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kDayLong = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonth = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads fixed-width fields left to right; the first problem sticks.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;
  // Null while all is well. Once set, number() and literal() consume nothing more, so a caller can
  // chain steps and look here once at the end.
  const char* error = nullptr;

  bool at_end() const { return i >= s.size(); }
  // Gives '\0' at the end of the text, so callers that must tell a short text from a wrong
  // character test at_end() first.
  char peek() const { return at_end() ? '\0' : s[i]; }

  // Takes exactly `width` digits, with no sign or blanks. On failure `out` holds the digits read
  // so far: "20" with width 4 leaves 20 and kTooShort.
  bool number(int width, int& out) {
    out = 0;
    for (int k = 0; k < width; ++k) {
      if (error) return false;
      if (at_end()) return set(kTooShort);
      const char c = s[i];
      if (c < '0' || c > '9') return set(kInvalid);
      out = out * 10 + (c - '0');
      ++i;
    }
    return !error;
  }
  bool literal(char c) {
    if (error) return false;
    if (at_end()) return set(kTooShort);
    if (s[i] != c) return set(kInvalid);
    ++i;
    return true;
  }
  // Returns false so that a failing step can record its error and return in one statement.
  bool set(const char* e) {
    if (!error) error = e;
    return false;
  }
};

struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long nanos = 0;
  int offset_seconds = 0;  // east of UTC
};

// The lower bounds are tested before the casts to unsigned. ok() then knows month lengths and leap
// years: 2024-02-29 passes, 2023-02-29 does not.
bool valid_date(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}
      .ok();
}

Result<SysTime> to_time_point(const CivilTime& c) {
  // Only upper limits are tested for the clock fields, because the parsers build them from bare
  // digits and they cannot be negative. Second 60 passes and simply carries into the next minute
  // in the sum below.
  if (!valid_date(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 60)
    return fail_plain(kOutOfRange);
  const auto date = sys_days{year{c.year} / month{static_cast<unsigned>(c.month)} /
                             day{static_cast<unsigned>(c.day)}};
  // The offset is subtracted because local time east of UTC is ahead: 1970-01-02 00:00:00 at
  // +01:00 gives 86400 - 3600 = 82800. The day count is widened first so that the product is
  // computed in 64 bits.
  const std::int64_t secs = static_cast<std::int64_t>(date.time_since_epoch().count()) * 86400 +
                            c.hour * 3600 + c.minute * 60 + c.second - c.offset_seconds;
  // One second is held back at the limit so that adding up to 999,999,999 nanoseconds to secs *
  // 1'000'000'000 still fits in 64 bits.
  constexpr std::int64_t kLimit = duration_cast<seconds>(SysTime::duration::max()).count() - 1;
  if (secs > kLimit || secs < -kLimit) return fail_plain(kOutOfRange);
  return SysTime(duration_cast<SysTime::duration>(nanoseconds(secs * 1'000'000'000 + c.nanos)));
}

// '.' and at least one digit; nine digits are kept, more are read and dropped.
void scan_fraction(Scanner& sc, long& nanos) {
  sc.i++;  // the '.'
  if (sc.at_end()) {
    sc.set(kTooShort);
    return;
  }
  if (sc.peek() < '0' || sc.peek() > '9') {
    sc.set(kInvalid);
    return;
  }
  // The first digit is worth 100,000,000 ns and each next one a tenth of that: ".25" adds
  // 200,000,000 and 50,000,000. After the ninth digit the integer division makes scale 0, so later
  // digits add nothing.
  long scale = 100'000'000;
  while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
    nanos += (sc.peek() - '0') * scale;
    scale /= 10;
    sc.i++;
  }
}

// Stops right after the seconds or the fraction; the caller decides whether an offset or the end
// of the text must follow.
void scan_date_time(Scanner& sc, CivilTime& c, std::string_view separators) {
  // The chain stops at the first failing step. Its value is dropped because the Scanner remembers
  // the error.
  sc.number(4, c.year) && sc.literal('-') && sc.number(2, c.month) && sc.literal('-') &&
      sc.number(2, c.day);
  if (sc.error) return;
  // Must come before the separator test: peek() gives '\0' at the end, which would report a bare
  // "2024-02-29" as invalid characters instead of a premature end.
  if (sc.at_end()) {
    sc.set(kTooShort);
    return;
  }
  if (separators.find(sc.peek()) == std::string_view::npos) {
    sc.set(kInvalid);
    return;
  }
  sc.i++;
  sc.number(2, c.hour) && sc.literal(':') && sc.number(2, c.minute) && sc.literal(':') &&
      sc.number(2, c.second);
  if (!sc.error && sc.peek() == '.') scan_fraction(sc, c.nanos);
}

std::string two(unsigned v) { return fmt::format("{:02}", v); }

struct Broken {
  year_month_day ymd;
  hh_mm_ss<seconds> hms{seconds{0}};
  unsigned weekday = 0;
  long nanos = 0;
};

// Flooring, not truncating, keeps the time of day and nanos non-negative before 1970: one
// nanosecond before the epoch becomes 1969-12-31 23:59:59 with nanos 999,999,999.
Broken break_down(SysTime t) {
  const auto secs = floor<seconds>(t);
  const auto dp = floor<days>(secs);
  Broken b{year_month_day{dp}, hh_mm_ss<seconds>{secs - dp}, weekday{dp}.c_encoding(),
           static_cast<long>(duration_cast<nanoseconds>(t - secs).count())};
  return b;
}

// Exact, case-sensitive match. Returns 1 to 12, or 0 for an unknown name, which parse_http_date
// refuses at its end.
int month_index(std::string_view m) {
  for (std::size_t k = 0; k < kMonth.size(); ++k)
    if (m == kMonth[k]) return static_cast<int>(k) + 1;
  return 0;
}

// Unknown names give -1, since 0 already means Sunday.
int day_index(std::string_view d, const std::array<const char*, 7>& names) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (d == names[k]) return static_cast<int>(k);
  return -1;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects text that all_digits() has accepted; the callers pass at most four digits, so the int
// cannot overflow.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Checks the shape only, so "99:99:99" passes here and is refused later by range. `c` is left
// untouched on failure.
bool parse_clock(std::string_view s, CivilTime& c) {  // "HH:MM:SS"
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  if (!all_digits(s.substr(0, 2)) || !all_digits(s.substr(3, 2)) || !all_digits(s.substr(6, 2)))
    return false;
  c.hour = to_int(s.substr(0, 2));
  c.minute = to_int(s.substr(3, 2));
  c.second = to_int(s.substr(6, 2));
  return true;
}

}  // namespace

// ---- RFC 3339 --------------------------------------------------------------------------------

std::string format_rfc3339(SysTime t, FractionDigits digits) {
  const Broken b = break_down(t);
  std::string out = fmt::format("{:04}-{}-{}T{}:{}:{}", static_cast<int>(b.ymd.year()),
                                two(static_cast<unsigned>(b.ymd.month())),
                                two(static_cast<unsigned>(b.ymd.day())),
                                two(static_cast<unsigned>(b.hms.hours().count())),
                                two(static_cast<unsigned>(b.hms.minutes().count())),
                                two(static_cast<unsigned>(b.hms.seconds().count())));
  // Tests the coarsest unit first: 500,000,000 prints as .500, 1,000 as .000001 and 1,500 as
  // .000001500. A precision chosen by the caller cuts the rest off without rounding.
  if (digits == FractionDigits::automatic) {
    if (b.nanos == 0)
      digits = FractionDigits::none;
    else if (b.nanos % 1'000'000 == 0)
      digits = FractionDigits::millis;
    else if (b.nanos % 1'000 == 0)
      digits = FractionDigits::micros;
    else
      digits = FractionDigits::nanos;
  }
  switch (digits) {
    case FractionDigits::millis: out += fmt::format(".{:03}", b.nanos / 1'000'000); break;
    case FractionDigits::micros: out += fmt::format(".{:06}", b.nanos / 1'000); break;
    case FractionDigits::nanos: out += fmt::format(".{:09}", b.nanos); break;
    default: break;
  }
  out += "+00:00";
  return out;
}

Result<SysTime> parse_rfc3339(std::string_view text) {
  Scanner sc{text};
  CivilTime c;
  scan_date_time(sc, c, "Tt ");
  if (sc.error) return fail_plain(sc.error);
  // The offset is mandatory here. This is also what makes SQLite text fail in this parser, so that
  // parse_timestamp goes on to the other one.
  if (sc.at_end()) return fail_plain(kTooShort);
  const char z = sc.peek();
  if (z == 'Z' || z == 'z') {
    sc.i++;
  } else if (z == '+' || z == '-') {
    sc.i++;
    int oh = 0, om = 0;
    sc.number(2, oh) && sc.literal(':') && sc.number(2, om);
    if (sc.error) return fail_plain(sc.error);
    if (om > 59 || oh > 23) return fail_plain(kOutOfRange);
    // "-05:30" gives -(18000 + 1800) = -19800; to_time_point subtracts it, which moves the instant
    // 5.5 hours later in UTC.
    c.offset_seconds = (z == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else {
    return fail_plain(kInvalid);
  }
  if (!sc.at_end()) return fail_plain(kTrailing);
  return to_time_point(c);
}

// ---- SQLite ------------------------------------------------------------------------------

std::string format_sqlite_datetime(SysTime t) {
  const Broken b = break_down(t);
  return fmt::format("{:04}-{}-{} {}:{}:{}", static_cast<int>(b.ymd.year()),
                     two(static_cast<unsigned>(b.ymd.month())),
                     two(static_cast<unsigned>(b.ymd.day())),
                     two(static_cast<unsigned>(b.hms.hours().count())),
                     two(static_cast<unsigned>(b.hms.minutes().count())),
                     two(static_cast<unsigned>(b.hms.seconds().count())));
}

Result<SysTime> parse_sqlite_datetime(std::string_view text) {
  Scanner sc{text};
  CivilTime c;
  // Only a blank may separate date and time, and offset_seconds keeps its 0, so the text is read
  // as UTC.
  scan_date_time(sc, c, " ");
  if (sc.error) return fail_plain(sc.error);
  if (!sc.at_end()) return fail_plain(kTrailing);
  return to_time_point(c);
}

Result<SysTime> parse_timestamp(std::string_view text) {
  auto r = parse_rfc3339(text);
  if (r) return r;
  auto s = parse_sqlite_datetime(text);
  if (s) return s;
  // When both forms fail, the caller sees the RFC 3339 error, not the SQLite one.
  return r;
}

// ---- epoch numbers -------------------------------------------------------------------------

std::int64_t to_epoch_millis(SysTime t) {
  return floor<milliseconds>(t.time_since_epoch()).count();
}

std::int64_t to_epoch_seconds(SysTime t) { return floor<seconds>(t.time_since_epoch()).count(); }

SysTime from_epoch_millis(std::int64_t millis) {
  return SysTime(duration_cast<SysTime::duration>(milliseconds(millis)));
}

std::int64_t now_epoch_millis() { return to_epoch_millis(system_clock::now()); }

// ---- HTTP dates ----------------------------------------------------------------------------

std::string format_http_date(SysTime t) {
  const Broken b = break_down(t);
  return fmt::format("{}, {} {} {:04} {}:{}:{} GMT", kDayShort[b.weekday],
                     two(static_cast<unsigned>(b.ymd.day())),
                     kMonth[static_cast<unsigned>(b.ymd.month()) - 1],
                     static_cast<int>(b.ymd.year()),
                     two(static_cast<unsigned>(b.hms.hours().count())),
                     two(static_cast<unsigned>(b.hms.minutes().count())),
                     two(static_cast<unsigned>(b.hms.seconds().count())));
}

Result<SysTime> parse_http_date(std::string_view s) {
  CivilTime c;
  int wday = -1;
  bool parsed = false;
  // The length is tested first, which keeps the fixed indexes below within the text. The other two
  // layouts rely on their length tests in the same way.
  if (s.size() == 29 && s.substr(3, 2) == ", " && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
      s.substr(25) == " GMT") {
    // Sun, 06 Nov 1994 08:49:37 GMT
    wday = day_index(s.substr(0, 3), kDayShort);
    c.month = month_index(s.substr(8, 3));
    if (all_digits(s.substr(5, 2)) && all_digits(s.substr(12, 4)) &&
        parse_clock(s.substr(17, 8), c)) {
      c.day = to_int(s.substr(5, 2));
      c.year = to_int(s.substr(12, 4));
      parsed = true;
    }
  } else if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    // Sun Nov  6 08:49:37 1994
    wday = day_index(s.substr(0, 3), kDayShort);
    c.month = month_index(s.substr(4, 3));
    // A one-digit day is padded with a blank: "Nov  6" is read from position 9 alone, "Nov 16"
    // from positions 8 and 9.
    const std::string_view d = s[8] == ' ' ? s.substr(9, 1) : s.substr(8, 2);
    if (all_digits(d) && all_digits(s.substr(20, 4)) && parse_clock(s.substr(11, 8), c)) {
      c.day = to_int(d);
      c.year = to_int(s.substr(20, 4));
      parsed = true;
    }
  } else if (const auto comma = s.find(", "); comma != std::string_view::npos &&
                                               s.size() == comma + 24) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    wday = day_index(s.substr(0, comma), kDayLong);
    // Exactly 22 characters remain after the comma and blank, however long the day name is, so the
    // positions in `r` are fixed.
    const std::string_view r = s.substr(comma + 2);
    if (r[2] == '-' && r[6] == '-' && r[9] == ' ' && r.substr(18) == " GMT") {
      c.month = month_index(r.substr(3, 3));
      if (all_digits(r.substr(0, 2)) && all_digits(r.substr(7, 2)) &&
          parse_clock(r.substr(10, 8), c)) {
        c.day = to_int(r.substr(0, 2));
        c.year = 1900 + to_int(r.substr(7, 2));
        // Two-digit years map to 1970 through 2069: 94 is 1994, 70 is 1970, and 69 becomes 2069.
        if (c.year < 1970) c.year += 100;
        parsed = true;
      }
    }
  }
  // Second 60 is refused here, although to_time_point would accept it.
  if (!parsed || wday < 0 || c.month == 0 || c.year < 1970 || c.second > 59)
    return fail_plain(kBadHttpDate);
  auto t = to_time_point(c);
  // A failed conversion is folded into the single HTTP error text. The week day can only be
  // checked now, once the date is known to exist.
  if (!t || break_down(*t).weekday != static_cast<unsigned>(wday)) return fail_plain(kBadHttpDate);
  return t;
}

// ---- local time ----------------------------------------------------------------------------

std::string format_local_time(SysTime t, const char* pattern) {
  // Floored first so that a fraction before 1970 cannot be truncated toward zero into the
  // following second.
  const std::time_t tt = system_clock::to_time_t(floor<seconds>(t));
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return {};
  char buf[256];
  // strftime returns 0 when the text does not fit, which yields an empty string; buf is not read
  // then.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string format_local_stamp(SysTime t) { return format_local_time(t, "%Y%m%d-%H%M%S"); }

}  // namespace corvane
