// Semantic versions: the strict text form and their order (build metadata plays no part in it).
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // without the '-'
  std::string build_metadata;  // without the '+'
  bool operator==(const SemVer&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (no leading zeros, identifiers of [0-9A-Za-z-]).
Result<SemVer> parse_semver(std::string_view text);

// Below 0, 0 or above 0 as `a` comes before, with or after `b`; a pre-release comes before its
// release.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace corvane
