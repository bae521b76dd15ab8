// The JSON forms of managed-run records: the tool value text and the edge cases of the readers
// the chat commands take their arguments with.
#include <gtest/gtest.h>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "services/background_results/background_result.h"
#include "services/chat_dispatch/run_forms.h"
#include "services/db/session_records.h"
#include "services/run_records/run_records.h"

namespace corvane::services::chat_dispatch {
namespace run_forms_test {

using nlohmann::json;

// Pins how JSON values become tool text and how strictly each run record is read from command
// arguments. tool_value_text turns an optional value into optional text, while read_json either
// builds a typed record or fails. The readers differ in what they tolerate: some ignore unknown
// keys and one refuses them, and a null may count as absent or as an error. An operation trace has
// a second stage, where a record that was read can still be not accepted.
TEST(RunForms, ToolValueText) {
  EXPECT_FALSE(tool_value_text(std::nullopt));
  EXPECT_EQ(tool_value_text(json(nullptr)), std::optional<std::string>(""));
  EXPECT_EQ(tool_value_text(json("a b")), std::optional<std::string>("a b"));
  EXPECT_EQ(tool_value_text(json{{"path", "a"}}), std::optional<std::string>(R"({"path":"a"})"));
  auto parsed = parse_json_strict(R"({"b":1,"a":[{"d":true,"c":null}]})");
  ASSERT_TRUE(parsed.ok());
  // Keys come out sorted at every depth, so b,a becomes a,b and the inner d,c becomes c,d, which
  // makes the text independent of the input order.
  EXPECT_EQ(tool_value_text(*parsed),
            std::optional<std::string>(R"({"a":[{"c":null,"d":true}],"b":1})"));
  EXPECT_EQ(tool_value_text(json(12)), std::optional<std::string>("12"));
}

TEST(RunForms, OperationTraceIgnoresWhatItDoesNotRead) {
  // A null stepNo reads as absent. The unknown semantic type and the textual occurredAtMs would
  // fail if they were read, so success shows that they are skipped.
  auto trace = read_json<OperationTrace>(json{{"v", 1},
                                               {"turnId", "t1"},
                                               {"turnNo", 3},
                                               {"stepNo", nullptr},
                                               {"semantic", {{"type", "unknown"}}},
                                               {"occurredAtMs", "not a number"}});
  ASSERT_TRUE(trace.ok()) << trace.error().text();
  EXPECT_TRUE(trace->accepted());
  EXPECT_FALSE(trace->step_no);
  auto v2 = read_json<OperationTrace>(json{{"v", 2}, {"turnId", "t1"}, {"turnNo", 3}});
  ASSERT_TRUE(v2.ok());
  // Reading and accepting are separate: version 2 and turn number 0 both parse, and accepted()
  // turns them down. A fractional turnNo or a missing turnId already fails the read.
  EXPECT_FALSE(v2->accepted());
  auto zero = read_json<OperationTrace>(json{{"v", 1}, {"turnId", "t1"}, {"turnNo", 0}});
  ASSERT_TRUE(zero.ok());
  EXPECT_FALSE(zero->accepted());
  EXPECT_FALSE(read_json<OperationTrace>(json{{"v", 1}, {"turnId", "t1"}, {"turnNo", 1.5}}).ok());
  EXPECT_FALSE(read_json<OperationTrace>(json{{"v", 1}, {"turnNo", 1}}).ok());
}

TEST(RunForms, ReadersOfTheCommandArguments) {
  using run_store::RunLease;
  // The extra key x is ignored here, while a missing legId is an error.
  EXPECT_TRUE(read_json<RunLease>(json{{"runId", "r"}, {"legId", "l"}, {"instanceId", "1"}, {"x", 0}}).ok());
  EXPECT_FALSE(read_json<RunLease>(json{{"runId", "r"}, {"instanceId", "1"}}).ok());
  auto no_cache = read_json<TokenUsage>(json{{"inputTokens", 1}, {"outputTokens", 2}, {"cacheTokens", nullptr}});
  ASSERT_TRUE(no_cache.ok());
  EXPECT_FALSE(no_cache->cache_tokens);
  EXPECT_FALSE(read_json<TokenUsage>(json{{"inputTokens", 1.5}, {"outputTokens", 2}}).ok());
  using background_results::NativeUsage;
  auto native = read_json<NativeUsage>(json{{"input_tokens", 1}, {"output_tokens", 2}});
  ASSERT_TRUE(native.ok());
  // Absent cache counters become 0, but an explicit null in one of them fails, unlike cacheTokens
  // above, where null means no value.
  EXPECT_EQ(native->cache_read_input_tokens, 0);
  EXPECT_EQ(native->cache_creation_input_tokens, 0);
  EXPECT_FALSE(read_json<NativeUsage>(
                   json{{"input_tokens", 1}, {"output_tokens", 2}, {"cache_read_input_tokens", nullptr}})
                   .ok());
  using run_store::UnixProcessGroup;
  EXPECT_FALSE(read_json<UnixProcessGroup>(
                   json{{"pgid", -1}, {"bootId", "b"}, {"leaderStartedMicros", 1}}).ok());
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold. Narrowed without a range check it
  // would wrap to 0.
  EXPECT_FALSE(read_json<UnixProcessGroup>(
                   json{{"pgid", 4294967296}, {"bootId", "b"}, {"leaderStartedMicros", 1}}).ok());
  // This record refuses unknown keys, so x alone makes an otherwise good value fail.
  EXPECT_FALSE(read_json<UnixProcessGroup>(
                   json{{"pgid", 1}, {"bootId", "b"}, {"leaderStartedMicros", 1}, {"x", 1}}).ok());
}

}  // namespace run_forms_test
}  // namespace corvane::services::chat_dispatch
