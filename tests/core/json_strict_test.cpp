/*
 * Checks the strict JSON reader and the typed record layer above it by running tables of input
 * texts against exact results or exact error messages. The syntax tests parse raw text in a
 * key-sorted and an order-keeping form, and a prefix form that also returns where the value ended.
 * The getter and record tests go one step further and turn parsed values into C++ types, so number
 * kinds chosen by the parser decide which errors appear there. Messages are compared as whole
 * strings in nearly every table, which makes wording, line and column part of the tested
 * behaviour.
 */
#include "core/json_strict.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/json_write.h"

namespace corvane {
namespace {

using nlohmann::json;

// A refused text is recorded as a non-fatal failure and a null value comes back, so the calling
// test keeps running. A `get<std::string>()` on that null then throws, which shows up as a second
// failure for the same cause.
json parse_ok(std::string_view text) {
  auto r = parse_json_strict(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : json();
}

// The error holds the whole message with its position. The white space test also uses an empty
// error to mean that the text must be accepted.
struct SyntaxCase {
  std::string text;
  std::string error;
};

// Both forms of the reader refuse each text with exactly this plain error.
void expect_syntax_errors(const std::vector<SyntaxCase>& cases) {
  // The ASSERT lines must come before error() is read. When one fails it returns from this helper
  // only: the rest of the table is skipped, but the calling test goes on with its own later
  // checks.
  for (const auto& c : cases) {
    auto sorted = parse_json_strict(c.text);
    auto ordered = parse_ordered_json_strict(c.text);
    ASSERT_FALSE(sorted.ok()) << c.text;
    ASSERT_FALSE(ordered.ok()) << c.text;
    EXPECT_EQ(sorted.error().message, c.error) << c.text;
    EXPECT_EQ(ordered.error().message, c.error) << c.text;
    // A plain syntax error carries a message and leaves its code empty. This is checked on the
    // sorted form alone.
    EXPECT_TRUE(sorted.error().code.empty());
  }
}

TEST(StrictJson, ReportsSyntaxErrorsWithPosition) {
  // Columns count bytes from 1 and name the offending byte; when the input runs out, the column is
  // the number of bytes on the last line, so an empty text gives 0. `[1 2]` fails at column 4, the
  // `2`, and `[1` at column 2, its length. In the raw literals the text is what stands between
  // `R"(` and `)"`, so `R"("abc)"` is a four-byte string that never closes.
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"tru x", "expected ident at line 1 column 4"},
      {"nan", "expected ident at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1 tru]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"[01]", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("a\u12x4")", "invalid escape at line 1 column 7"},
      {R"("a\u12)", "EOF while parsing a string at line 1 column 6"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,\n2,\n x]", "expected value at line 3 column 2"},
  };
  expect_syntax_errors(cases);
}

// Errors met inside arrays and objects, in keys, and at a NUL byte (which ends the input as
// far as the reader is concerned).
TEST(StrictJson, ReportsErrorsInsideContainersAndKeys) {
  // Texts with a NUL need the explicit length, because building a std::string from a plain literal
  // stops at the first NUL. In `[\0]` the NUL is byte 2, yet the error gives column 3, the full
  // length. For numbers, the tail decides the message: `[1-2]` is an invalid number because `-2`
  // is itself a number, while `[0-]` and `[01.]` leave only `-` and `1.`, which are not, and so
  // report a missing separator.
  const std::vector<SyntaxCase> cases = {
      {std::string("[\0]", 3), "EOF while parsing a list at line 1 column 3"},
      {std::string("[1,\0", 4), "EOF while parsing a value at line 1 column 4"},
      {std::string("{\0", 2), "EOF while parsing an object at line 1 column 2"},
      {std::string("{\"a\"\0", 5), "EOF while parsing an object at line 1 column 5"},
      {std::string("{\"a\":1\0", 7), "EOF while parsing an object at line 1 column 7"},
      {std::string("1\0", 2), "trailing characters at line 1 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1-2]", "invalid number at line 1 column 3"},
      {"[1.5-2]", "invalid number at line 1 column 5"},
      {"[01.5]", "invalid number at line 1 column 3"},
      {"[0-]", "expected `,` or `]` at line 1 column 3"},
      {"[01.]", "expected `,` or `]` at line 1 column 3"},
      {"[1 true]", "expected `,` or `]` at line 1 column 4"},
      {R"([1 "a"])", "expected `,` or `]` at line 1 column 4"},
      {"[1 {}]", "expected `,` or `]` at line 1 column 4"},
      {"[1 :]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 x})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1 2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":0-1})", "invalid number at line 1 column 7"},
      {R"({"a" x)", "expected `:` at line 1 column 6"},
      {R"({"a" "b"})", "expected `:` at line 1 column 6"},
      {"{true:1}", "key must be a string at line 1 column 2"},
      {"{null}", "key must be a string at line 1 column 2"},
      {"{-x", "key must be a string at line 1 column 2"},
      {"{1.x", "key must be a string at line 1 column 2"},
      {"{]", "key must be a string at line 1 column 2"},
      {R"({"a":1,])", "key must be a string at line 1 column 8"},
      {R"({"\x":1})", "invalid escape at line 1 column 4"},
      {"{\"a\x01\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      // A literal running straight into the next byte: the position names that byte.
      {"[truex]", "expected `,` or `]` at line 1 column 6"},
      {R"({"a":nullx})", "expected `,` or `}` at line 1 column 10"},
      {"[falsey,1]", "expected `,` or `]` at line 1 column 7"},
      {"[\n1,\n\nx]", "expected value at line 4 column 1"},
      {"{\n\"a\":1,\n\"a\":2}", "duplicate field `a` at line 3 column 3"},
      {"{\n\"a\"\n1}", "expected `:` at line 3 column 1"},
  };
  expect_syntax_errors(cases);
  // White space between a key and its colon is legal, unlike the other bytes tried there in the
  // table above.
  EXPECT_EQ(dump_compact(parse_ok(R"({"a" :1})")), R"({"a":1})");
}

TEST(StrictJson, ReportsStringErrorsWithPosition) {
  const std::vector<SyntaxCase> cases = {
      {R"("\ud800\x")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
      {R"("\ud800\)", "EOF while parsing a string at line 1 column 8"},
      {R"("\ud800\u12")", "EOF while parsing a string at line 1 column 12"},
      {R"("\ud800\u12x4")", "invalid escape at line 1 column 12"},
      {R"("\ud800\udbff")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udfff")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u")", "EOF while parsing a string at line 1 column 4"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xE0\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},  // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // > U+10FFFF
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  expect_syntax_errors(cases);
  // The raw four-byte character and the escaped pair must give the same bytes. The pair joins as
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(parse_ok("\"\xF0\x9F\x98\x80\\u00e9 \\ud83d\\ude00\"").get<std::string>(),
            "\xF0\x9F\x98\x80\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(StrictJson, ReportsNumberAndLiteralErrors) {
  const std::vector<SyntaxCase> cases = {
      {" \n\n  1e400", "number out of range at line 3 column 7"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1E400", "number out of range at line 1 column 5"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"-00", "invalid number at line 1 column 3"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1.5.", "trailing characters at line 1 column 4"},
      {"1e5e", "trailing characters at line 1 column 4"},
      {"0x1", "trailing characters at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"tr", "EOF while parsing a value at line 1 column 2"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"[tru", "EOF while parsing a value at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {R"({"a":tru})", "expected ident at line 1 column 9"},
      {"//", "expected value at line 1 column 1"},
      {"/* */ 1", "expected value at line 1 column 1"},
      {"\xEF", "expected value at line 1 column 1"},
      {" \xEF\xBB\xBF" "1", "expected value at line 1 column 2"},
  };
  expect_syntax_errors(cases);
  // Underflow is no error: a value too small for a double becomes zero, while one too large is
  // refused.
  EXPECT_EQ(parse_ok("1e-400").get<double>(), 0.0);
  // -0.0 compares equal to 0.0, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(parse_ok("-0e0").get<double>()));
  EXPECT_EQ(parse_ok("[1.5,-2.25e2,1E-2]"), json::parse("[1.5,-225.0,0.01]"));
  // This number is above 2^53. A detour through double would round it to 123456789012345680, so
  // the check proves that the digits are read as an integer.
  EXPECT_EQ(parse_ok("123456789012345678").get<std::uint64_t>(), 123456789012345678u);
}

TEST(StrictJson, AllowsSurroundingWhiteSpaceButNoTrailingText) {
  // White space after the value is skipped before the check, so the column names the first other
  // byte: `[1] x` fails at 5, not at the space at 4.
  const std::vector<SyntaxCase> cases = {
      {" \t\r\n[1] \n", ""},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"123 x", "trailing characters at line 1 column 5"},
      {"1 23", "trailing characters at line 1 column 3"},
      {R"({"a":1}})", "trailing characters at line 1 column 8"},
      {"truex", "trailing characters at line 1 column 5"},
      {"\"a\"\"b\"", "trailing characters at line 1 column 4"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text;
    } else {
      // The check is fatal because the next line reads the error, which exists only for a refused
      // text.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  // The position is the closing quote of the repeated key, the first point where the whole key is
  // known. In `{"a":1,"a":2}` the second key takes bytes 8 to 10, so the column is 10.
  const std::vector<SyntaxCase> cases = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":{"b":1,"b":2}})", "duplicate field `b` at line 1 column 15"},
      {R"([{"x":[{"k":1}, {"k":1,"k":2}]}])", "duplicate field `k` at line 1 column 26"},
      {"{\"a\":1,\n\"a\":2}", "duplicate field `a` at line 2 column 3"},
  };
  for (const auto& c : cases) {
    for (bool ordered : {false, true}) {
      // The error is read without an ok() check first, so each text in this table has to be one
      // that both forms refuse.
      const std::string error = ordered ? parse_ordered_json_strict(c.text).error().message
                                        : parse_json_strict(c.text).error().message;
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":2}])").ok());
}

TEST(StrictJson, FindsDuplicatesInLargeOrderedObjects) {
  // Builds an object with 200 distinct keys, k0 to k199, leaving a trailing comma so that one more
  // member can close it in two ways.
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The copy has to be taken before `text` gets its own last member and closing brace; otherwise
  // the repeated key would stand after the end of the object.
  std::string dup = text + "\"k150\":0}";
  text += "\"last\":0}";
  auto ok = parse_ordered_json_strict(text);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 201u);
  EXPECT_EQ(ok->begin().key(), "k0");  // order of the text
  auto bad = parse_ordered_json_strict(dup);
  ASSERT_FALSE(bad.ok());
  // The first 21 characters reach through `k150`. The rest is left out because the position
  // depends on the length of the generated text.
  EXPECT_EQ(bad.error().message.substr(0, 21), "duplicate field `k150");
}

TEST(StrictJson, KeepsIntegersApartFromFloats) {
  struct Case {
    std::string text;
    json::value_t type;
  };
  // The spelling and the range pick the kind. Digits without a minus are unsigned up to 2^64 - 1,
  // digits with a minus are signed down to -2^63, and one step past either bound becomes a float.
  // A fraction or an exponent makes a float even for a whole value such as `1e3`. `-0` is a float
  // too, since an integer cannot hold the sign of zero.
  const std::vector<Case> cases = {
      {"0", json::value_t::number_unsigned},
      {"18446744073709551615", json::value_t::number_unsigned},
      {"18446744073709551616", json::value_t::number_float},
      {"-1", json::value_t::number_integer},
      {"-9223372036854775808", json::value_t::number_integer},
      {"-9223372036854775809", json::value_t::number_float},
      {"1.0", json::value_t::number_float},
      {"1e3", json::value_t::number_float},
      {"1E+2", json::value_t::number_float},
      {"-0", json::value_t::number_float},
      {"-0.0", json::value_t::number_float},
      {"1e-400", json::value_t::number_float},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.text).type(), c.type) << c.text;

  // The element is copied while the temporary array still lives; a reference to it would dangle
  // after this line.
  const json negative_zero = parse_ok("[-0]")[0];
  ASSERT_TRUE(negative_zero.is_number_float());
  EXPECT_TRUE(std::signbit(negative_zero.get<double>()));
  EXPECT_EQ(parse_ok("1e3").get<double>(), 1000.0);
  EXPECT_EQ(parse_ok("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
}

TEST(StrictJson, RefusesNestingOf128Levels) {
  // nested(3) gives `[[[]]]`. The deepest accepted text has 127 levels, and the error names the
  // 128th opening bracket, which here is also column 128.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_strict(nested(127)).ok());
  auto r = parse_json_strict(nested(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 128");

  // The 200 objects are never closed, yet the depth error comes first: the limit is met at the
  // 128th brace, before the reader gets to the end of the text. The 24 characters compared are the
  // message without its position.
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_ordered_json_strict(objects).error().message.substr(0, 24),
            "recursion limit exceeded");
  // Far deeper than any stack could take recursively.
  EXPECT_FALSE(parse_json_strict(std::string(1'000'000, '[')).ok());
}

TEST(StrictJson, KeepsMemberOrderOnlyInTheOrderedForm) {
  // Both levels have their keys out of alphabetical order, so the test shows that nested objects
  // follow the same rule as the outer one. The ordered form must write back the very same text,
  // while the sorted form puts `a` before `b` and `c` before `d`.
  const std::string text = R"({"b":1,"a":{"d":2,"c":3}})";
  EXPECT_EQ(dump_compact(*parse_ordered_json_strict(text)), text);
  EXPECT_EQ(dump_compact(*parse_json_strict(text)), R"({"a":{"c":3,"d":2},"b":1})");
}

TEST(StrictJson, DecodesStringEscapes) {
  const json v = parse_ok(R"(["\u00e9\ud83d\ude00", "\"\\\/\b\f\n\r\t", "\u0000"])");
  EXPECT_EQ(v[0].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v[1].get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(v[2].get<std::string>(), std::string(1, '\0'));
}

TEST(StrictJson, ReplacesLoneSurrogatesOnlyWhenAsked) {
  // The UTF-8 bytes of U+FFFD, the replacement character. One of them stands for each unpaired
  // surrogate, and the text around it is kept.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";
  const std::pair<const char*, std::string> cases[] = {
      {R"("cut \ud83d")", "cut " + fffd},                  // a high one at the end
      {R"("a\ud83dx")", "a" + fffd + "x"},                 // followed by a plain character
      {R"("\ude00b")", fffd + "b"},                        // a low one alone
      {R"("\ud83d\u0041")", fffd + "A"},                   // followed by an escape of no surrogate
      {R"("\ud83d\ud83d\ude00")", fffd + grin},            // two highs, the second one paired
      {R"("\ud83d\ude00\ude00")", grin + fffd},            // a pair, then a stray low one
      {R"("\ud83d\n")", fffd + "\n"},                      // followed by another kind of escape
      {R"({"\ud83d":"\ud83d"})", ""},                      // keys too (checked below)
  };
  for (const auto& [text, expected] : cases) {
    // Adds the text to each failure message inside this pass of the loop, as the checks below do
    // not all print it.
    SCOPED_TRACE(text);
    // The same text is refused without the extra argument, so replacement has to be asked for on
    // each call.
    EXPECT_FALSE(parse_json_strict(text).ok());
    auto v = parse_json_strict(text, LoneSurrogate::replace);
    ASSERT_TRUE(v.ok()) << v.error().message;
    if (v->is_object()) {
      // Key and value are both a lone surrogate and must both be replaced. The nested braces build
      // an object with one member, and the outer parentheses keep the comma inside them from
      // splitting the macro arguments.
      EXPECT_EQ(*v, (json{{fffd, fffd}}));
    } else {
      EXPECT_EQ(v->get<std::string>(), expected);
    }
  }
  // Everything else stays an error: invalid escapes and bytes that are not UTF-8.
  const std::pair<const char*, const char*> refused[] = {
      {R"("\ud83d\u12x4")", "invalid escape at line 1 column 12"},
      {R"("\ud83d)", "EOF while parsing a string at line 1 column 7"},
      {"\"\xED\xA0\xBD\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
  };
  // Replacement applies to a complete, well-formed escape. A missing closing quote is still the
  // end of the input, a bad digit in the escape after a high surrogate is still reported at its
  // own column, and the bytes ED A0 BD, a surrogate written directly in UTF-8 form, are still bad
  // bytes.
  for (const auto& [text, error] : refused) {
    auto v = parse_json_strict(text, LoneSurrogate::replace);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().message, error);
  }
}

TEST(StrictJson, PrefixParseStopsAfterTheValue) {
  struct Case {
    std::string text;
    // Byte offset just past the value, counted from the start of the text with leading spaces
    // included.
    std::size_t end;  // npos: error
    std::string error;
  };
  // `  [1,2]x` ends at 7: two spaces and five bytes of array. A value closed by a quote or bracket
  // may be followed by anything, so `{}1` is accepted, but a number or literal needs a byte that
  // clearly ends it, such as a space, comma, colon, brace or NUL. Hence `123abc` and `truex` are
  // refused. In `1.5e` the `e` already opens an exponent, so the error is the end of the input and
  // not trailing text. Errors inside the value are the same as for a whole text.
  const std::vector<Case> cases = {
      {R"({"a":1} and more)", 7, ""},
      {"  [1,2]x", 7, ""},
      {R"("s"tail)", 3, ""},
      {"123 abc", 3, ""},
      {"123,", 3, ""},
      {"true}", 4, ""},
      {"123abc", std::string::npos, "trailing characters at line 1 column 4"},
      {"truex", std::string::npos, "trailing characters at line 1 column 5"},
      {"01", std::string::npos, "invalid number at line 1 column 2"},
      {"", std::string::npos, "EOF while parsing a value at line 1 column 0"},
      {R"({"a":1,"a":2} x)", std::string::npos, "duplicate field `a` at line 1 column 10"},
      // What may follow a value that does not end in a quote or bracket.
      {std::string("1\0x", 3), 1, ""},
      {std::string("true\0", 5), 4, ""},
      {"null:", 4, ""},
      {"-0 x", 2, ""},
      {R"("s"x)", 3, ""},
      {"[1]x", 3, ""},
      {"{}1", 2, ""},
      {"1.5x", std::string::npos, "trailing characters at line 1 column 4"},
      {"12-", std::string::npos, "trailing characters at line 1 column 3"},
      {"1.5e", std::string::npos, "EOF while parsing a value at line 1 column 4"},
      {"1e400 ", std::string::npos, "number out of range at line 1 column 5"},
      {R"("\x)", std::string::npos, "invalid escape at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_prefix(c.text);
    // npos marks a text that must be refused; any other number is the expected end.
    if (c.end == std::string::npos) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->end, c.end) << c.text;
    }
  }
  // The depth limit is the same as for a whole text, and what follows the value does not count
  // towards it.
  std::string deep127 = std::string(127, '[') + std::string(127, ']') + "tail";
  EXPECT_TRUE(parse_json_prefix(deep127).ok());
  EXPECT_FALSE(parse_json_prefix(std::string(128, '[') + std::string(128, ']')).ok());
}

// ---- typed getters ---------------------------------------------------------------------------

struct GetterCase {
  std::string text;
  std::string expected;  // the value as text, or the error
};

// Works with any callable that takes a json value and returns a Result, whether a plain getter or
// a lambda around a template.
template <class F>
void check_getter(const char* name, F get, const std::vector<GetterCase>& cases) {
  for (const auto& c : cases) {
    // Goes through the strict parser so that the getters see the number kinds it assigns, for
    // example `1.0` and `-0` as floats.
    auto r = get(parse_ok(c.text));
    // Success and failure are folded into one string to compare. A string value is printed with
    // quotes around it, so the text x is expected as `"x"`.
    const std::string got = r.ok() ? ::testing::PrintToString(*r) : r.error().message;
    EXPECT_EQ(got, c.expected) << name << "(" << c.text << ")";
  }
}

TEST(StrictJson, U64GetterChecksTypeAndRange) {
  // An integer outside the range is an "invalid value", while anything of another kind is an
  // "invalid type". Floats are never converted, even when whole, so `1.0` and `1e3` fail. The
  // message shows the stored value and not the source text: `1e3` appears as `1000.0`, and 2^64,
  // already a float, as the shortest digits that identify it, filled up with zeros.
  check_getter("get_u64", get_u64,
               {
                   {"0", "0"},
                   {"18446744073709551615", "18446744073709551615"},
                   {"18446744073709551616",
                    "invalid type: floating point `18446744073709552000.0`, expected u64"},
                   {"-1", "invalid value: integer `-1`, expected u64"},
                   {"1.0", "invalid type: floating point `1.0`, expected u64"},
                   {"1e3", "invalid type: floating point `1000.0`, expected u64"},
                   {"-0", "invalid type: floating point `-0.0`, expected u64"},
                   {"2.5", "invalid type: floating point `2.5`, expected u64"},
                   {R"("1")", "invalid type: string \"1\", expected u64"},
                   {"true", "invalid type: boolean `true`, expected u64"},
                   {"null", "invalid type: null, expected u64"},
                   {"[1]", "invalid type: sequence, expected u64"},
                   {"{}", "invalid type: map, expected u64"},
               });
}

TEST(StrictJson, SignedAndNarrowGettersCheckRange) {
  // The two texts just past the bounds fail differently. 2^63 still fits an unsigned integer and
  // is reported as an integer out of range, while -2^63 - 1 fits no integer kind and arrives as a
  // float.
  check_getter("get_i64", get_i64,
               {
                   {"-9223372036854775808", "-9223372036854775808"},
                   {"9223372036854775807", "9223372036854775807"},
                   {"9223372036854775808",
                    "invalid value: integer `9223372036854775808`, expected i64"},
                   {"-9223372036854775809",
                    "invalid type: floating point `-9223372036854776000.0`, expected i64"},
               });
  check_getter("get_u32", get_u32,
               {
                   {"4294967295", "4294967295"},
                   {"4294967296", "invalid value: integer `4294967296`, expected u32"},
                   {"-5", "invalid value: integer `-5`, expected u32"},
               });
  check_getter("read_json<std::uint8_t>",
               [](const json& v) -> Result<int> {
                 // Widened to int because the test library prints a one-byte integer as a
                 // character, and the result would not read `255`.
                 auto r = read_json<std::uint8_t>(v);
                 if (!r) return r.error();
                 return int{*r};
               },
               {{"255", "255"}, {"256", "invalid value: integer `256`, expected u8"}});
  check_getter("read_json<std::int32_t>",
               [](const json& v) { return read_json<std::int32_t>(v); },
               {{"-2147483648", "-2147483648"},
                {"-2147483649", "invalid value: integer `-2147483649`, expected i32"}});
}

TEST(StrictJson, OtherGettersNameWhatTheyExpect) {
  // Nothing is coerced: 1 is not taken as true.
  check_getter("get_bool", get_bool,
               {{"true", "true"},
                {R"("x")", "invalid type: string \"x\", expected a boolean"},
                {"1", "invalid type: integer `1`, expected a boolean"}});
  check_getter("get_string", get_string,
               {{R"("x")", "\"x\""},
                {"1.5", "invalid type: floating point `1.5`, expected a string"},
                {R"(["a"])", "invalid type: sequence, expected a string"}});
  // Integers of either sign are accepted as floating point, but a string holding a number is not.
  check_getter("get_f64", get_f64,
               {{"1.5", "1.5"},
                {"3", "3"},
                {"-3", "-3"},
                {R"("1.5")", "invalid type: string \"1.5\", expected f64"}});
}

TEST(StrictJson, QuotesStringsInErrorsLikeDebugText) {
  EXPECT_EQ(json_unexpected(json("a\"b\\c\nd\te\x01" "f\xC3\xA9")),
            "string \"a\\\"b\\\\c\\nd\\te\\u{1}f\xC3\xA9\"");
  // NUL has a short form of its own. The length argument is needed to get a string of one NUL
  // instead of an empty one.
  EXPECT_EQ(json_unexpected(json(std::string("\0", 1))), "string \"\\0\"");
  EXPECT_EQ(json_unexpected(json("it's")), "string \"it's\"");
}

// ---- records -----------------------------------------------------------------------------

enum class Status2 { pending, connected, failed };

}  // namespace

// A specialization must stand in a namespace that encloses its template, so the unnamed namespace
// is closed before it and opened again after it.
template <>
struct JsonEnumNames<Status2> {
  // Listed in the order of the enumerators, pending = 0, connected = 1, failed = 2. The same order
  // appears in the "expected one of" error text, so a new enumerator needs its name at the
  // matching place.
  static constexpr std::array<std::string_view, 3> names{"pending", "connected", "failed"};
};

namespace {

struct Fallback {
  std::string title;
  std::optional<std::string> excerpt;

  static Result<Fallback> read_json(const json& v) {
    // Accepts `{"title":"t"}` as well as `["t",null]`.
    JsonObjectReader r(v, "Fallback", JsonRecordForm::object_or_array);
    Fallback f;
    // The order of these calls is the element order of the array form, so swapping them would
    // change which element goes where: `["u","x"]` gives title u and excerpt x. A read that fails
    // does not return early; the record holds no usable value for that field, and the error comes
    // out of finish.
    f.title = r.required<std::string>("title");
    f.excerpt = r.optional<std::string>("excerpt");
    return r.finish(std::move(f));
  }
};

struct Server {
  std::string name;
  Status2 status = Status2::pending;
  std::optional<std::uint64_t> port;
  bool enabled = true;
  std::vector<Fallback> fallbacks;

  static Result<Server> read_json(const json& v) {
    // The record has five reads, and that is the number the length errors quote, defaulted fields
    // included.
    JsonObjectReader r(v, "Server", JsonRecordForm::object_or_array);
    Server s;
    s.name = r.required<std::string>("name");
    s.status = r.required<Status2>("status");
    // In an object the member may be absent or null. In the array form its place must exist, with
    // null for no value, because an optional field has no default to fall back on.
    s.port = r.optional<std::uint64_t>("port");
    // The default covers an absent member or an array that ends early. An explicit null is not
    // absence and fails as a wrong type.
    s.enabled = r.defaulted<bool>("enabled", true);
    s.fallbacks = r.defaulted<std::vector<Fallback>>("fallbacks", {});
    return r.finish(std::move(s));
  }
};

struct StrictPair {
  std::string a;
  std::uint64_t b = 0;

  static Result<StrictPair> read_json(const json& v) {
    // Without a form argument only objects are accepted, and an array is refused as a wrong type.
    JsonObjectReader r(v, "StrictPair");
    StrictPair p;
    p.a = r.required<std::string>("a");
    p.b = r.required<std::uint64_t>("b");
    // The reader learns the field names from the calls above, so this one follows them; the error
    // then lists `a` or `b`. A record that leaves this call out ignores extra members, as Server
    // does with `extra`.
    r.deny_unknown();
    return r.finish(std::move(p));
  }
};

struct RecordCase {
  std::string text;
  std::string error;  // empty: reads
};

template <class T>
void check_records(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    // Parses and converts in one call, so an error from either stage can appear in the tables.
    // Those from the parser end with a line and column, those from the record layer do not.
    auto r = read_json_text<T>(c.text);
    // For a text that should fail but reads, the placeholder `<ok>` is compared instead, which
    // gives a clear mismatch without touching an error that is not there.
    if (c.error.empty())
      EXPECT_TRUE(r.ok()) << c.text << " -> " << r.error().message;
    else
      EXPECT_EQ(r.ok() ? "<ok>" : r.error().message, c.error) << c.text;
  }
}

TEST(JsonObjectReader, ReadsObjectForm) {
  // Covers an ignored extra member, an absent defaulted one, and a list that mixes the object and
  // array forms of the nested record.
  auto s = read_json_text<Server>(
      R"({"name":"fs","status":"connected","port":8080,"extra":[1,2],
          "fallbacks":[{"title":"t"},["u","x"]]})");
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->name, "fs");
  EXPECT_EQ(s->status, Status2::connected);
  EXPECT_EQ(s->port, 8080u);
  EXPECT_TRUE(s->enabled);
  // Fatal, since the lines below index into the list.
  ASSERT_EQ(s->fallbacks.size(), 2u);
  EXPECT_EQ(s->fallbacks[0].excerpt, std::nullopt);
  EXPECT_EQ(s->fallbacks[1].title, "u");
  EXPECT_EQ(s->fallbacks[1].excerpt, "x");

  auto minimal = read_json_text<Server>(R"({"name":"n","status":"failed","port":null})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->port, std::nullopt);
}

TEST(JsonObjectReader, ReportsTheFirstErrorOfTheObjectForm) {
  // With several members absent, the one read first is named, so `{}` reports `name`. An enum may
  // also be written as an object with one key and a null value: `{"pending":null}` reads, a
  // content of 1 is refused, and an empty object lacks its key. The repeated `name` is caught
  // while parsing the text, before any field is read, which is why that message has a position:
  // the closing quote at column 18.
  check_records<Server>({
      {R"({"status":"pending"})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `status`"},
      {R"({"name":1,"status":"pending"})", "invalid type: integer `1`, expected a string"},
      // A member present with a wrong type comes before any absent one.
      {R"({"status":"x"})",
       "unknown variant `x`, expected one of `pending`, `connected`, `failed`"},
      {R"({"name":"n","status":"pending","port":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","status":"pending","port":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"name":"n","status":"pending","enabled":null})",
       "invalid type: null, expected a boolean"},
      {R"({"name":"n","status":"pending","fallbacks":[{"title":"a"},{}]})",
       "missing field `title`"},
      {R"({"name":"n","status":"pending","fallbacks":{}})",
       "invalid type: map, expected a sequence"},
      {R"({"name":"n","status":{"pending":null}})", ""},
      {R"({"name":"n","status":{"pending":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"name":"n","status":{}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"n","status":3})", "invalid type: integer `3`, expected string or map"},
      {R"("text")", "invalid type: string \"text\", expected struct Server"},
      {"null", "invalid type: null, expected struct Server"},
      {R"({"name":"n","name":"m","status":"pending"})",
       "duplicate field `name` at line 1 column 18"},
  });
}

TEST(JsonObjectReader, ReadsArrayFormInDeclaredOrder) {
  auto s = read_json_text<Server>(R"(["fs","failed",null])");
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->status, Status2::failed);
  EXPECT_TRUE(s->enabled);  // past the end, defaulted
  // An element of the wrong kind is reported before a short array: `[1,"failed"]` has only two
  // elements, but the message is about the 1. One element too many is refused as well, unlike an
  // unknown member in the object form.
  check_records<Server>({
      {R"(["fs","failed",7,false,[]])", ""},
      // port has no default: the array must reach it.
      {R"(["fs","failed"])", "invalid length 2, expected struct Server with 5 elements"},
      {R"(["fs"])", "invalid length 1, expected struct Server with 5 elements"},
      {R"([])", "invalid length 0, expected struct Server with 5 elements"},
      {R"(["fs","failed",7,false,[],0])", "invalid length 6, expected fewer elements in array"},
      {R"([1,"failed"])", "invalid type: integer `1`, expected a string"},
      {R"(["fs","nope",1])",
       "unknown variant `nope`, expected one of `pending`, `connected`, `failed`"},
  });
  // The second element must be present even though it may be null.
  check_records<Fallback>({
      {R"([])", "invalid length 0, expected struct Fallback with 2 elements"},
      {R"(["t",null])", ""},
  });
}

TEST(JsonObjectReader, ObjectOnlyRecordsRefuseArraysAndUnknownKeys) {
  // `{"c":0}` lacks both fields, yet the unknown member is reported first, so a misspelled key is
  // named instead of the field it left missing.
  check_records<StrictPair>({
      {R"({"a":"x","b":1})", ""},
      {R"(["x",1])", "invalid type: sequence, expected struct StrictPair"},
      {R"({"a":"x","b":1,"c":0})", "unknown field `c`, expected `a` or `b`"},
      {R"({"c":0})", "unknown field `c`, expected `a` or `b`"},
  });
}

TEST(JsonObjectReader, ComposesErrorTextsLikeTheReaderConvention) {
  // The wording depends on the number of names: none, one, or a list. The form for two names,
  // joined with `or`, is covered by the StrictPair cases.
  const std::array<std::string_view, 1> one{"a"};
  const std::array<std::string_view, 3> three{"a", "b", "c"};
  EXPECT_EQ(json_unknown_field("x", {}).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(json_unknown_field("x", one).message, "unknown field `x`, expected `a`");
  EXPECT_EQ(json_unknown_field("x", three).message,
            "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(json_unknown_variant("x", {}).message, "unknown variant `x`, there are no variants");
  // Built directly, the message has no position; the same error from parsing a text ends with a
  // line and column.
  EXPECT_EQ(json_duplicate_field("k").message, "duplicate field `k`");

  struct One {
    std::string a;
    static Result<One> read_json(const json& v) {
      JsonObjectReader r(v, "One", JsonRecordForm::object_or_array);
      One o;
      o.a = r.required<std::string>("a");
      return r.finish(std::move(o));
    }
  };
  // A record with one field uses the singular `element`.
  EXPECT_EQ(read_json_text<One>("[]").error().message,
            "invalid length 0, expected struct One with 1 element");
}

TEST(JsonObjectReader, ReadsContainersOfValues) {
  // Conversions nest, so each element goes through the optional rule and a null becomes an empty
  // entry that keeps its place in the list.
  auto v = read_json_text<std::vector<std::optional<std::int64_t>>>("[1,null,-3]");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[1], std::nullopt);
  using Flags = std::map<std::string, bool>;
  auto m = read_json_text<Flags>(R"({"x":true,"y":false})");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->at("x"));
  // The alias keeps the comma of the map type out of the macro arguments, where it would split the
  // expression in two.
  EXPECT_EQ(read_json_text<Flags>(R"({"x":1})").error().message,
            "invalid type: integer `1`, expected a boolean");
  // A whole float is refused as an element too, and int is named `i32` in the message.
  EXPECT_EQ(read_json_text<std::vector<int>>("[1,2.0]").error().message,
            "invalid type: floating point `2.0`, expected i32");
  EXPECT_EQ(json_enum_name(Status2::connected), "connected");
}

}  // namespace
}  // namespace corvane
