/*
 * Checks in one forward pass, without building a value, that a JSON text is exactly what the
 * writer would produce, and undoes the escapes of strings that passed. Reader holds a single
 * cursor; its methods call each other recursively, move the cursor past what they accept, and
 * return false at the first deviation, after which the cursor means nothing. The entry points also
 * require the cursor to end at the text's last byte, so trailing text is refused.
 * compact_string_text does no checks of its own and relies on a string having been accepted first.
 */
#include "services/redaction/compact_json.h"

#include "core/json_plain_bytes.h"
#include "core/text.h"

namespace corvane::services {

namespace {

// Upper-case digits give -1, which makes the reader refuse them: the writer emits lower case only.
int lower_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The control characters the writer escapes by a letter rather than as \u00xx.
bool has_short_escape(int c) { return c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  std::size_t at() const { return i_; }

  bool whole_value() { return value(0) && i_ == t_.size(); }

  // The cursor must stand on the opening brace, which is skipped unchecked. `depth` counts this
  // object itself, so the outermost one is 1 and 63 nested levels pass. `members` is null for
  // nested objects, which are checked but not collected.
  bool object(std::size_t depth, std::vector<CompactMember>* members) {
    if (depth >= kCompactJsonDepth) return false;
    ++i_;  // the brace
    if (next_is('}')) return ++i_, true;
    std::string_view previous;
    for (bool first = true;; first = false) {
      const std::size_t key_start = i_ + 1;
      bool escaped = false;
      if (!next_is('"') || !string(escaped) || escaped) return false;
      // The cursor is now past the closing quote. In {"ab":1} the key starts at 2 and the cursor
      // is at 5, so the length is 5 - 1 - 2 = 2.
      const std::string_view key = t_.substr(key_start, i_ - 1 - key_start);
      // Ascending byte order, as the value's own map keeps its keys: also no key twice.
      if (!first && !(previous < key)) return false;
      previous = key;
      if (!next_is(':')) return false;
      ++i_;
      const std::size_t value_start = i_;
      if (!value(depth)) return false;
      if (members) members->push_back({key, t_.substr(value_start, i_ - value_start)});
      if (next_is('}')) return ++i_, true;
      if (!next_is(',')) return false;
      ++i_;
    }
  }

 private:
  bool next_is(char c) const { return i_ < t_.size() && t_[i_] == c; }

  bool value(std::size_t depth) {
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': return object(depth + 1, nullptr);
      case '[': return array(depth + 1);
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return integer();
    }
  }

  bool array(std::size_t depth) {
    if (depth >= kCompactJsonDepth) return false;
    ++i_;
    if (next_is(']')) return ++i_, true;
    for (;;) {
      if (!value(depth)) return false;
      if (next_is(']')) return ++i_, true;
      if (!next_is(',')) return false;
      ++i_;
    }
  }

  // From the opening quote to past the closing one.
  bool string(bool& escaped) {
    ++i_;
    while (i_ < t_.size()) {
      // The bytes skipped here get none of the checks below, so the helper may accept only words
      // without quotes, backslashes, control characters or non-ASCII bytes.
      if (i_ + 8 <= t_.size() && json_plain_word_at(t_, i_)) {
        i_ += 8;
        continue;
      }
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const Utf8Scalar u = decode_utf8(t_, i_);
        if (!u.valid) return false;
        i_ += u.length;
        continue;
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      escaped = true;
      if (i_ + 1 >= t_.size()) return false;
      const char e = t_[i_ + 1];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i_ += 2;
        continue;
      }
      // \u00xx, lower-case, for a control character that has no letter of its own.
      if (e != 'u' || i_ + 5 >= t_.size() || t_[i_ + 2] != '0' || t_[i_ + 3] != '0') return false;
      const int hi = lower_hex(t_[i_ + 4]), lo = lower_hex(t_[i_ + 5]);
      if (hi < 0 || hi > 1 || lo < 0 || has_short_escape(hi * 16 + lo)) return false;
      i_ += 6;
    }
    return false;
  }

  // What follows the word is left to the caller: "truex" fails there, since neither a separator
  // nor the end comes next.
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // The integers the writer writes back with the same digits: no "-0", no leading zero, and
  // short enough to stay an integer of either sign.
  bool integer() {
    const bool negative = next_is('-');
    if (negative) ++i_;
    if (next_is('0')) {
      ++i_;
      return !negative && !(i_ < t_.size() && is_ascii_digit(t_[i_]));
    }
    const std::size_t start = i_;
    while (i_ < t_.size() && is_ascii_digit(t_[i_])) ++i_;
    // Eighteen digits stay below 2^63, about 9.2 * 10^18. For "1.5" this accepts the 1 and stops
    // at the point, which the caller then refuses.
    return i_ > start && i_ - start <= 18;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

bool read_compact_object(std::string_view text, std::vector<CompactMember>& members) {
  members.clear();
  // Ensures the brace that object() skips without looking.
  if (!compact_is_object(text)) return false;
  Reader r(text);
  // On failure `members` may already hold the members read before the fault, so callers must not
  // use it after false.
  return r.object(1, &members) && r.at() == text.size();
}

bool is_compact_json(std::string_view text) { return Reader(text).whole_value(); }

// `value` must include both quotes and come from an accepted text; the lookups after a backslash
// are not bounds-checked.
std::string compact_string_text(std::string_view value) {
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      out += inner[i];
      continue;
    }
    switch (inner[++i]) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        // `i` stands on the u, so the two digits that matter are at i + 3 and i + 4, after two
        // zeros. Adding 4 leaves `i` on the last digit, and the loop's own step moves past it.
        out += static_cast<char>(lower_hex(inner[i + 3]) * 16 + lower_hex(inner[i + 4]));
        i += 4;
        break;
      default: out += inner[i];  // '"' or '\\'
    }
  }
  return out;
}

}  // namespace corvane::services
