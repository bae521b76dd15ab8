/*
 * Works on UTF-8 text byte by byte and leaves only the non-ASCII white space test and case mapping
 * to ICU. decode_utf8 is the base: validation, lossy conversion, counting, truncation, trimming
 * and replacement step through a text by the length it reports, so they agree on where a character
 * starts and ends. The boundary functions look at single bytes instead, and the byte-limit cuts
 * build on them. Functions that return string_views copy nothing, so their results live only as
 * long as the caller's text. No state is shared between calls.
 */
#include "core/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvane {

// ---- UTF-8 ---------------------------------------------------------------------------------

Utf8Scalar decode_utf8(std::string_view s, std::size_t i) {
  // Bytes go through unsigned char because plain char may be signed, and the range comparisons
  // below would then fail for bytes from 0x80 up.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true};
  // The valid range of the second byte depends on the lead (this excludes overlong forms,
  // surrogates and values above U+10FFFF); later bytes are plain continuation bytes.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // 0xC0 and 0xC1 are left out as leads: they could only encode values below 0x80, which have a
  // one-byte form.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // k counts the bytes accepted so far, so the missing or offending byte is not consumed and the
    // next call starts on it: E2 41 gives one invalid character of length 1, then 'A'.
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const unsigned char cc = byte(i + k);
    if (cc < lo || cc > hi) return {0xFFFD, k, false};
    // Only the second byte has a narrowed range; without this reset, E0 A0 80 would fail at its
    // last byte.
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, k, true};
}

// The value picks the shortest form, one to four bytes. U+1F600 takes the last branch and gives F0
// 9F 98 80. The argument is not checked here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Nearly every text is mostly ASCII: eight such bytes are passed over at once.
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      // memcpy reads the word at any alignment. The mask tests the top bit of every byte alike, so
      // byte order does not matter.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Scalar u = decode_utf8(s, i);
    if (!u.valid) return false;
    i += u.length;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first guess, not a bound: a replacement takes three bytes, so a lone FF grows from one byte
  // to three.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Scalar u = decode_utf8(bytes, i);
    if (u.valid)
      out.append(bytes.substr(i, u.length));
    else
      out += "\xEF\xBF\xBD";
    i += u.length;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Ends on any input, because decode_utf8 consumes at least one byte and never goes past the end.
  for (std::size_t i = 0; i < s.size(); ++n) i += decode_utf8(s, i).length;
  return n;
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) i += decode_utf8(s, i).length;
  return s.substr(0, i);
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  // Answering for i == s.size() here keeps s[i] below within the text.
  if (i == 0 || i == s.size()) return true;
  if (i > s.size()) return false;
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t i) {
  // With "€" (three bytes), i = 2 moves down to 0 here and up to 3 in ceil_char_boundary.
  if (i >= s.size()) return s.size();
  while (i > 0 && !is_char_boundary(s, i)) --i;
  return i;
}

std::size_t ceil_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  while (i < s.size() && !is_char_boundary(s, i)) ++i;
  return i;
}

std::string_view cut_at_byte_limit(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

std::string truncate_middle(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // The text is longer than max_bytes here, so head always lies before tail and no byte is copied
  // twice. Ten ASCII bytes with a limit of 5 keep two at each end. The marker is not counted in
  // the limit: that result has 2 + 13 + 2 = 17 bytes.
  const std::size_t half = max_bytes / 2;
  const std::size_t head = floor_char_boundary(s, half);
  const std::size_t tail = ceil_char_boundary(s, s.size() - half);
  std::string out;
  out.reserve(head + kTruncatedMarker.size() + (s.size() - tail));
  out.append(s.substr(0, head)).append(kTruncatedMarker).append(s.substr(tail));
  return out;
}

// ---- white space ---------------------------------------------------------------------------

bool is_unicode_space(char32_t cp) {
  // ASCII is answered without calling ICU; 0x09 to 0x0D are tab, line feed, vertical tab, form
  // feed and carriage return.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Scalar u = decode_utf8(s, i);
    if (!u.valid || !is_unicode_space(u.cp)) break;
    i += u.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character (at most 4 bytes back).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const Utf8Scalar u = decode_utf8(s, start);
    // The decoded character must end exactly at `end`. For a space followed by a stray 0x80, the
    // step back lands on the space, whose length 1 does not reach the end, so trimming stops and
    // both bytes stay.
    if (!u.valid || start + u.length != end || !is_unicode_space(u.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

// ---- Unicode case --------------------------------------------------------------------------

namespace {

icu::UnicodeString to_icu(std::string_view s) {
  const std::string clean = from_utf8_lossy(s);
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  // The root locale is passed because ICU otherwise uses the process default, and under a Turkish
  // one "I" would become a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string to_upper(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string fold_case(std::string_view s) {
  icu::UnicodeString u = to_icu(s);
  // Folding can change the length: "ß" becomes "ss", so "straße" equals "STRASSE" in the
  // comparisons below.
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(u);
}

// Both texts are folded into new strings on each call, which adds up when used to sort. Invalid
// sequences fold to U+FFFD, so a lone FF and a lone FE compare equal.
int compare_ignore_case(std::string_view a, std::string_view b) {
  // UTF-8 byte order is code point order.
  const int c = fold_case(a).compare(fold_case(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return compare_ignore_case(a, b) == 0;
}

// ---- ASCII ---------------------------------------------------------------------------------

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // Needed for the table lookup: a negative char shifted right would give a negative index.
      // Multi-byte characters are encoded byte by byte, "é" as "%C3%A9".
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  // Bytes from 0x80 up pass unchanged, so multi-byte characters stay intact.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_uppercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix) {
  // The size check must come first: the unsigned subtraction would wrap for a longer suffix and
  // substr would throw.
  return s.size() >= suffix.size() &&
         equals_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

// ---- splitting and joining -------------------------------------------------------------------

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator is found at `start` without advancing it, so the loop below would never
  // end.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t at = s.find('\n', start);
    const std::size_t next = at == std::string_view::npos ? s.size() : at + 1;
    if (at == std::string_view::npos) at = s.size();
    std::string_view line = s.substr(start, at - start);
    // A "\r" is dropped only in front of a "\n"; a text ending in "\r" alone keeps it. "a\r\n\nb"
    // gives "a", "", "b", and an empty text gives no lines, unlike split.
    if (at < s.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = next;
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Room for one insertion per byte plus one, exact for ASCII ("ab" with "-" needs 2 + 3 = 5)
    // and enough for longer characters.
    out.reserve(s.size() + (s.size() + 1) * to.size());
    out += to;
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t len = decode_utf8(s, i).length;
      out.append(s.substr(i, len));
      out += to;
      i += len;
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out += to;
    // The search goes on in `s` behind the match, so inserted text is never searched again and a
    // `to` that contains `from` still ends. Replacing "aa" by "a" in "aaa" gives "aa".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace corvane
