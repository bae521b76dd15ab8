#include "core/json_strict.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <unordered_set>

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
  return position_suffix(text, std::min(index + 1, text.size()));
}

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

std::string_view between(std::string_view s, std::string_view open, std::string_view close) {
  auto a = s.find(open);
  if (a == std::string_view::npos) return {};
  a += open.size();
  auto b = s.find(close, a);
  if (b == std::string_view::npos) return s.substr(a);
  return s.substr(a, b - a);
}

// The lexer's token text escapes control bytes as "<U+00XX>"; only the last byte of a failed
// token can be one (the lexer stops there), so one escape at the end is undone.
std::size_t raw_token_length(std::string_view token) {
  if (token.size() >= 8 && token.substr(token.size() - 8, 5) == "<U+00" && token.back() == '>')
    return token.size() - 7;
  return token.size();
}

bool is_lower_ascii(char c) { return c >= 'a' && c <= 'z'; }

// Where the token the parser stumbled on starts. The lexer's token text is only reliable for
// strings and numbers (it restarts there); punctuation and literals are located by their
// known length or by the letters before the failing byte.
std::size_t token_start(std::string_view text, bool lexical, std::string_view message,
                        std::string_view token_name, std::string_view last_token,
                        std::size_t read, bool at_eof) {
  auto back = [&](std::size_t len) { return read >= len ? read - len : 0; };
  if (!lexical) {
    if (!token_name.empty() && token_name.front() == '\'') return back(1);
    if (token_name == "true literal" || token_name == "null literal") return back(4);
    if (token_name == "false literal") return back(5);
    return back(raw_token_length(last_token));
  }
  if (message.substr(0, 14) == "invalid string" || message.substr(0, 14) == "invalid number")
    return back(raw_token_length(last_token));
  // A literal: the failing byte (or the end) follows the letters read so far.
  std::size_t j = at_eof ? read : back(1);
  std::size_t k = j;
  while (k > 0 && is_lower_ascii(text[k - 1])) --k;
  if (k < j && (text[k] == 't' || text[k] == 'f' || text[k] == 'n')) return k;
  return j;
}

// ---- the input cursor --------------------------------------------------------------------

// Reports through `mark` how far the lexer has read, so SAX callbacks know the offset.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** mark = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *mark = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// ---- the SAX builder -----------------------------------------------------------------------

enum class TopKind { none, container, string, literal, number };

template <class Json>
class StrictSax {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;
  using object_t = typename Json::object_t;

  StrictSax(std::string_view text, const char* const* cursor, std::size_t max_depth)
      : text_(text), cursor_(cursor), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr), TopKind::literal, 0); }
  bool boolean(bool b) { return put(Json(b), TopKind::literal, 0); }
  bool number_integer(number_integer_t v) {
    // The lexer reads "-0" as the signed integer 0; every other signed integer it reports is
    // negative. "-0" is a float here, so that it is never taken for the integer 0.
    if (v == 0) return put(Json(-0.0), TopKind::number, 2);
    return put(Json(v), TopKind::number,
               1 + decimal_digits(0 - static_cast<std::uint64_t>(v)));
  }
  bool number_unsigned(number_unsigned_t v) {
    return put(Json(v), TopKind::number, decimal_digits(v));
  }
  bool number_float(number_float_t v, const string_t& token) {
    return put(Json(v), TopKind::number, token.size());
  }
  bool string(string_t& s) { return put(Json(std::move(s)), TopKind::string, 0); }
  bool binary(binary_t&) { return put(Json(), TopKind::literal, 0); }  // not produced by JSON text

  bool start_object(std::size_t) { return open(Json(nlohmann::json::value_t::object)); }
  bool start_array(std::size_t) { return open(Json(nlohmann::json::value_t::array)); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (has_key(f, k)) {
      fail("duplicate field `" + k + "`", position_suffix(text_, consumed()));
      return false;
    }
    ++f.count;
    auto& obj = *f.node->template get_ptr<object_t*>();
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
      // Appended directly: the map's own insert searches linearly for the key again.
      if (f.keys) f.keys->insert(k);
      auto& items = static_cast<typename object_t::Container&>(obj);
      items.emplace_back(std::move(k), Json());
      f.member = &items.back().second;
    } else {
      f.member = &obj.emplace(std::move(k), Json()).first->second;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    describe_parse_error(position, last_token, ex);
    return false;
  }

  bool failed() const { return error_.has_value(); }
  Error take_error() { return std::move(*error_); }
  Json take_root() { return std::move(root_); }
  TopKind top_kind() const { return top_kind_; }
  // Offset right after the top-level value (valid once the parse succeeded).
  std::size_t end() const { return end_; }

 private:
  struct Frame {
    Json* node = nullptr;
    Json* member = nullptr;  // objects: the value slot of the last key
    std::size_t count = 0;   // elements or keys so far
    std::unique_ptr<std::unordered_set<std::string>> keys;  // big ordered objects only
  };

  std::size_t consumed() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  void fail(std::string message, std::string position) {
    if (!error_) error_ = Error::plain(std::move(message) + position);
  }

  bool has_key(Frame& f, const string_t& k) {
    const auto& obj = *f.node->template get_ptr<const object_t*>();
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
      if (f.keys) return f.keys->count(k) != 0;
      if (obj.size() < 16) {
        for (const auto& item : obj)
          if (item.first == k) return true;
        return false;
      }
      f.keys = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& item : obj) f.keys->insert(item.first);
      return f.keys->count(k) != 0;
    } else {
      return obj.find(k) != obj.end();
    }
  }

  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      ++f.count;
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    *f.member = std::move(v);
    return f.member;
  }

  // `number_length` is the text length of a number: the lexer has already read one byte past
  // a number when something follows it, so the cursor cannot tell where a top-level one ends.
  bool put(Json&& v, TopKind kind, std::size_t number_length) {
    const bool top = stack_.empty();
    place(std::move(v));
    if (top) {
      top_kind_ = kind;
      if (kind == TopKind::number) {
        std::size_t start = 0;
        while (start < text_.size() && is_json_space(text_[start])) ++start;
        end_ = start + number_length;
      } else {
        end_ = consumed();
      }
    }
    return true;
  }

  bool open(Json&& v) {
    if (stack_.size() + 1 >= max_depth_) {
      fail("recursion limit exceeded", position_suffix(text_, consumed()));
      return false;
    }
    Json* node = place(std::move(v));
    stack_.push_back(Frame{node, nullptr, 0, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) {
      top_kind_ = TopKind::container;
      end_ = consumed();
    }
    return true;
  }

  // Turns the lexer's and parser's report into the wording and position used everywhere
  // else in the system for malformed JSON.
  void describe_parse_error(std::size_t position, const std::string& last_token,
                            const nlohmann::detail::exception& ex) {
    const std::size_t n = text_.size();
    const bool at_eof = position > n;
    const std::size_t read = std::min(position, n);
    const std::string_view what = ex.what();
    const std::string eof_pos = position_suffix(text_, n);

    if (ex.id == 406) return fail("number out of range", position_suffix(text_, read));

    const std::string_view ctx = between(what, "while parsing ", " - ");
    const bool lexical = what.find("; last read: '") != std::string_view::npos;
    const std::string_view lex_message = lexical ? between(what, " - ", "; last read: '") : "";
    const std::string_view token = lexical ? "" : between(what, "unexpected ", ";");
    const std::size_t start =
        token_start(text_, lexical, lex_message, token, last_token, read, at_eof);
    const Frame* top = stack_.empty() ? nullptr : &stack_.back();

    auto structural = [&]() {
      const bool number_after_digit =
          token == "number literal" && start > 0 && is_digit(text_[start - 1]);
      if (number_after_digit) return fail("invalid number", at_byte(text_, start));
      if (ctx == "array") return fail("expected `,` or `]`", at_byte(text_, start));
      if (ctx == "object") return fail("expected `,` or `}`", at_byte(text_, start));
      return fail("expected `:`", at_byte(text_, start));
    };

    if (lexical) {
      const std::string_view message = lex_message;
      if (ctx == "array" || ctx == "object" || ctx == "object separator") return structural();
      if (message.substr(0, 15) == "invalid string:") return string_error(message, position);
      if (ctx == "object key") return fail("key must be a string", at_byte(text_, start));
      if (message.substr(0, 14) == "invalid number") {
        if (at_eof) return fail("EOF while parsing a value", eof_pos);
        return fail("invalid number", position_suffix(text_, read));
      }
      const char first = start < n ? text_[start] : '\0';
      if (message == "invalid literal" && (first == 't' || first == 'f' || first == 'n')) {
        if (at_eof) return fail("EOF while parsing a value", eof_pos);
        return fail("expected ident", position_suffix(text_, read));
      }
      return fail("expected value", at_byte(text_, start));
    }

    if (token == "end of input") {
      if (ctx == "value") {
        if (top && top->node->is_array() && top->count == 0)
          return fail("EOF while parsing a list", eof_pos);
        return fail("EOF while parsing a value", eof_pos);
      }
      if (ctx == "object key") {
        if (top && top->count == 0) return fail("EOF while parsing an object", eof_pos);
        return fail("EOF while parsing a value", eof_pos);
      }
      if (ctx == "array") return fail("EOF while parsing a list", eof_pos);
      return fail("EOF while parsing an object", eof_pos);
    }
    if (ctx == "value") {
      if (token == "']'" && top && top->node->is_array() && top->count > 0)
        return fail("trailing comma", at_byte(text_, start));
      return fail("expected value", at_byte(text_, start));
    }
    if (ctx == "object key") {
      if (token == "'}'" && top && top->count > 0)
        return fail("trailing comma", at_byte(text_, start));
      return fail("key must be a string", at_byte(text_, start));
    }
    structural();
  }

  void string_error(std::string_view message, std::size_t position) {
    const std::size_t n = text_.size();
    const bool at_eof = position > n;
    const std::size_t read = std::min(position, n);
    const std::string here = position_suffix(text_, read);
    const std::string eof_pos = position_suffix(text_, n);
    auto has = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };

    if (at_eof || has("missing closing quote")) return fail("EOF while parsing a string", eof_pos);
    if (has("control character"))
      return fail("control character (\\u0000-\\u001F) found while parsing a string", here);
    if (has("ill-formed UTF-8")) return fail("invalid unicode code point", here);
    if (has("must be followed by 4 hex digits")) {
      // Fewer than four bytes left after "\u" is the end of input, whatever they hold.
      for (std::size_t k = read; k-- > 0 && read - k <= 5;) {
        if (text_[k] == 'u' && k > 0 && text_[k - 1] == '\\') {
          if (k + 1 + 4 > n) return fail("EOF while parsing a string", eof_pos);
          break;
        }
      }
      return fail("invalid escape", here);
    }
    if (has("must follow U+D800")) return fail("lone leading surrogate in hex escape", here);
    if (has("must be followed by U+DC00")) {
      const bool second_escape = read >= 6 && text_[read - 6] == '\\' && text_[read - 5] == 'u' &&
                                 is_hex(text_[read - 4]) && is_hex(text_[read - 3]) &&
                                 is_hex(text_[read - 2]) && is_hex(text_[read - 1]);
      if (second_escape) return fail("lone leading surrogate in hex escape", here);
      return fail("unexpected end of hex escape", here);
    }
    fail("invalid escape", here);
  }

  std::string_view text_;
  const char* const* cursor_;
  std::size_t max_depth_;
  Json root_;
  std::vector<Frame> stack_;
  std::optional<Error> error_;
  TopKind top_kind_ = TopKind::none;
  std::size_t end_ = 0;
};

template <class Json>
struct Parsed {
  Json value;
  std::size_t end = 0;
};

template <class Json>
Result<Parsed<Json>> parse_impl(std::string_view text, bool prefix) {
  // The lexer would skip a byte order mark; a JSON text must not start with one.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF)
    return fail_plain("expected value" + at_byte(text, 0));

  const char* cursor = text.data();
  StrictSax<Json> sax(text, &cursor, kMaxJsonDepth);
  CountingIterator first{text.data(), &cursor};
  CountingIterator last{text.data() + text.size(), &cursor};
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json,
                         /*strict=*/false, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail_plain(e.what());
  }
  if (!ok || sax.failed()) {
    if (sax.failed()) return sax.take_error();
    return fail_plain("EOF while parsing a value" + position_suffix(text, text.size()));
  }

  const std::size_t end = sax.end();
  const bool number = sax.top_kind() == TopKind::number;
  auto trailing = [&](std::size_t at) -> Failure {
    if (number && at == end && is_digit(text[at]))
      return fail_plain("invalid number" + at_byte(text, at));
    return fail_plain("trailing characters" + at_byte(text, at));
  };
  if (prefix) {
    const bool closed = sax.top_kind() == TopKind::container || sax.top_kind() == TopKind::string;
    if (!closed && end < text.size() &&
        std::strchr(" \n\t\r\"[]{},:", text[end]) == nullptr)
      return trailing(end);
  } else {
    std::size_t i = end;
    while (i < text.size() && is_json_space(text[i])) ++i;
    if (i < text.size()) return trailing(i);
  }
  return Parsed<Json>{sax.take_root(), end};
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

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Scalar u = decode_utf8(s, i);
    i += u.length;
    const char32_t cp = u.cp;
    switch (cp) {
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

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  auto r = parse_impl<nlohmann::json>(text, false);
  if (!r) return std::move(r).error();
  return std::move(r->value);
}

Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text) {
  auto r = parse_impl<nlohmann::ordered_json>(text, false);
  if (!r) return std::move(r).error();
  return std::move(r->value);
}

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
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  const long point = exp10 + 1;  // digits before the decimal point
  const long length = static_cast<long>(digits.size());
  if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
  return out;
}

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
  if (v.is_number_unsigned()) {
    const auto u = *v.get_ptr<const json::number_unsigned_t*>();
    if (u > max) return json_invalid_value(v, type_name);
    return u;
  }
  if (v.is_number_integer()) {
    const auto i = *v.get_ptr<const json::number_integer_t*>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return json_invalid_value(v, type_name);
    return static_cast<std::uint64_t>(i);
  }
  return json_invalid_type(v, type_name);
}

Result<std::int64_t> get_signed(const nlohmann::json& v, std::int64_t min, std::int64_t max,
                                std::string_view type_name) {
  if (v.is_number_unsigned()) {
    const auto u = *v.get_ptr<const json::number_unsigned_t*>();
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
  if (v.is_number_float()) return *v.get_ptr<const json::number_float_t*>();
  if (v.is_number_unsigned())
    return static_cast<double>(*v.get_ptr<const json::number_unsigned_t*>());
  if (v.is_number_integer())
    return static_cast<double>(*v.get_ptr<const json::number_integer_t*>());
  return json_invalid_type(v, "f64");
}

Result<std::size_t> read_variant(const nlohmann::json& v, std::span<const std::string_view> names) {
  auto index_of = [&](const std::string& s) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return json_unknown_variant(s, names);
  };
  if (v.is_string()) return index_of(*v.get_ptr<const std::string*>());
  if (v.is_object()) {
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
  if (value.is_object()) {
    object_ = &value;
  } else if (value.is_array() && form == JsonRecordForm::object_or_array) {
    array_ = &value;
  } else {
    record(json_invalid_type(value, "struct " + struct_name_), 0);
  }
}

void JsonObjectReader::record(Error e, std::size_t rank) {
  if (!error_ || rank < error_rank_) {
    error_ = std::move(e);
    error_rank_ = rank;
  }
}

const nlohmann::json* JsonObjectReader::next_member(std::string_view key, Absent absent) {
  const std::size_t index = declared_.size();
  declared_.emplace_back(key);
  if (object_) {
    auto it = object_->find(key);
    if (it != object_->end()) return &*it;
    if (absent == Absent::error) record(json_missing_field(key), object_->size() + index);
    return nullptr;
  }
  if (array_) {
    if (index < array_->size()) return &(*array_)[index];
    if (absent != Absent::use_default && !short_at_) short_at_ = index;
    return nullptr;
  }
  return nullptr;
}

void JsonObjectReader::record_member_error(std::string_view key, Error e) {
  if (array_) {
    record(std::move(e), declared_.size() - 1);
    return;
  }
  if (!object_) return;
  auto it = object_->find(key);
  record(std::move(e), static_cast<std::size_t>(std::distance(object_->begin(), it)));
}

void JsonObjectReader::deny_unknown() {
  std::vector<std::string_view> names(declared_.begin(), declared_.end());
  deny_unknown_of(names);
}

void JsonObjectReader::deny_unknown(std::initializer_list<std::string_view> allowed) {
  std::vector<std::string_view> names(allowed);
  deny_unknown_of(names);
}

void JsonObjectReader::deny_unknown_of(std::span<const std::string_view> names) {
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
      record(json_invalid_length(*short_at_, expected), len + *short_at_);
    } else if (len > declared_.size()) {
      record(json_invalid_length(len, "fewer elements in array"),
             std::numeric_limits<std::size_t>::max());
    }
  }
  if (error_) return *error_;
  return ok_status();
}

}  // namespace corvane
