/*
 * Parses JSON text strictly and turns parsed values into typed C++ values, with errors for
 * malformed text that carry a line and column. Text goes through parse_impl, which runs one
 * StrictReader over it and then judges what follows the value; the public parse functions differ
 * only in the Json type, prefix mode and the handling of lone surrogates. The reader descends
 * recursively over a single cursor, i_, and its first failure stores an error and travels up as
 * false. The typed getters and read_variant work on finished values. JsonObjectReader takes a
 * record field by field and keeps only the error of lowest rank, which finish hands out, so finish
 * has to be called last.
 */
#include "core/json_strict.h"

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_set>

#include "core/json_float_digits.h"
#include "core/text.h"

// Depends on error.cpp and text.cpp only: the fuzz build compiles it with those alone.

namespace corvane {
namespace {

using nlohmann::json;

// ---- positions ---------------------------------------------------------------------------

// " at line L column C" for the byte offset `i`: lines count line feeds, the column counts the
// bytes of the line before `i` (so column 0 is the start of a line, and the first byte of a
// text is reported as column 1 when the error names that byte).
std::string position_suffix(std::string_view text, std::size_t i) {
  i = std::min(i, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < i; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(i - line_start);
}

// An error about the byte at `index` (its column is index + 1).
std::string at_byte(std::string_view text, std::size_t index) {
  // If the named byte is itself a line feed, the count includes it, so the error shows the
  // following line with column 0.
  return position_suffix(text, std::min(index + 1, text.size()));
}

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a string copies as they stand: printable ASCII other than the quote and the backslash.
// Everything else (controls, escapes, the end, multi-byte UTF-8) takes the slow path.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  // DEL (0x7F) is plain too: JSON demands escapes only for the controls below 0x20, the quote and
  // the backslash.
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// Whether all eight bytes at `p` are plain string bytes (see kPlainStringByte), tested at once.
bool plain_word(const char* p) {
  std::uint64_t x;
  // Copied with memcpy because p may have any alignment. The caller guarantees that eight bytes
  // are there.
  std::memcpy(&x, p, sizeof x);
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  // The xor below turns a byte equal to the wanted character into zero. Subtracting one from a
  // zero byte sets its high bit while the inverted byte has it set as well, so the high bit
  // survives the mask. A borrow can disturb a neighbour only when a lower byte was flagged
  // already, so the answer for the whole word stays right.
  auto has_zero_byte = [&](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool control = ((x - ones * 0x20) & ~x & highs) != 0;  // a byte below 0x20
  return (x & highs) == 0 && !control && !has_zero_byte(x ^ (ones * '"')) &&
         !has_zero_byte(x ^ (ones * '\\'));
}

// Floats are read with the "C" conventions whatever the process locale says.
double parse_float_text(const char* first, const char* last) {
  // The whole range must be consumed for from_chars to count. Callers pass text that scan_number
  // has accepted, so in practice only a range error leads past this point.
  double value = 0;
  const auto r = std::from_chars(first, last, value);
  if (r.ec == std::errc() && r.ptr == last) return value;
  // Out of range (overflow or underflow): strtod tells them apart (infinity or zero).
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminated string, which a slice of the input is not. 1e400 comes back as
  // infinity, which number() refuses, while 1e-400 comes back as zero and is accepted.
  const std::string copy(first, last);
  return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

// ---- the reader ----------------------------------------------------------------------------

enum class TopKind { container, string, literal, number };

// Where a value is expected: the first element of an array, a later one, a member's value,
// or the whole text. Only the wording of errors depends on it.
enum class Slot { top, first_element, next_element, member };

// One pass over the text, building the values in place. Errors are reported in the wording
// and with the positions used everywhere else in the system for malformed JSON; a NUL byte
// outside a string ends the input, as it always has for this reader.
template <class Json>
class StrictReader {
 public:
  using string_t = typename Json::string_t;
  using array_t = typename Json::array_t;
  using object_t = typename Json::object_t;
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;

  // The reader keeps only a view and a pointer into the text, so the text must outlive it. One
  // reader serves one parse: the cursor, error and top kind are not reset.
  StrictReader(std::string_view text, LoneSurrogate lone)
      : text_(text), s_(text.data()), n_(text.size()), lone_(lone) {}

  bool parse_top(Json& out) { return value(out, 0, Slot::top); }
  // After a successful parse_top this is the offset just past the value, with trailing space not
  // skipped.
  std::size_t pos() const { return i_; }
  TopKind top_kind() const { return top_kind_; }
  // Valid only after parse_top returned false, since that is when error_ is known to hold
  // something; the error is moved out, so it can be taken once.
  Error take_error() { return std::move(*error_); }

 private:
  // Returns false so that a caller can report and leave in one statement. Each path that yields
  // false, nullptr or -1 to its caller has come through here, which is what lets take_error read
  // error_ unchecked.
  bool fail(std::string message, std::string position) {
    error_ = Error::plain(std::move(message) + position);
    return false;
  }
  bool fail_eof(const char* message) { return fail(message, position_suffix(text_, n_)); }

  void skip_space() {
    while (i_ < n_ && is_json_space(s_[i_])) ++i_;
  }
  bool at_end() const { return i_ >= n_ || s_[i_] == '\0'; }

  // Builds the value straight into `out`, leading space included. After a failure `out` may hold a
  // half-built value; parse_impl then drops the whole root. `depth` is the number of containers
  // around this value, 0 for the whole text.
  bool value(Json& out, std::size_t depth, Slot slot) {
    skip_space();
    if (at_end())
      return fail_eof(slot == Slot::first_element ? "EOF while parsing a list"
                                                  : "EOF while parsing a value");
    const char c = s_[i_];
    switch (c) {
      case '[': return array(out, depth, slot == Slot::top);
      case '{': return object(out, depth, slot == Slot::top);
      case '"': {
        out = Json(nlohmann::json::value_t::string);
        // The string is decoded directly into the Json node's own buffer, which saves a temporary
        // and a move.
        if (!string(*out.template get_ptr<string_t*>())) return false;
        if (slot == Slot::top) top_kind_ = TopKind::string;
        return true;
      }
      case 't': return literal(out, "true", Json(true), slot);
      case 'f': return literal(out, "false", Json(false), slot);
      case 'n': return literal(out, "null", Json(nullptr), slot);
      case ']':
        // A closing bracket where a later element should start means a comma came just before it:
        // [1,] is a trailing comma, while a bracket as a member's value is only an expected value.
        if (slot == Slot::next_element) return fail("trailing comma", at_byte(text_, i_));
        return fail("expected value", at_byte(text_, i_));
      default:
        if (c == '-' || is_digit(c)) {
          if (slot == Slot::top) top_kind_ = TopKind::number;
          return number(out);
        }
        return fail("expected value", at_byte(text_, i_));
    }
  }

  // value() has already matched the first letter, so comparison starts at the second. What follows
  // the word is left to the caller: in [truex] the array reports the x, and at the top level
  // parse_impl does.
  bool literal(Json& out, std::string_view word, Json v, Slot slot) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      // A text that stops inside the word is an end of input, as for `tru`; a wrong letter, as in
      // `trux`, is reported at its own column, here 4.
      if (i_ + k >= n_) return fail_eof("EOF while parsing a value");
      if (s_[i_ + k] != word[k]) return fail("expected ident", position_suffix(text_, i_ + k + 1));
    }
    i_ += word.size();
    out = std::move(v);
    if (slot == Slot::top) top_kind_ = TopKind::literal;
    return true;
  }

  // Scans the number at `i` by the grammar; on success `end` is right after it and `integral`
  // tells whether it has neither fraction nor exponent. On failure `end` is the offending byte
  // (n_ when the text ended first).
  bool scan_number(std::size_t i, std::size_t& end, bool& integral) const {
    auto digits = [&] {
      while (i < n_ && is_digit(s_[i])) ++i;
    };
    integral = true;
    if (s_[i] == '-') ++i;
    // The comma expression stores the offending offset in `end` and returns false.
    if (i >= n_ || !is_digit(s_[i])) return end = i, false;
    // A leading zero stands alone, so for 01 the scan succeeds after the 0 and leaves the 1
    // unread. after_value_error or parse_impl then calls it an invalid number.
    if (s_[i] == '0')
      ++i;
    else
      digits();
    if (i < n_ && s_[i] == '.') {
      // A fraction or an exponent makes the number a float even when its value is whole: 1.0 and
      // 1e2 never become integers.
      integral = false;
      ++i;
      if (i >= n_ || !is_digit(s_[i])) return end = i, false;
      digits();
    }
    if (i < n_ && (s_[i] == 'e' || s_[i] == 'E')) {
      integral = false;
      ++i;
      if (i < n_ && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (i >= n_ || !is_digit(s_[i])) return end = i, false;
      digits();
    }
    end = i;
    return true;
  }

  bool number(Json& out) {
    // Chooses among three stored kinds: non-negative integers that fit 64 bits become unsigned,
    // negative ones that fit become signed, and the rest become floats. The typed getters depend
    // on this split.
    const std::size_t start = i_;
    std::size_t end = 0;
    bool integral = true;
    if (!scan_number(start, end, integral)) {
      if (end >= n_) return fail_eof("EOF while parsing a value");
      return fail("invalid number", position_suffix(text_, end + 1));
    }
    i_ = end;
    if (integral) {
      const bool negative = s_[start] == '-';
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (std::size_t k = start + (negative ? 1 : 0); k < end && fits; ++k) {
        const auto d = static_cast<std::uint64_t>(s_[k] - '0');
        // Tests for overflow before multiplying. At magnitude 1844674407370955161 a next digit of
        // 5 passes, because (max - 5) / 10 is that same number; a 6 lowers the bound by one and
        // fails, so 18446744073709551616 goes on to be read as a float.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
          fits = false;
        else
          magnitude = magnitude * 10 + d;
      }
      if (!negative && fits) {
        out = Json(static_cast<number_unsigned_t>(magnitude));
        return true;
      }
      // The magnitude of the smallest signed 64-bit integer, one more than that of the largest.
      constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
      if (negative && fits && magnitude <= kMinMagnitude) {
        // "-0" is a float, so that it is never taken for the integer 0.
        if (magnitude == 0) {
          out = Json(-0.0);
        } else {
          // The subtraction is done unsigned, where wrapping is defined. For a magnitude of 2^63
          // it yields the bit pattern of the smallest int64, which negating a signed value could
          // not reach without overflow.
          out = Json(static_cast<number_integer_t>(0 - magnitude));
        }
        return true;
      }
      // Integers beyond the 64-bit ranges are floats.
    }
    const double v = parse_float_text(s_ + start, s_ + end);
    // Refuses infinity, for which JSON has no text. The reported column is that of the number's
    // last byte.
    if (!std::isfinite(v)) return fail("number out of range", position_suffix(text_, end));
    out = Json(v);
    return true;
  }

  // After a value inside an array or object: something other than the separator or the
  // closing bracket. A number directly after a number's last digit ("01", "1-2") is reported
  // as an invalid number.
  bool after_value_error(const char* expected) {
    // Callers have ruled out the end of input, so s_[i_] is readable. In [1-2] the rest scans as a
    // number and the error is an invalid number; in [1-] the scan fails and the error names the
    // expected separator instead.
    if (i_ > 0 && is_digit(s_[i_ - 1]) && (is_digit(s_[i_]) || s_[i_] == '-')) {
      std::size_t end = 0;
      bool integral = true;
      if (scan_number(i_, end, integral)) return fail("invalid number", at_byte(text_, i_));
    }
    return fail(expected, at_byte(text_, i_));
  }

  // Guards the recursion, and with it the call stack, before a container is entered. Depth starts
  // at 0, so at most kMaxJsonDepth - 1 containers can nest; scalars are not counted. On success
  // the cursor moves past the bracket.
  bool open(std::size_t depth) {
    if (depth + 1 >= kMaxJsonDepth)
      return fail("recursion limit exceeded", position_suffix(text_, i_ + 1));
    ++i_;
    return true;
  }

  bool array(Json& out, std::size_t depth, bool top) {
    if (!open(depth)) return false;
    out = Json(nlohmann::json::value_t::array);
    auto& elements = *out.template get_ptr<array_t*>();
    skip_space();
    if (i_ < n_ && s_[i_] == ']') {
      ++i_;
      if (top) top_kind_ = TopKind::container;
      return true;
    }
    for (Slot slot = Slot::first_element;; slot = Slot::next_element) {
      // The element is added as null first and then filled in place. The reference stays good
      // during the recursion because nested values grow their own containers, never this one.
      elements.emplace_back();
      if (!value(elements.back(), depth + 1, slot)) return false;
      skip_space();
      if (at_end()) return fail_eof("EOF while parsing a list");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        // The kind is recorded at the closing bracket, and only for the outermost value, so inner
        // containers leave it alone.
        if (top) top_kind_ = TopKind::container;
        return true;
      }
      return after_value_error("expected `,` or `]`");
    }
  }

  bool object(Json& out, std::size_t depth, bool top) {
    if (!open(depth)) return false;
    out = Json(nlohmann::json::value_t::object);
    auto& members = *out.template get_ptr<object_t*>();
    skip_space();
    if (i_ < n_ && s_[i_] == '}') {
      ++i_;
      if (top) top_kind_ = TopKind::container;
      return true;
    }
    KeySet keys;
    // At the head of each round the space has been skipped, before the loop or after the comma, so
    // the cursor is on a key's quote or on an error. `count` separates an empty start from the
    // place after a comma, where a closing brace is a trailing comma.
    for (std::size_t count = 0;; ++count) {
      if (at_end())
        return fail_eof(count == 0 ? "EOF while parsing an object" : "EOF while parsing a value");
      if (s_[i_] != '"') {
        if (s_[i_] == '}' && count > 0) return fail("trailing comma", at_byte(text_, i_));
        return fail("key must be a string", at_byte(text_, i_));
      }
      string_t key;
      if (!string(key)) return false;
      // The member goes in before its value is read, so a repeated key fails without parsing the
      // second value. The pointer is used only until the next insert, which may move the members
      // of an ordered object.
      Json* slot = insert(members, keys, std::move(key));
      if (!slot) return false;
      skip_space();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (s_[i_] != ':') return fail("expected `:`", at_byte(text_, i_));
      ++i_;
      if (!value(*slot, depth + 1, Slot::member)) return false;
      skip_space();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (s_[i_] == ',') {
        ++i_;
        skip_space();
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        if (top) top_kind_ = TopKind::container;
        return true;
      }
      return after_value_error("expected `,` or `}`");
    }
  }

  // Ordered objects are plain vectors: small ones are searched, big ones get a hash set.
  struct KeySet {
    std::unique_ptr<std::unordered_set<std::string>> set;
  };

  // Adds the member; nullptr (with the error) when the key is already there.
  Json* insert(object_t& members, KeySet& keys, string_t&& key) {
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
      auto& items = static_cast<typename object_t::Container&>(members);
      bool duplicate = false;
      if (keys.set) {
        duplicate = keys.set->count(key) != 0;
      } else if (items.size() < 16) {
        for (const auto& item : items)
          if (item.first == key) duplicate = true;
      } else {
        // Reached when the seventeenth key arrives: the sixteen stored keys are copied into a set
        // once, and later keys are looked up there. This keeps objects with many members from
        // costing quadratic time.
        keys.set = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& item : items) keys.set->insert(item.first);
        duplicate = keys.set->count(key) != 0;
      }
      if (duplicate) return duplicate_error(key);
      // The set needs its own copy before the key is moved into the member on the next line.
      if (keys.set) keys.set->insert(key);
      items.emplace_back(std::move(key), Json());
      return &items.back().second;
    } else {
      // The sorted map finds duplicates itself. A refused insertion leaves the existing member
      // untouched, and a new one starts as null.
      auto [it, inserted] = members.try_emplace(std::move(key));
      if (!inserted) return duplicate_error(it->first);
      return &it->second;
    }
  }

  Json* duplicate_error(const std::string& key) {
    // The cursor is already past the key's closing quote, so the column is that quote's: for
    // {"a":1,"a":2} it is 10.
    fail("duplicate field `" + key + "`", position_suffix(text_, i_));
    return nullptr;
  }

  bool string_eof() { return fail_eof("EOF while parsing a string"); }
  bool string_fail(const char* message, std::size_t read) {
    return fail(message, position_suffix(text_, read));
  }

  // Four hex digits at `u + 1` after the `u` of an escape; -1 with the error set when they
  // are not there.
  int hex4(std::size_t u) {
    // Fewer than four bytes left is the end of input, whatever they hold.
    if (u + 5 > n_) return string_eof(), -1;
    // Four hex digits give at most 0xFFFF, so -1 cannot be mistaken for a code unit.
    int cp = 0;
    for (std::size_t k = u + 1; k <= u + 4; ++k) {
      const int h = hex_value(s_[k]);
      if (h < 0) return string_fail("invalid escape", k + 1), -1;
      cp = cp * 16 + h;
    }
    return cp;
  }

  // The string whose opening quote is at i_; leaves i_ after the closing quote.
  bool string(string_t& out) {
    std::size_t i = i_ + 1;
    // Plain bytes and checked UTF-8 are only passed over; they are copied in one append when an
    // escape or the closing quote ends the run. Each escape must therefore set both `i` and `run`
    // to the byte after it, or bytes would be copied twice or lost.
    std::size_t run = i;  // start of the bytes not yet copied
    for (;;) {
      while (i + 8 <= n_ && plain_word(s_ + i)) i += 8;
      while (i < n_ && kPlainStringByte[static_cast<unsigned char>(s_[i])]) ++i;
      if (i >= n_) return string_eof();
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c == '"') {
        out.append(s_ + run, i - run);
        i_ = i + 1;
        return true;
      }
      if (c == '\\') {
        out.append(s_ + run, i - run);
        const std::size_t e = i + 1;
        if (e >= n_) return string_eof();
        switch (s_[e]) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            if (!unicode_escape(out, e)) return false;
            // `e` is at the `u`, and the length counts the backslash, hence the minus one: a
            // single escape resumes at e + 5, right after its fourth digit, and a pair at e + 11.
            i = run = e + (escape_length_ - 1);
            continue;
          }
          default: return string_fail("invalid escape", e + 1);
        }
        i = run = e + 1;
        continue;
      }
      if (c < 0x20)
        return string_fail("control character (\\u0000-\\u001F) found while parsing a string",
                           i + 1);
      // A UTF-8 sequence: the lead byte fixes the range of the second byte and the count of
      // continuation bytes.
      unsigned char lo = 0x80, hi = 0xBF;
      // The narrowed second-byte ranges keep out what well-formed UTF-8 forbids: overlong forms
      // after E0 and F0, surrogates after ED, and code points above U+10FFFF after F4. Stray
      // continuation bytes, C0, C1 and F5 upwards match no branch and are refused.
      std::size_t extra = 0;
      if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
      } else if (c == 0xE0) {
        extra = 2, lo = 0xA0;
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        extra = 2;
      } else if (c == 0xED) {
        extra = 2, hi = 0x9F;
      } else if (c == 0xF0) {
        extra = 3, lo = 0x90;
      } else if (c >= 0xF1 && c <= 0xF3) {
        extra = 3;
      } else if (c == 0xF4) {
        extra = 3, hi = 0x8F;
      } else {
        return string_fail("invalid unicode code point", i + 1);
      }
      for (std::size_t k = 1; k <= extra; ++k) {
        // A sequence cut off by the end of the text is an unfinished string, not a bad code point.
        if (i + k >= n_) return string_eof();
        const auto b = static_cast<unsigned char>(s_[i + k]);
        if (b < lo || b > hi) return string_fail("invalid unicode code point", i + k + 1);
        // Only the second byte has a special range; the later ones take any continuation byte.
        lo = 0x80, hi = 0xBF;
      }
      // The sequence stays in the pending run and is copied with it later.
      i += extra + 1;
    }
  }

  // A \u escape whose `u` is at `u`: one code point, or a surrogate pair. Sets escape_length_
  // to the bytes it took after the backslash. A lone surrogate, when replaced, takes its own
  // six bytes only: an escape after it is read as an escape of its own.
  bool unicode_escape(string_t& out, std::size_t u) {
    int cp = hex4(u);
    if (cp < 0) return false;
    // Set before any replacement can return, so a replaced surrogate consumes just its own escape;
    // only a complete pair raises it to 12.
    escape_length_ = 6;
    const bool replace = lone_ == LoneSurrogate::replace;
    auto replacement = [&] {
      append_utf8(out, U'\uFFFD');
      return true;
    };
    // A low half with no high half before it. The halves of a proper pair never arrive here,
    // because the branch below consumes both.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (replace) return replacement();
      return string_fail("lone leading surrogate in hex escape", u + 5);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const std::size_t j = u + 5;
      const bool escape_follows = j + 1 < n_ && s_[j] == '\\' && s_[j + 1] == 'u';
      if (replace && !escape_follows) return replacement();
      if (j >= n_) return string_eof();
      if (s_[j] != '\\') return string_fail("unexpected end of hex escape", j + 1);
      if (j + 1 >= n_) return string_eof();
      if (s_[j + 1] != 'u') return string_fail("unexpected end of hex escape", j + 2);
      // Bad hex digits in the second escape are an error in both modes; replacement covers lone
      // surrogates, not malformed escapes.
      const int low = hex4(j + 1);
      if (low < 0) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        if (replace) return replacement();
        return string_fail("lone leading surrogate in hex escape", j + 6);
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      escape_length_ = 12;
    }
    append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  std::string_view text_;
  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  LoneSurrogate lone_;
  // Carries the size of the last escape from unicode_escape back to string(), backslash included.
  std::size_t escape_length_ = 0;
  std::optional<Error> error_;
  // Has a meaning only once parse_top has succeeded.
  TopKind top_kind_ = TopKind::literal;
};

// A parsed value with the offset just past it, which prefix parsing passes on to its caller.
template <class Json>
struct Parsed {
  Json value;
  std::size_t end = 0;
};

// Reads one value and then applies the rule for what may follow it: only space for a whole text,
// or, with `prefix`, whatever cannot be a continuation of the value.
template <class Json>
Result<Parsed<Json>> parse_impl(std::string_view text, bool prefix,
                                LoneSurrogate lone = LoneSurrogate::refuse) {
  // A JSON text must not start with a byte order mark.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF)
    return fail_plain("expected value" + at_byte(text, 0));

  StrictReader<Json> reader(text, lone);
  Json root;
  if (!reader.parse_top(root)) return reader.take_error();

  const std::size_t end = reader.pos();
  const bool number = reader.top_kind() == TopKind::number;
  auto trailing = [&](std::size_t at) -> Failure {
    // A digit directly after a number can only follow a leading zero, as other digits would have
    // been consumed. So 01 is an invalid number at column 2, while 1 2 has trailing characters at
    // column 3.
    if (number && at == end && is_digit(text[at]))
      return fail_plain("invalid number" + at_byte(text, at));
    return fail_plain("trailing characters" + at_byte(text, at));
  };
  if (prefix) {
    // Strings and containers end with their own delimiter, so anything may follow them: "a"b gives
    // the string with end 3. Numbers and literals have no such mark and need the end, space or
    // punctuation next; 12abc is refused rather than read as 12.
    const bool closed =
        reader.top_kind() == TopKind::container || reader.top_kind() == TopKind::string;
    // A NUL byte ends the input here too.
    if (!closed && end < text.size() && text[end] != '\0' &&
        std::strchr(" \n\t\r\"[]{},:", text[end]) == nullptr)
      return trailing(end);
  } else {
    // A NUL byte after the value is not space, so here it counts as trailing characters.
    std::size_t i = end;
    while (i < text.size() && is_json_space(text[i])) ++i;
    if (i < text.size()) return trailing(i);
  }
  return Parsed<Json>{std::move(root), end};
}

// ---- error texts ---------------------------------------------------------------------------

// Characters the debug form of a text writes as \u{...}: controls, format characters,
// separators and combining marks (so the quoted text stays readable and unambiguous).
bool needs_unicode_escape(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD) return true;
  if (cp >= 0x0300 && cp <= 0x036F) return true;
  if ((cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF)) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp >= 0x20D0 && cp <= 0x20FF) return true;
  if ((cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F)) return true;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return true;
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;
  return false;
}

// Renders a text in quotes for an error message, so that control and invisible characters from the
// input show up as escapes.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Scalar u = decode_utf8(s, i);
    i += u.length;
    const char32_t cp = u.cp;
    switch (cp) {
      // `continue` moves on to the next character of the loop, past the general escaping below the
      // switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_unicode_escape(cp)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

// Words a list of accepted names: `a`, then `a` or `b`, then one of `a`, `b`, `c`. Callers deal
// with an empty list themselves, since there is nothing to name.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2)
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

}  // namespace

// ---- parsing -------------------------------------------------------------------------------

Result<nlohmann::json> parse_json_strict(std::string_view text, LoneSurrogate lone) {
  auto r = parse_impl<nlohmann::json>(text, false, lone);
  if (!r) return std::move(r).error();
  return std::move(r->value);
}

Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text) {
  auto r = parse_impl<nlohmann::ordered_json>(text, false);
  if (!r) return std::move(r).error();
  return std::move(r->value);
}

// Reads the value at the start of a longer text and returns where it ended, so the caller can go
// on from there. Lone surrogates are refused.
Result<JsonPrefix> parse_json_prefix(std::string_view text) {
  auto r = parse_impl<nlohmann::json>(text, true);
  if (!r) return std::move(r).error();
  return JsonPrefix{std::move(r->value), r->end};
}

// ---- error texts ---------------------------------------------------------------------------

std::string json_float_display(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, then written out without an exponent: 1.8446744073709552e19
  // shows as 18446744073709552000.0, not as the exact binary value.
  const auto [negative, digits, exp_point] = json_float_digits(value);
  std::string out;
  if (negative) out += '-';
  const long point = exp_point;  // digits before the decimal point
  const long length = static_cast<long>(digits.size());
  // The value is 0.DIGITS times 10 to the power `point`. The 17 digits 18446744073709552 with
  // point 20 get three zeros and then .0, which marks the number as a float.
  if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0) {
    // The point falls inside the digits: 125 with point 2 becomes 12.5.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    // The first digit comes after the point, with -point zeros in between: 125 with point -2
    // becomes 0.00125.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
  return out;
}

// Names the value found, for the "invalid type" and "invalid value" texts. Scalars show their
// content, while arrays and objects show only their kind, which keeps the message short.
std::string json_unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(*v.get_ptr<const json::number_unsigned_t*>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(*v.get_ptr<const json::number_integer_t*>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + json_float_display(*v.get_ptr<const json::number_float_t*>()) +
             "`";
    case json::value_t::string: return "string " + debug_quoted(*v.get_ptr<const std::string*>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "null";
  }
  return "null";
}

Error json_invalid_type(const nlohmann::json& value, std::string_view expected) {
  return Error::plain("invalid type: " + json_unexpected(value) + ", expected " +
                      std::string(expected));
}

Error json_invalid_value(const nlohmann::json& value, std::string_view expected) {
  return Error::plain("invalid value: " + json_unexpected(value) + ", expected " +
                      std::string(expected));
}

Error json_invalid_length(std::size_t length, std::string_view expected) {
  return Error::plain("invalid length " + std::to_string(length) + ", expected " +
                      std::string(expected));
}

Error json_missing_field(std::string_view field) {
  return Error::plain("missing field `" + std::string(field) + "`");
}

Error json_duplicate_field(std::string_view field) {
  return Error::plain("duplicate field `" + std::string(field) + "`");
}

Error json_unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  // An empty list gets its own wording because one_of has no form for it.
  if (expected.empty())
    return Error::plain("unknown field `" + std::string(field) + "`, there are no fields");
  return Error::plain("unknown field `" + std::string(field) + "`, expected " + one_of(expected));
}

Error json_unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty())
    return Error::plain("unknown variant `" + std::string(variant) + "`, there are no variants");
  return Error::plain("unknown variant `" + std::string(variant) + "`, expected " +
                      one_of(expected));
}

// ---- typed getters ---------------------------------------------------------------------------

Result<std::uint64_t> get_unsigned(const nlohmann::json& v, std::uint64_t max,
                                   std::string_view type_name) {
  // The unsigned test must come first: nlohmann's is_number_integer is true for unsigned values as
  // well, and reading a large one as signed would make it negative.
  if (v.is_number_unsigned()) {
    const auto u = *v.get_ptr<const json::number_unsigned_t*>();
    if (u > max) return json_invalid_value(v, type_name);
    return u;
  }
  if (v.is_number_integer()) {
    const auto i = *v.get_ptr<const json::number_integer_t*>();
    // Values built in code from a signed int land here even when positive. The sign is tested
    // before the cast, which would turn -1 into a huge number. A number out of range is an invalid
    // value; any float, even 1.0, is an invalid type.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return json_invalid_value(v, type_name);
    return static_cast<std::uint64_t>(i);
  }
  return json_invalid_type(v, type_name);
}

Result<std::int64_t> get_signed(const nlohmann::json& v, std::int64_t min, std::int64_t max,
                                std::string_view type_name) {
  if (v.is_number_unsigned()) {
    const auto u = *v.get_ptr<const json::number_unsigned_t*>();
    // A negative bound excludes each unsigned value, and it has to be caught before the cast,
    // which would make it larger than nearly all of them.
    if (max < 0 || u > static_cast<std::uint64_t>(max)) return json_invalid_value(v, type_name);
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = *v.get_ptr<const json::number_integer_t*>();
    if (i < min || i > max) return json_invalid_value(v, type_name);
    return i;
  }
  return json_invalid_type(v, type_name);
}

Result<std::uint64_t> get_u64(const nlohmann::json& v) {
  return get_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::int64_t> get_i64(const nlohmann::json& v) {
  return get_signed(v, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max(), "i64");
}

Result<std::uint32_t> get_u32(const nlohmann::json& v) {
  auto r = get_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return std::move(r).error();
  // Cannot lose bits: get_unsigned has already held the value to the 32-bit maximum.
  return static_cast<std::uint32_t>(*r);
}

Result<bool> get_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return json_invalid_type(v, "a boolean");
  return *v.get_ptr<const bool*>();
}

Result<std::string> get_string(const nlohmann::json& v) {
  if (!v.is_string()) return json_invalid_type(v, "a string");
  return *v.get_ptr<const std::string*>();
}

Result<double> get_f64(const nlohmann::json& v) {
  // Unlike the integer getters this takes any number. Integers beyond 2^53 may be rounded:
  // 9007199254740993 becomes 9007199254740992.
  if (v.is_number_float()) return *v.get_ptr<const json::number_float_t*>();
  if (v.is_number_unsigned())
    return static_cast<double>(*v.get_ptr<const json::number_unsigned_t*>());
  if (v.is_number_integer())
    return static_cast<double>(*v.get_ptr<const json::number_integer_t*>());
  return json_invalid_type(v, "f64");
}

Result<std::size_t> read_variant(const nlohmann::json& v, std::span<const std::string_view> names) {
  // Gives the position in `names`, so the order of that list is part of the contract with the
  // caller. The match is exact, case included.
  auto index_of = [&](const std::string& s) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return json_unknown_variant(s, names);
  };
  if (v.is_string()) return index_of(*v.get_ptr<const std::string*>());
  if (v.is_object()) {
    // A variant without data may be written as "a" or as {"a": null}; both give the same index.
    // The name is checked before the payload, so an unknown name is the error reported when both
    // are wrong.
    if (v.size() != 1) return Error::plain("invalid value: map, expected map with a single key");
    auto it = v.begin();
    auto index = index_of(it.key());
    if (!index) return index;
    if (!it.value().is_null()) return json_invalid_type(it.value(), "unit");
    return index;
  }
  return json_invalid_type(v, "string or map");
}

// ---- records -----------------------------------------------------------------------------

JsonObjectReader::JsonObjectReader(const nlohmann::json& value, std::string_view struct_name,
                                   JsonRecordForm form)
    : struct_name_(struct_name) {
  // Keeps a pointer to the value, which must outlive the reader. For a wrong type both pointers
  // stay unset, so later calls find no members, and the error recorded with rank 0 cannot be
  // displaced.
  if (value.is_object()) {
    object_ = &value;
  } else if (value.is_array() && form == JsonRecordForm::object_or_array) {
    array_ = &value;
  } else {
    record(json_invalid_type(value, "struct " + struct_name_), 0);
  }
}

// Keeps the error of the lowest rank, and the earlier one on a tie. Ranks follow the order in
// which one pass over the value would meet the problems, so the result does not depend on the
// order in which the caller checks things.
void JsonObjectReader::record(Error e, std::size_t rank) {
  if (!error_ || rank < error_rank_) {
    error_ = std::move(e);
    error_rank_ = rank;
  }
}

const nlohmann::json* JsonObjectReader::next_member(std::string_view key, Absent absent) {
  // Counts each declared field, found or not. In the array form this index is the element's
  // position, so fields have to be asked for in the record's order.
  const std::size_t index = declared_.size();
  declared_.emplace_back(key);
  if (object_) {
    auto it = object_->find(key);
    // A member that is present but null is returned as a pointer to that null; nullptr means
    // absent.
    if (it != object_->end()) return &*it;
    // Missing fields rank after all members present. With two members, a missing second field has
    // rank 2 + 1 = 3, so an error in either member wins over it.
    if (absent == Absent::error) record(json_missing_field(key), object_->size() + index);
    return nullptr;
  }
  if (array_) {
    if (index < array_->size()) return &(*array_)[index];
    // Only the first required position beyond the end is kept. The error waits for finish, because
    // its text gives the total number of declared fields.
    if (absent != Absent::use_default && !short_at_) short_at_ = index;
    return nullptr;
  }
  return nullptr;
}

void JsonObjectReader::record_member_error(std::string_view key, Error e) {
  if (array_) {
    // Uses the latest declared field as the position, whatever `key` says, so an array member's
    // error must be recorded before the next next_member call.
    record(std::move(e), declared_.size() - 1);
    return;
  }
  if (!object_) return;
  auto it = object_->find(key);
  // The rank is the member's place in iteration order, which for nlohmann::json is sorted by key,
  // not the order in the text.
  record(std::move(e), static_cast<std::size_t>(std::distance(object_->begin(), it)));
}

void JsonObjectReader::deny_unknown() {
  // Works from the fields declared so far, so it belongs after the last next_member call; a field
  // asked for later would be taken for unknown.
  std::vector<std::string_view> names(declared_.begin(), declared_.end());
  deny_unknown_of(names);
}

void JsonObjectReader::deny_unknown(std::initializer_list<std::string_view> allowed) {
  std::vector<std::string_view> names(allowed);
  deny_unknown_of(names);
}

void JsonObjectReader::deny_unknown_of(std::span<const std::string_view> names) {
  // An array has no names to check; surplus elements are reported by finish.
  if (!object_) return;
  std::size_t rank = 0;
  for (auto it = object_->begin(); it != object_->end(); ++it, ++rank) {
    const bool known = std::find(names.begin(), names.end(), it.key()) != names.end();
    if (!known) {
      record(json_unknown_field(it.key(), names), rank);
      return;  // later members rank after this one
    }
  }
}

// A lookup without side effects: it declares nothing and records no error. For an array only names
// already declared through next_member can be found, as their order is what ties a name to a
// position.
const nlohmann::json* JsonObjectReader::find(std::string_view key) const {
  if (object_) {
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
  }
  if (array_) {
    for (std::size_t i = 0; i < declared_.size() && i < array_->size(); ++i)
      if (declared_[i] == key) return &(*array_)[i];
  }
  return nullptr;
}

Status JsonObjectReader::finish() {
  if (array_) {
    const std::size_t len = array_->size();
    if (short_at_) {
      const std::size_t n = declared_.size();
      const std::string expected = "struct " + struct_name_ + " with " + std::to_string(n) +
                                   (n == 1 ? " element" : " elements");
      // Ranked past the last element, so an error in an element that is present comes first. One
      // element for three required fields gives invalid length 1, expected a struct with 3
      // elements.
      record(json_invalid_length(*short_at_, expected), len + *short_at_);
    } else if (len > declared_.size()) {
      // Surplus elements take the highest rank and are reported only when nothing else is wrong.
      record(json_invalid_length(len, "fewer elements in array"),
             std::numeric_limits<std::size_t>::max());
    }
  }
  if (error_) return *error_;
  return ok_status();
}

}  // namespace corvane
