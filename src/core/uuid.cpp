/*
 * Reads, writes and generates 16-byte ids. Parsing picks a decoder by the length of the text and
 * yields only success or failure; explain() then goes over a refused text a second time to word
 * the error, so accepted input never pays for that. Every accepted form ends in decode_hex, which
 * wants exactly 32 digits.
 */
#include "core/uuid.h"

#include "core/hash.h"

namespace corvane {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(char c) { return hex_value(c) >= 0; }

// On failure `out` may already hold some decoded bytes, so callers must use it only after true.
bool decode_hex(std::string_view hex, Uuid& out) {
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "67" gives 6 << 4 | 7 = 0x67.
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, Uuid& out) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string hex;
  hex.reserve(32);
  // A hyphen outside the four fixed places is dropped too, but then fewer than 32 digits remain
  // and decode_hex refuses the text.
  for (char c : s)
    if (c != '-') hex += c;
  return decode_hex(hex, out);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Explains why `input` is not a UUID, naming the first problem.
Error explain(std::string_view input) {
  // Expects text that parse() has refused: the final return reports a wrong last group without
  // testing for it.
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.size() >= kUrn.size() && iequals_ascii(input.substr(0, kUrn.size()), kUrn)) {
    body = input.substr(kUrn.size());
    offset = kUrn.size();
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  std::size_t char_index = 0;  // characters, not bytes
  for (std::size_t i = 0; i < body.size(); ++char_index) {
    const auto c = static_cast<unsigned char>(body[i]);
    std::size_t len = 1;
    if (c >= 0x80) {
      // The lead byte tells the length of a UTF-8 sequence, so the message shows the whole
      // character. The length is clamped below in case the text ends in mid-sequence.
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      const std::string shown(body.substr(i, std::min(len, body.size() - i)));
      return Error::plain(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `" + shown + "` at " + std::to_string(char_index + offset + 1));
    }
    if (c == '-') {
      // Only the first four positions are stored, but counting goes on so that the group count in
      // the message is right.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (!is_hex(static_cast<char>(c))) {
      return Error::plain(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `" + std::string(1, static_cast<char>(c)) + "` at " +
          std::to_string(char_index + offset + 1));
    }
    i += len;
  }
  // A braced or prefixed text without hyphens is not reported here but as a group count of 1.
  if (hyphens == 0 && simple)
    return Error::plain("invalid length: expected length 32 for simple format, found " +
                        std::to_string(input.size()));
  if (hyphens != 4)
    return Error::plain("invalid group count: expected 5, found " + std::to_string(hyphens + 1));
  constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // Each hyphen must stand just before the next group's start. With the second one at 12 instead
    // of 13, group 1 has 12 - 9 = 3 characters.
    if (bounds[g] != kStarts[g + 1] - 1) {
      const std::size_t len = bounds[g] >= kStarts[g] ? bounds[g] - kStarts[g] : 0;
      return Error::plain("invalid group length in group " + std::to_string(g) + ": expected " +
                          std::to_string(kLengths[g]) + ", found " + std::to_string(len));
    }
  }
  const std::size_t last = body.size() >= kStarts[4] ? body.size() - kStarts[4] : 0;
  return Error::plain("invalid group length in group 4: expected 12, found " +
                      std::to_string(last));
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  const std::string r = random_bytes(16);
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(r[i]);
  // The high half of byte 6 becomes 4, the version: 0xAB turns into 0x4B. Byte 8 then gets the top
  // bits 10 for the variant: 0xFF turns into 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

Result<Uuid> Uuid::parse(std::string_view text) {
  Uuid u;
  constexpr std::string_view kUrn = "urn:uuid:";
  bool ok = false;
  // The four forms differ in length, so at most one decoder runs. Braces around 32 bare digits
  // make 34 characters and match none.
  if (text.size() == 32) {
    ok = decode_hex(text, u);
  } else if (text.size() == 36) {
    ok = parse_hyphenated(text, u);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = parse_hyphenated(text.substr(1, 36), u);
  } else if (text.size() == 45 && iequals_ascii(text.substr(0, kUrn.size()), kUrn)) {
    ok = parse_hyphenated(text.substr(kUrn.size()), u);
  }
  if (ok) return u;
  return explain(text);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string new_uuid_v4() { return Uuid::new_v4().to_string(); }

}  // namespace corvane
