// Background results: reading, the message they become, and storing them once.
#include <gtest/gtest.h>

#include <limits>

#include "services/background_results/background_result.h"
#include "services/db/db_test_util.h"

namespace corvane::services::background_results {
namespace background_result_test {

using nlohmann::json;

constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A valid result with some top-level keys replaced or added. Values are swapped whole and not
// merged, and a key cannot be taken out this way, which is why one test erases it afterwards.
json result(json overrides = json::object()) {
  json r = {{"v", 1}, {"id", kUuid}, {"text", "done"}, {"failed", false}, {"occurredAtMs", 0}};
  for (auto& [k, v] : overrides.items()) r[k] = v;
  return r;
}

// Folds success and failure into one string, so that a case can be compared in a single line.
std::string error_of(const json& value) {
  auto r = parse_background_result("S", value);
  return r.ok() ? "ok" : r.error().text();
}

TEST(BackgroundResult, BecomesAnAssistantMessageOfTheSession) {
  auto done = parse_background_result("S", result());
  ASSERT_TRUE(done.ok()) << done.error().text();
  // The message id is built from the session and the result's own id. The same result sent to two
  // sessions therefore makes two different messages.
  EXPECT_EQ(done->id, std::string("background:S:") + kUuid);
  EXPECT_EQ(done->session_id, "S");
  EXPECT_EQ(done->role, "assistant");
  EXPECT_EQ(done->content, "**后台任务结果**\n\ndone");
  EXPECT_EQ(done->created_at, "1970-01-01T00:00:00+00:00");
  // Without usage the token count is 0, while usage itself stays absent.
  EXPECT_EQ(done->tokens_used, 0);
  EXPECT_FALSE(done->usage);
  EXPECT_FALSE(done->model);
  EXPECT_FALSE(done->timing);
  EXPECT_FALSE(done->blocks);

  auto failed = parse_background_result("S", result({{"failed", true}, {"model", "m1"}}));
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->content, "**后台任务未完成**\n\ndone");
  EXPECT_EQ(failed->model, std::optional<std::string>("m1"));
}

TEST(BackgroundResult, IdentityAndTextChecks) {
  EXPECT_EQ(error_of(result({{"v", 2}})), kInvalidIdentity);
  EXPECT_EQ(error_of(result({{"id", "not-a-uuid"}})), kInvalidIdentity);
  // The first group has seven digits where eight are needed.
  EXPECT_EQ(error_of(result({{"id", "67e5504-10b1-426f-9247-bb680e5fe0c8"}})), kInvalidIdentity);
  // Capitals, braces, the urn prefix and the form without hyphens are all accepted, and the
  // message id keeps the spelling as given. Two spellings of one UUID thus give two message ids.
  for (const char* id : {"67E55044-10B1-426F-9247-BB680E5FE0C8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                         "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                         "67e5504410b1426f9247bb680e5fe0c8"}) {
    auto r = parse_background_result("S", result({{"id", id}}));
    ASSERT_TRUE(r.ok()) << id;
    EXPECT_EQ(r->id, std::string("background:S:") + id);
  }
  EXPECT_EQ(error_of(result({{"text", "  \n \n"}})), kInvalidText);
  // The limit itself is still allowed and one more is not. The filler is ASCII, so the test does
  // not tell bytes from characters.
  EXPECT_EQ(error_of(result({{"text", std::string(kBackgroundTextLimit, 'a')}})), "ok");
  EXPECT_EQ(error_of(result({{"text", std::string(kBackgroundTextLimit + 1, 'a')}})), kInvalidText);
  // Unreadable objects give the reader's own text, not one of the three.
  for (const json& bad : {json::array(), json("x"), result({{"failed", "no"}}),
                          result({{"usage", {{"input_tokens", 1}}}})}) {
    // The last of these has usage with input_tokens only. The output count is required, whereas
    // the cache counts may be left out.
    const std::string e = error_of(bad);
    EXPECT_NE(e, "ok") << bad.dump();
    EXPECT_NE(e, kInvalidIdentity) << bad.dump();
  }
  json missing = result();
  missing.erase("failed");
  EXPECT_NE(error_of(missing), "ok");
}

TEST(BackgroundResult, Timestamps) {
  auto at = [](std::int64_t ms) -> std::string {
    auto r = parse_background_result("S", result({{"occurredAtMs", ms}}));
    return r.ok() ? r->created_at : r.error().text();
  };
  EXPECT_EQ(at(0), "1970-01-01T00:00:00+00:00");
  // A fraction is written with three digits and only when it is not zero: 1500 ms gives 01.500,
  // while 0 gives no fraction.
  EXPECT_EQ(at(1500), "1970-01-01T00:00:01.500+00:00");
  EXPECT_EQ(at(1740817800000), "2025-03-01T08:30:00+00:00");
  EXPECT_EQ(at(1740817800250), "2025-03-01T08:30:00.250+00:00");
  // Times before 1970 round down to the second: -1 ms is second -1 plus 999 ms, hence
  // 23:59:59.999.
  EXPECT_EQ(at(-1), "1969-12-31T23:59:59.999+00:00");
  // Both ends of the 64-bit range lie outside the dates that can be written and must give an
  // error, not a wrapped date.
  EXPECT_EQ(at(std::numeric_limits<std::int64_t>::max()), kInvalidTimestamp);
  EXPECT_EQ(at(std::numeric_limits<std::int64_t>::min()), kInvalidTimestamp);
}

TEST(BackgroundResult, UsageCounts) {
  auto r = parse_background_result(
      "S", result({{"usage", {{"input_tokens", -5}, {"output_tokens", 7}}}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->usage);
  // A negative count is raised to 0 before the sum, so the total is 0 + 7 = 7 and not 2.
  EXPECT_EQ(r->usage->input_tokens, 0);
  EXPECT_EQ(r->usage->output_tokens, 7);
  EXPECT_EQ(r->usage->cache_tokens, std::optional<std::int64_t>(0));
  EXPECT_EQ(r->tokens_used, 7);
  auto cached = parse_background_result(
      "S", result({{"usage",
                    {{"input_tokens", 1},
                     {"output_tokens", std::numeric_limits<std::int64_t>::max()},
                     {"cache_read_input_tokens", 2},
                     {"cache_creation_input_tokens", 3}}}}));
  ASSERT_TRUE(cached.ok());
  // Cache reads and cache creations are added up: 2 + 3 = 5.
  EXPECT_EQ(cached->usage->cache_tokens, std::optional<std::int64_t>(5));
  // 1 plus the largest 64-bit value would overflow; the total stops at that largest value.
  EXPECT_EQ(cached->tokens_used, std::numeric_limits<std::int64_t>::max());
  // An explicit null counts as no usage at all and is not an error.
  auto null_usage = parse_background_result("S", result({{"usage", nullptr}}));
  ASSERT_TRUE(null_usage.ok());
  EXPECT_FALSE(null_usage->usage);
}

class BackgroundStore : public services::test::DbTest {};

TEST_F(BackgroundStore, StoresOnceAndRefusesAChangedResultOrAMissingSession) {
  add_session("S", "2026-01-01 00:00:00", "2026-01-01 00:00:00");
  auto m = parse_background_result("S", result());
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(await(save_background_result(db, *m)).ok());
  // Saving the same message again succeeds without adding a row, so a caller may repeat a save.
  EXPECT_TRUE(await(save_background_result(db, *m)).ok());
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM messages"), 1);

  // Same session and same id, but the heading differs because failed is now true. The stored
  // message is not overwritten.
  auto changed = parse_background_result("S", result({{"failed", true}}));
  ASSERT_TRUE(changed.ok());
  auto conflict = await(save_background_result(db, *changed));
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().text(), kIdentityConflict);

  // This session was never added. Its name is part of the message id, so the refusal cannot come
  // from a clash with the row already stored.
  auto orphan = parse_background_result("gone", result());
  ASSERT_TRUE(orphan.ok());
  auto missing = await(save_background_result(db, *orphan));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), kSessionMissing);
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM messages"), 1);
}

}  // namespace background_result_test
}  // namespace corvane::services::background_results
