// The message timing and token usage records: strict reading with the reader's own error texts,
// and the written text form (which members always appear, which only when present).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json_strict.h"
#include "services/run_store/message_timing.h"

namespace corvane::services::run_store {
namespace {

// A text that reads: `written` is the text the record is written as. A text that does not
// read: `written` is empty and `error` is the reader's message.
struct CodecCase {
  const char* name;
  std::string input;
  std::string written;
  // Decides the branch in check_cases: empty means that the input must read and `written` is
  // compared, otherwise the reading must fail with exactly this text.
  std::string error;
};

// The members that are written even when they have no value, as they look for toolMs 0. The outer
// braces are left out so that a case can append optional members before closing the object.
const std::string kTimingBase = R"("ttftMs":null,"toolMs":0,"saveMs":null,"acpReadyMs":null,)"
                                R"("dispatchMs":null)";

// T has to offer from_json, read_json, to_json and equality. A failed ASSERT returns from this
// helper, so the remaining cases of that table are skipped, but the calling test goes on.
template <class T>
void check_cases(const std::vector<CodecCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = T::from_json(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(read->to_json(), c.written);
      // The written text reads back as the same record, from text and from a value.
      auto again = T::from_json(read->to_json());
      ASSERT_TRUE(again.ok()) << again.error().message;
      EXPECT_EQ(*again, *read);
      // The same input also goes through the strict parser and read_json, so reading from text and
      // reading from a parsed value cannot drift apart.
      auto value = parse_json_strict(c.input);
      ASSERT_TRUE(value.ok());
      auto from_value = T::read_json(*value);
      ASSERT_TRUE(from_value.ok());
      EXPECT_EQ(*from_value, *read);
    } else {
      ASSERT_FALSE(read.ok()) << read->to_json();
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

TEST(MessageTimingCodec, ReadsAndWritesAsTheWindowSendsIt) {
  // Holds each member in table order, so input and output are the same text. contextUsedTokens is
  // the largest unsigned 64-bit value, which would lose digits if it passed through a double, and
  // ttftMs is negative because it is signed.
  const std::string full =
      R"({"ttftMs":-5,"toolMs":340,"saveMs":12,"acpReadyMs":80,"dispatchMs":95,)"
      R"("gitBaselineMs":12.5,"resourcePrepareMs":40,"resourcePreparedAtMs":1765000000000,)"
      R"("resourcePrepareWaitMs":7,"resourcePreparedBeforeSend":false,"acpReadyWaitMs":3,)"
      R"("requestSentMs":100,"requestToFirstContentMs":650,"availableSkillCount":4,)"
      R"("configuredMcpCount":2,"contextUsedTokens":18446744073709551615,)"
      R"("contextWindowTokens":200000})";
  // The two range errors differ because of how the number is parsed. 9223372036854775808 still
  // fits an unsigned integer, so it is an integer with an invalid value for i64;
  // 18446744073709551616 fits no 64-bit integer, becomes a floating point number and fails by
  // type. The duplicate is reported at the end of the second key: in {"toolMs":0,"toolMs":1} its
  // closing quote is column 20.
  check_cases<MessageTiming>({
      {"only toolMs", R"({"toolMs":0})", "{" + kTimingBase + "}", ""},
      {"every member", full, full, ""},
      {"members in any order are written in table order",
       R"({"contextWindowTokens":9,"toolMs":0,"gitBaselineMs":1.5})",
       "{" + kTimingBase + R"(,"gitBaselineMs":1.5,"contextWindowTokens":9})", ""},
      {"unknown member is dropped", R"({"toolMs":0,"TTFTMs":3,"extra":{"a":[1]}})",
       "{" + kTimingBase + "}", ""},
      {"whole git baseline keeps its fraction", R"({"toolMs":0,"gitBaselineMs":12})",
       "{" + kTimingBase + R"(,"gitBaselineMs":12.0})", ""},
      {"git baseline in exponent form", R"({"toolMs":0,"gitBaselineMs":2.5e3})",
       "{" + kTimingBase + R"(,"gitBaselineMs":2500.0})", ""},
      {"null before-send flag is left out", R"({"toolMs":0,"resourcePreparedBeforeSend":null})",
       "{" + kTimingBase + "}", ""},
      {"signed extremes",
       R"({"ttftMs":-9223372036854775808,"toolMs":9223372036854775807})",
       R"({"ttftMs":-9223372036854775808,"toolMs":9223372036854775807,"saveMs":null,)"
       R"("acpReadyMs":null,"dispatchMs":null})",
       ""},
      {"missing toolMs", R"({"ttftMs":1})", "", "missing field `toolMs`"},
      {"null toolMs", R"({"toolMs":null})", "", "invalid type: null, expected i64"},
      {"git baseline string", R"({"toolMs":0,"gitBaselineMs":"12"})", "",
       "invalid type: string \"12\", expected f64"},
      {"negative unsigned", R"({"toolMs":0,"resourcePrepareMs":-1})", "",
       "invalid value: integer `-1`, expected u64"},
      {"fractional unsigned", R"({"toolMs":0,"resourcePrepareMs":1.5})", "",
       "invalid type: floating point `1.5`, expected u64"},
      {"exponent integer", R"({"toolMs":1e3})", "",
       "invalid type: floating point `1000.0`, expected i64"},
      {"signed out of range", R"({"toolMs":9223372036854775808})", "",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"unsigned out of range", R"({"toolMs":0,"contextUsedTokens":18446744073709551616})", "",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"flag as number", R"({"toolMs":0,"resourcePreparedBeforeSend":1})", "",
       "invalid type: integer `1`, expected a boolean"},
      {"duplicate key", R"({"toolMs":0,"toolMs":1})", "",
       "duplicate field `toolMs` at line 1 column 20"},
      {"not an object", R"([0])", "",
       "invalid type: sequence, expected struct MessageTiming"},
  });
}

// JSON has no infinity, so null takes its place. The member still appears because the optional
// holds a value; an empty optional would be left out.
TEST(MessageTimingCodec, NonFiniteGitBaselineIsWrittenAsNull) {
  MessageTiming t;
  t.git_baseline_ms = std::numeric_limits<double>::infinity();
  EXPECT_EQ(t.to_json(), "{" + kTimingBase + R"(,"gitBaselineMs":null})");
  // ... which reads back as none rather than failing.
  auto back = MessageTiming::from_json(t.to_json());
  ASSERT_TRUE(back.ok()) << back.error().message;
  // The round trip is lossy here: infinity comes back as no value, so this record cannot go
  // through check_cases, which demands equality.
  EXPECT_FALSE(back->git_baseline_ms.has_value());
}

TEST(TokenUsageCodec, ReadsAndWrites) {
  // cacheTokens may be absent or null on input and is written as null in both cases, unlike the
  // optional timing members, which are left out. The other two are required, and null does not
  // count as a value for them. Counts are signed, so -1 reads. In the duplicate case, column 47 is
  // again the closing quote of the repeated key.
  check_cases<TokenUsage>({
      {"all members", R"({"inputTokens":1200,"outputTokens":300,"cacheTokens":800})",
       R"({"inputTokens":1200,"outputTokens":300,"cacheTokens":800})", ""},
      {"no cache tokens", R"({"outputTokens":-1,"inputTokens":0})",
       R"({"inputTokens":0,"outputTokens":-1,"cacheTokens":null})", ""},
      {"unknown member", R"({"inputTokens":1,"outputTokens":2,"cacheTokens":null,"total":3})",
       R"({"inputTokens":1,"outputTokens":2,"cacheTokens":null})", ""},
      {"missing output", R"({"inputTokens":1})", "", "missing field `outputTokens`"},
      {"null input", R"({"inputTokens":null,"outputTokens":2})", "",
       "invalid type: null, expected i64"},
      {"fractional cache", R"({"inputTokens":1,"outputTokens":2,"cacheTokens":0.5})", "",
       "invalid type: floating point `0.5`, expected i64"},
      {"duplicate key", R"({"inputTokens":1,"outputTokens":2,"inputTokens":1})", "",
       "duplicate field `inputTokens` at line 1 column 47"},
      {"string", R"("12")", "", "invalid type: string \"12\", expected struct TokenUsage"},
  });
}

}  // namespace
}  // namespace corvane::services::run_store
