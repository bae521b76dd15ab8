/*
 * Parses version text into a SemVer and puts two of them in order. The parser peels parts off the
 * right end, build metadata first and pre-release second, until only the three dotted numbers are
 * left. The comparison goes from the most significant number down and looks at the pre-release
 * only when all three are equal. Both directions share parse_number, and nothing here keeps state
 * between calls.
 */
#include "core/semver.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace corvane {
namespace {

// A dot-separated identifier list of SemVer: non-empty parts of [0-9A-Za-z-], and numeric
// parts without leading zeros when `numeric_rule`.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // The bound includes s.size() so that a trailing dot is caught: for "a." the second round starts
  // at 2, finds an empty part and rejects it.
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
    }
    if (numeric_rule && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  // from_chars reports a value above the 64-bit range as an error, so a long run of digits is
  // refused and does not wrap.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto invalid = [&] { return fail_plain(fmt::format("invalid semantic version `{}`", text)); };
  SemVer v;
  std::string_view core = text;
  // The '+' must be cut before the '-' is looked for, because build metadata may contain hyphens:
  // "1.0.0+a-b" has no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build_metadata, false)) return invalid();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return invalid();
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return invalid();
  if (!parse_number(core.substr(0, d1), v.major) ||
      !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return invalid();
  return v;
}


namespace {

// Pre-release identifiers: numeric ones compare as numbers and before alphanumeric ones.
int compare_pre_release(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    auto da = a.find('.'), db = b.find('.');
    std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    std::uint64_t na = 0, nb = 0;
    const bool numa = parse_number(pa, na), numb = parse_number(pb, nb);
    int c = 0;
    // Numbers are compared by value: "rc.9" comes before "rc.10", which a text comparison would
    // reverse.
    if (numa && numb) c = na < nb ? -1 : (na > nb ? 1 : 0);
    else if (numa != numb) c = numa ? -1 : 1;
    else c = pa.compare(pb) < 0 ? -1 : (pa.compare(pb) > 0 ? 1 : 0);
    if (c != 0) return c;
    // All parts so far were equal, so the list that ends first comes first: "alpha" before
    // "alpha.1".
    if (da == std::string_view::npos || db == std::string_view::npos)
      return da == db ? 0 : (da == std::string_view::npos ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

// A result of 0 does not imply operator==, which also compares build metadata: "1.0.0+a" and
// "1.0.0+b" give 0 here but are unequal.
int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre_release(a.pre_release, b.pre_release);
}

}  // namespace corvane
