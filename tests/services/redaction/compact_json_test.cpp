// The compact object reader: every text it accepts is one that the writer gives back byte for
// byte from its parsed value, and the members it reports are that value's.
#include "services/redaction/compact_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/json_strict.h"
#include "core/json_write.h"

namespace corvane::services {
namespace compact_json_test {

using nlohmann::json;

// Values of every kind the reader accepts, as the writer writes them.
std::vector<json> written_values() {
  return {
      json::object(),
      json{{"event", "connection_diagnostic"}, {"fields", {{"elapsedMs", 12}, {"phase", "ready_wait"}}}},
      json{{"a", {{"b", {{"c", json::array({1, json::object(), json::array(), nullptr})}}}}}, {"b", true}, {"c", false}},
      json{{"s", "quote \" backslash \\ slash / tab \t nl \n cr \r ff \f bs \b nul " + std::string(1, '\0') +
                     " unit sep \x1f del \x7f"}},
      json{{"s", "中文 é 😀 \xE2\x80\xA8"}, {"z", 1}, {"é", 2}, {"Z", 3}},
      json{{"n", 0}, {"neg", -1}, {"big", 999999999999999999}, {"small", -999999999999999999}},
      json{{"list", json::array({"x", json::array({json::array({1})}), json{{"k", "v"}}})}},
      json{{"", "empty key"}, {"k", ""}},
  };
}

TEST(CompactJson, WrittenTextsAreReadWithTheirMembers) {
  for (const json& v : written_values()) {
    const std::string text = dump_compact(v);
    std::vector<CompactMember> members;
    ASSERT_TRUE(read_compact_object(text, members)) << text;
    ASSERT_EQ(members.size(), v.size()) << text;
    std::size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
      EXPECT_EQ(members[i].key, it.key()) << text;
      EXPECT_EQ(members[i].value, dump_compact(it.value())) << text;
      if (it->is_string()) EXPECT_EQ(compact_string_text(members[i].value), it->get<std::string>()) << text;
    }
  }
}

// Each text differs from the written form in one way. Most would be written differently after
// a parse; the last few would be written the same, but they are no objects or their form is
// not checked (floats, integers beyond 18 digits, escaped keys, deep nesting), and they are
// refused all the same.
TEST(CompactJson, TextsNotInTheWrittenFormAreRefused) {
  std::string deep;
  for (std::size_t i = 0; i < kCompactJsonDepth; ++i) deep += "{\"a\":";
  deep += "1" + std::string(kCompactJsonDepth, '}');
  const std::vector<std::string> rewritten = {
      "",
      R"({"a": 1})",
      R"( {"a":1})",
      R"({"a":1} )",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"a":"\/"})",
      R"({"a":"\u0041"})",
      R"({"a":"\u000a"})",
      R"({"a":"\u001F"})",
      R"({"a":"\ud83d\ude00"})",
      R"({"a":1.50})",
      R"({"a":1e3})",
      R"({"a":-0})",
      R"({"a":01})",
      R"({"a":[1, 2]})",
      R"({"a":1}x)",
      R"({"a":tru})",
      R"({"a":1,})",
      R"({"a"})",
      R"({"a":"x)",
      "{\"a\":\"tab\tinside\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"\xff\":1}",
  };
  const std::vector<std::string> same_but_unchecked = {
      "[1]",
      "\"text\"",
      R"({"a":1.5})",
      R"({"a":1234567890123456789})",
      R"({"a\"b":1})",
      deep,
  };
  std::vector<CompactMember> members;
  for (const std::string& text : rewritten) {
    EXPECT_FALSE(read_compact_object(text, members)) << text;
    auto parsed = parse_json_strict(text);
    if (parsed) EXPECT_NE(dump_compact(*parsed), text) << text;
  }
  for (const std::string& text : same_but_unchecked) {
    EXPECT_FALSE(read_compact_object(text, members)) << text;
    auto parsed = parse_json_strict(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(dump_compact(*parsed), text);
  }
}

// Texts one edit away from written ones: whatever the reader accepts must parse and be written
// back as it stands.
TEST(CompactJson, EveryAcceptedTextIsItsOwnWrittenForm) {
  std::vector<std::string> seeds;
  for (const json& v : written_values()) seeds.push_back(dump_compact(v));
  const std::string bytes = " \t\"\\/0159.-+eEu,:{}[]aAzZntf\x01\x7f\xc3\xa9\xff";
  std::mt19937 rng(20260101);
  std::size_t accepted = 0, tried = 0;
  std::vector<CompactMember> members;
  for (const std::string& seed : seeds) {
    if (seed.size() < 3) continue;
    for (int round = 0; round < 4000; ++round) {
      std::string text = seed;
      for (int edits = 1 + static_cast<int>(rng() % 2); edits > 0; --edits) {
        const std::size_t at = rng() % text.size();
        const char b = bytes[rng() % bytes.size()];
        switch (rng() % 3) {
          case 0: text[at] = b; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), b); break;
          default: if (text.size() > 2) text.erase(at, 1);
        }
      }
      ++tried;
      if (!read_compact_object(text, members)) continue;
      ++accepted;
      auto parsed = parse_json_strict(text);
      ASSERT_TRUE(parsed) << text;
      ASSERT_EQ(dump_compact(*parsed), text);
    }
  }
  // The edits must leave some texts in the written form, or the loop proves nothing.
  EXPECT_GT(accepted, tried / 50);
}

}  // namespace compact_json_test
}  // namespace corvane::services
