// Text helpers shared by every module: UTF-8 handling, Unicode white space and case, ASCII
// case, splitting and joining.
//
// Texts are UTF-8 in std::string / std::string_view. Functions that look at characters also
// accept invalid UTF-8 and treat each maximal invalid subpart as one character, exactly as
// from_utf8_lossy replaces it by one U+FFFD (so char_count(s) == char_count(lossy(s))).
// "Character" means a Unicode scalar value, not a grapheme. Char boundaries are byte offsets
// not inside a multi-byte sequence (for valid UTF-8: not at a continuation byte).
//
// All functions are pure and thread-safe; none throws. White space and case use ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// ---- UTF-8 ---------------------------------------------------------------------------------

struct Utf8Scalar {
  char32_t cp = 0;          // U+FFFD when invalid
  std::size_t length = 0;   // bytes consumed (>= 1)
  bool valid = false;
};
// Decodes the character at s[i] (i < s.size()). An invalid sequence consumes its maximal
// subpart: the lead byte and the continuation bytes that could still have completed it.
Utf8Scalar decode_utf8(std::string_view s, std::size_t i);
void append_utf8(std::string& out, char32_t cp);  // cp must be a scalar value

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, one per maximal subpart (a truncated 3-byte sequence gives
// one U+FFFD, an encoded surrogate ED A0 80 gives three).
std::string from_utf8_lossy(std::string_view bytes);

std::size_t char_count(std::string_view s);
// The first `max_chars` characters (the whole text when it has no more).
std::string_view truncate_chars(std::string_view s, std::size_t max_chars);

bool is_char_boundary(std::string_view s, std::size_t i);
// The largest boundary <= i (i beyond the end means the end).
std::size_t floor_char_boundary(std::string_view s, std::size_t i);
// The smallest boundary >= i (at most the end).
std::size_t ceil_char_boundary(std::string_view s, std::size_t i);
// The longest prefix of at most `max_bytes` bytes that ends on a char boundary.
std::string_view cut_at_byte_limit(std::string_view s, std::size_t max_bytes);

// What a shortened text says in place of the part left out.
inline constexpr std::string_view kTruncatedMarker = " [TRUNCATED] ";
// `s` when it has at most `max_bytes` bytes; else at most max_bytes / 2 bytes from its start
// and as many from its end, each cut on a char boundary, joined by kTruncatedMarker.
std::string truncate_middle(std::string_view s, std::size_t max_bytes);

// ---- white space (the Unicode White_Space property, as Rust's char::is_whitespace) ---------

bool is_unicode_space(char32_t cp);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);  // empty or only white space

// ---- Unicode case (full mappings, language-neutral; invalid UTF-8 is replaced first) -------

std::string to_lower(std::string_view s);  // "ΣΑΣ" -> "σας" (final sigma), "İ" -> "i̇"
std::string to_upper(std::string_view s);  // "ß" -> "SS"
std::string fold_case(std::string_view s);
// Orders by code points of the case-folded texts: <0, 0 or >0.
int compare_ignore_case(std::string_view a, std::string_view b);
bool equals_ignore_case(std::string_view a, std::string_view b);

// ---- ASCII ---------------------------------------------------------------------------------

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr bool is_ascii_space(char c) {  // Rust's u8::is_ascii_whitespace
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
std::string ascii_lowercase(std::string_view s);
// Every byte but the unreserved characters of URLs (ASCII letters, digits, "-._~") as "%XX"
// (upper-case hex): a text that can stand as one path segment, query name or value.
std::string percent_encode(std::string_view s);
std::string ascii_uppercase(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);
bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix);

// ---- splitting and joining -------------------------------------------------------------------

// Every piece between separators, empty ones included ("a,,b" -> "a", "", "b"; "" -> "").
// An empty separator gives the whole text as one piece.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);
// Lines split at "\n", one "\r" before it dropped; a final "\n" does not start a line.
std::vector<std::string_view> split_lines(std::string_view s);

template <class Range>
std::string join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += sep;
    first = false;
    out += part;
  }
  return out;
}

// Every non-overlapping occurrence, left to right. An empty `from` matches at every char
// boundary ("ab" -> "-a-b-").
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace corvane
