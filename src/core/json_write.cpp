/*
 * Turns nlohmann JSON trees into text with a loop rather than recursion. The dump and canonical
 * functions go through write, which keeps its own stack of open containers, appends to one string
 * and hands leaves to append_scalar, which passes strings to append_quoted and floats to
 * append_float. Floats are first split by json_float_digits into sign, digits and point position,
 * from which append_float picks the layout. The quoting and float helpers are also exposed for
 * callers that build text by hand, while json_frame_text uses the library's own serializer
 * instead.
 */
#include "core/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/json_float_digits.h"
#include "core/json_frame.h"
#include "core/json_plain_bytes.h"
#include "core/text.h"

namespace corvane {

// Takes apart the shortest scientific text that to_chars gives. point counts the digits before the
// decimal point: 123.45 is written 1.2345e+02, giving digits 12345 and point 3; 0.00001 gives
// digits 1 and point -4; zero gives digits 0 and point 1. Infinity and NaN have no exponent to
// find, so callers must rule them out first, as append_float does.
JsonFloatDigits json_float_digits(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  JsonFloatDigits out;
  if (!sci.empty() && sci.front() == '-') {
    out.negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  for (char c : sci.substr(0, e))
    if (c != '.') out.digits += c;
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  out.point = exp10 + 1;
  return out;
}

namespace {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes that are written unchanged are copied in runs: most strings are one run.
  std::size_t run = 0;
  auto flush = [&](std::size_t upto) {
    if (upto > run) out.append(s.data() + run, upto - run);
  };
  for (std::size_t i = 0; i < s.size();) {
    // The eight skipped bytes stay part of the open run and are copied by a later flush.
    if (i + 8 <= s.size() && json_plain_word_at(s, i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Scalar u = decode_utf8(s, i);
      if (!u.valid) {
        // The run before the bad bytes must be copied before the replacement is added, and the
        // next run starts after them so that they never reach the output. A valid sequence needs
        // neither step: it stays in the run.
        flush(i);
        out += "\xEF\xBF\xBD";
        run = i + u.length;
      }
      i += u.length;
      continue;
    }
    flush(i);
    ++i;
    run = i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  flush(s.size());
  out += '"';
}

void append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Laid out by the decimal point position kk: plain notation for -5 < kk <= 16, else
  // d.ddde<exp>.
  const auto [negative, digits, kk] = json_float_digits(v);
  if (negative) out += '-';
  const int length = static_cast<int>(digits.size());
  const int k = kk - length;
  // No digit falls after the point: 1500 has digits 15 and kk 4, so k is 2 and two zeros are
  // added. The .0 lets a reader still see a float.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 has digits 15 and kk -3, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // One digit stands before the point here, so the exponent is one less than kk: 1.5e-7 has kk
    // -6.
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

template <class Json>
void append_scalar(std::string& out, const Json& v) {
  char buf[32];
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      out += *v.template get_ptr<const bool*>() ? "true" : "false";
      return;
    // Read as its own type, because values above 9223372036854775807 would come out negative as
    // signed 64-bit integers.
    case nlohmann::json::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf,
                             *v.template get_ptr<const typename Json::number_unsigned_t*>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf,
                             *v.template get_ptr<const typename Json::number_integer_t*>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_float:
      append_float(out, *v.template get_ptr<const typename Json::number_float_t*>());
      return;
    case nlohmann::json::value_t::string:
      append_quoted(out, *v.template get_ptr<const typename Json::string_t*>());
      return;
    case nlohmann::json::value_t::binary: {
      // Not produced by JSON text; written as the list of its bytes.
      out += '[';
      bool first = true;
      for (auto byte : *v.template get_ptr<const typename Json::binary_t*>()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(static_cast<unsigned>(byte));
      }
      out += ']';
      return;
    }
    default:
      out += "null";
      return;
  }
}

template <class Json>
std::string write(const Json& root, int indent) {
  // One open container. node points into the caller's tree, which must not change during the walk;
  // it is the next child to write; first is true until a child has been started, so that no comma
  // precedes it.
  struct Frame {
    const Json* node;
    typename Json::const_iterator it;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  const bool pretty = indent > 0;
  auto newline = [&](std::size_t depth) {
    out += '\n';
    out.append(depth * static_cast<std::size_t>(indent), ' ');
  };
  auto begin_value = [&](const Json& v) {
    if (v.is_object() || v.is_array()) {
      // Empty containers are closed at once and never pushed, so they stay on one line in pretty
      // text too.
      if (v.empty()) {
        out += v.is_object() ? "{}" : "[]";
        return;
      }
      out += v.is_object() ? '{' : '[';
      stack.push_back(Frame{&v, v.cbegin(), true});
      return;
    }
    append_scalar(out, v);
  };

  begin_value(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.node->cend()) {
      // The closing character is read before the pop, which ends the life of f. The indent is
      // taken after it, so the bracket lines up with the line that opened the container.
      const char close = f.node->is_object() ? '}' : ']';
      stack.pop_back();
      if (pretty) newline(stack.size());
      out += close;
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    if (pretty) newline(stack.size());
    if (f.node->is_object()) {
      append_quoted(out, f.it.key());
      out += pretty ? ": " : ":";
    }
    const Json& child = *f.it;
    // Moving on before the child is started lets the loop resume at the next sibling once the
    // child's frame is popped.
    ++f.it;
    begin_value(child);  // may grow the stack: `f` is not used after this
  }
  return out;
}

}  // namespace

std::string dump_compact(const nlohmann::json& value) { return write(value, 0); }
std::string dump_compact(const nlohmann::ordered_json& value) { return write(value, 0); }
std::string dump_pretty(const nlohmann::json& value) { return write(value, 2); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return write(value, 2); }

std::string canonical_json_text(const nlohmann::json& value) { return write(value, 0); }
// Converting to nlohmann::json does the sorting; the other overload's input already has its keys
// in that order.
std::string canonical_json_text(const nlohmann::ordered_json& value) {
  return write(to_sorted_json(value), 0);
}

nlohmann::json to_sorted_json(const nlohmann::ordered_json& value) {
  return nlohmann::json(value);
}

nlohmann::ordered_json to_ordered_json(const nlohmann::json& value) {
  return nlohmann::ordered_json(value);
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void append_json_quoted(std::string& out, std::string_view text) { append_quoted(out, text); }

// -1 asks for text without line breaks, false leaves non-ASCII characters unescaped, and replace
// writes U+FFFD where the library would by default throw on invalid UTF-8. Number layout is the
// library's own, so the text can differ from dump_compact: 1e16 comes out as 1e+16.
std::string json_frame_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json_float(std::string& out, double value) { append_float(out, value); }

std::string json_float_text(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

}  // namespace corvane
