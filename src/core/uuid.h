// UUIDs: parsing the usual text forms, writing the lower-case hyphenated form, and new
// random (version 4) ids.
//
// Accepted forms, hex digits in either case: "67e55044-10b1-426f-9247-bb680e5fe0c8",
// "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}" and
// "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8" (prefix in either case). Errors say what is
// wrong: "invalid character: expected an optional prefix of `urn:uuid:` followed by
// [0-9a-fA-F-], found `x` at 3" (1-based character position), "invalid length: expected length
// 32 for simple format, found 31", "invalid group count: expected 5, found 4", "invalid group
// length in group 1: expected 4, found 3". Value type; thread-safe; never throws.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 122 random bits from the system's cryptographic generator, version 4, RFC 4122 variant.
  static Uuid new_v4();
  static Result<Uuid> parse(std::string_view text);

  std::string to_string() const;  // lower-case hyphenated
  bool is_nil() const;
  int version() const { return bytes[6] >> 4; }

  auto operator<=>(const Uuid&) const = default;
};

// Uuid::new_v4().to_string().
std::string new_uuid_v4();

}  // namespace corvane
