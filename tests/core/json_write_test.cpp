/*
 * Pins the exact text that the JSON writers produce, from single numbers and strings up to whole
 * documents in compact, pretty and canonical form. Most tests walk a table of inputs and expected
 * texts. Others feed the output back through the strict reader, so writer and reader must agree on
 * what is valid and on the values it stands for. The tests share no state and can run in any
 * order.
 */
#include "core/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json_strict.h"

namespace corvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonWrite, WritesFloatsWithShortestDigits) {
  struct Case {
    double value;
    std::string text;
  };
  // The cases sit on both sides of each switch in notation: 1e15 is written out in full but 1e16
  // takes an exponent, and 0.00001 stays plain while 1e-6 does not. Zero keeps its sign, and NaN
  // and infinity become null because JSON has no number for them.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_float_text(c.value), c.text) << c.text;
  // Integers stay bare while whole floats keep ".0", so the number's type survives in the text.
  EXPECT_EQ(dump_compact(json::array({1.0, 2, -3, 1e3})), "[1.0,2,-3,1000.0]");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string input;
    std::string quoted;
  };
  // The slash, 0x7F and U+2028 pass through unescaped. The control-byte case gives its length
  // explicitly, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.input), c.quoted) << c.input;
}

TEST(JsonWrite, ReplacesInvalidUtf8InStringsAndKeys) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string quoted;
  };
  // The literal is split after \xff because a hex escape would otherwise take the following b as
  // another digit.
  const std::vector<Case> cases = {
      {"a\xff" "b", "\"a" + r + "b\""},
      {"\xE2\x82", "\"" + r + "\""},                  // truncated: one replacement
      {"\xE2\x82z", "\"" + r + "z\""},
      {"\xED\xA0\x80", "\"" + r + r + r + "\""},      // encoded surrogate: three
      {"\xC0\xAF", "\"" + r + r + "\""},              // overlong
      {"\xF0\x9F\x98", "\"" + r + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.input), c.quoted);

  ordered_json v;
  v["k\xff"] = "v\xfe";
  const std::string text = dump_compact(v);
  EXPECT_EQ(text, "{\"k" + r + "\":\"v" + r + "\"}");
  EXPECT_TRUE(parse_json_strict(text).ok());
}

TEST(JsonWrite, EscapesAlikeAtEveryPlaceOfALongString) {
  // Long strings are passed over in words of eight bytes: a byte that needs escaping, checking
  // or replacing is found wherever it lies, as in a short string.
  std::vector<std::string> pieces;
  for (int c = 0; c < 0x80; ++c) pieces.emplace_back(1, static_cast<char>(c));
  // The padding after a piece is at least seven b's, so a truncated sequence here is cut short by
  // a letter, not by the end of the string.
  for (const char* multi : {"\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", "\xED\xA0\x80"})
    pieces.emplace_back(multi);
  for (const std::string& piece : pieces) {
    const std::string alone = json_quote(piece);
    const std::string inner = alone.substr(1, alone.size() - 2);
    // Offsets 0 to 16 put the piece at every position modulo eight. Padding totals 23 bytes, so a
    // one-byte piece makes a string of 24, three full words.
    for (std::size_t at = 0; at <= 16; ++at) {
      const std::string before(at, 'a'), after(23 - at, 'b');
      EXPECT_EQ(json_quote(before + piece + after), "\"" + before + inner + after + "\"")
          << "byte " << static_cast<int>(static_cast<unsigned char>(piece[0])) << " at " << at;
    }
  }
}

TEST(JsonWrite, PrettyFormIndentsByTwo) {
  const ordered_json v = *parse_ordered_json_strict(R"({"b":[1,{"x":null}],"a":{},"c":[]})");
  EXPECT_EQ(dump_pretty(v),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"c\": []\n"
            "}");
  EXPECT_EQ(dump_pretty(json(5)), "5");
  EXPECT_EQ(dump_pretty(json::array()), "[]");
}

TEST(JsonWrite, OrderedKeepsInsertionOrderSortedAndCanonicalDoNot) {
  ordered_json v;
  v["z"] = 1;
  v["a"] = ordered_json{{"y", true}, {"b", false}};
  EXPECT_EQ(dump_compact(v), R"({"z":1,"a":{"y":true,"b":false}})");
  EXPECT_EQ(canonical_json_text(v), R"({"a":{"b":false,"y":true},"z":1})");
  EXPECT_EQ(dump_compact(to_sorted_json(v)), canonical_json_text(v));
  EXPECT_EQ(canonical_json_text(to_sorted_json(v)), canonical_json_text(v));
  // Byte order: upper case before lower case, shorter prefix first.
  EXPECT_EQ(canonical_json_text(json{{"b", 1}, {"B", 2}, {"ba", 3}}), R"({"B":2,"b":1,"ba":3})");
}

TEST(JsonWrite, RoundTripsThroughTheStrictReader) {
  const std::vector<std::string> docs = {
      R"({"a":[1,-2,3.5,"x\ny",true,false,null],"b":{"c":{}}})",
      R"([18446744073709551615,-9223372036854775808,1e300,1e-300])",
      R"(["\u0000\u001f\"\\", "\ud83d\ude00"])",
      R"(-0.0)",
  };
  for (const auto& d : docs) {
    const json first = *parse_json_strict(d);
    const std::string text = dump_compact(first);
    // The assertion must precede the dereferences of again, which need a parsed value.
    auto again = parse_json_strict(text);
    ASSERT_TRUE(again.ok()) << text;
    EXPECT_EQ(*again, first) << text;
    EXPECT_EQ(dump_compact(*again), text);
    EXPECT_EQ(*parse_json_strict(dump_pretty(first)), first);
  }
}

TEST(JsonWrite, WritesDeepValuesWithoutRecursion) {
  json v = json::array();
  // Moving v avoids copying the whole nest on each pass. One empty array wrapped 100000 times
  // gives 100001 arrays, two brackets each, hence 200002 characters.
  for (int i = 0; i < 100000; ++i) v = json::array({std::move(v)});
  const std::string text = dump_compact(v);
  EXPECT_EQ(text.size(), 2u * 100001u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

}  // namespace
}  // namespace corvane
