/*
 * Encodes and decodes both Base64 forms through one shared encoder and one shared decoder; the
 * public functions at the end only choose the alphabet or its reverse table and the padding rule.
 * Decoding runs in two passes: whole groups of four symbols first, then a last group where
 * padding, length and leftover bits are checked. Problems come back as a Failure with no partial
 * output.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace corvane {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

// Starts with all bytes invalid, then maps each symbol to its value. The pad character stays
// invalid, so padding before the last group is refused as a bad symbol.
constexpr Table make_table(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) {
    // Goes through unsigned char because a negative char would sign-extend and overwrite the
    // neighbouring bytes in n.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k]));
  };
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    // The low four bits of the second symbol are zero, as decode demands: byte 0x41 gives "QQ==".
    const std::uint32_t n = byte(i) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Failure invalid_byte(std::size_t offset, unsigned char b) {
  return fail_plain("Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) +
                    ".");
}

// All complete groups but the last are plain symbols; the last group (up to four bytes)
// carries the padding and the checks of canonical form.
Result<std::string> decode(std::string_view in, const Table& table, bool require_padding) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  const std::size_t rem = in.size() % 4;
  if (rem == 1) {
    // A stray last byte (a line feed, say) is the more useful report than the length.
    const unsigned char last = at(in.size() - 1);
    if (last != kPad && table[last] == kInvalid) return invalid_byte(in.size() - 1, last);
  }
  std::size_t body = in.size() - rem;
  // With a length divisible by four, the final group is held back because it may contain padding:
  // length 8 gives body 4, and so does length 7.
  if (rem == 0 && body >= 4) body -= 4;

  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = table[at(i + k)];
      if (v == kInvalid) return invalid_byte(i + k, at(i + k));
      n = n << 6 | v;
    }
    out += static_cast<char>(n >> 16);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }

  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t count = 0;
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = body; k < in.size(); ++k) {
    const unsigned char b = at(k);
    const std::size_t index = k - body;
    if (b == kPad) {
      // One symbol holds only six bits, so a byte needs two symbols before any padding.
      if (index < 2) return invalid_byte(k, b);
      if (padding == 0) first_pad = k;
      ++padding;
      continue;
    }
    // A symbol after padding is reported at the first pad: "AA=A" names offset 2.
    if (padding > 0) return invalid_byte(first_pad, kPad);
    const std::uint8_t v = table[b];
    if (v == kInvalid) return invalid_byte(k, b);
    last_symbol = b;
    morsels[count++] = v;
  }
  if (!in.empty() && count < 2)
    return fail_plain("Invalid input length: " + std::to_string(body + count));
  if (require_padding && (padding + count) % 4 != 0) return fail_plain("Invalid padding");
  if (!require_padding && padding > 0) return fail_plain("Invalid padding");

  // Absent symbols count as zero, so the bits are left-aligned in 24 whatever the count.
  const std::uint32_t n = std::uint32_t{morsels[0]} << 18 | std::uint32_t{morsels[1]} << 12 |
                          std::uint32_t{morsels[2]} << 6 | morsels[3];
  // Two symbols give 1 byte, three give 2, four give 3, and empty input gives 0.
  const std::size_t bytes = count * 6 / 8;
  // Bits the last symbol carries beyond the bytes it completes must be zero.
  const std::uint32_t unused = 0xFFFFFFu >> (bytes * 8);
  // "QUI=" decodes to "AB", but "QUJ=" leaves 0x40 in the unused low byte and is refused.
  if (count > 0 && (n & unused) != 0)
    return fail_plain("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                      std::to_string(body + count - 1) + ".");
  for (std::size_t k = 0; k < bytes; ++k) out += static_cast<char>((n >> (16 - 8 * k)) & 0xFF);
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

Result<std::string> base64_decode(std::string_view text) {
  return decode(text, kStandardTable, true);
}

std::string base64url_encode_nopad(std::string_view bytes) {
  return encode(bytes, kUrlSafe, false);
}

Result<std::string> base64url_decode_nopad(std::string_view text) {
  return decode(text, kUrlSafeTable, false);
}

}  // namespace corvane
