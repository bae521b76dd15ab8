// Eight bytes at a time over the bytes a JSON string carries as they stand, for the writers and
// scanners whose texts are mostly plain ASCII.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane {

// True when none of the eight bytes of `word` needs a look of its own: no control character,
// quote, backslash or byte of a multi-byte character. Exact: bytes below 0x80 borrow nothing
// from each other unless one of them is flagged anyway.
constexpr bool json_plain_word(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v; };
  return ((word | ((word - 0x20 * kOnes) & ~word) | zero_byte(word ^ (0x22 * kOnes)) |
           zero_byte(word ^ (0x5C * kOnes))) &
          kHigh) == 0;
}

// True when the eight bytes of `s` from `at` (there must be that many) are all plain.
inline bool json_plain_word_at(std::string_view s, std::size_t at) {
  std::uint64_t word;
  std::memcpy(&word, s.data() + at, 8);
  return json_plain_word(word);
}

}  // namespace corvane
