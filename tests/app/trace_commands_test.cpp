// The trace commands as the window reaches them through the command table: paging with the
// limit rules, the detail of one row, and locating a tool call.
#include <gtest/gtest.h>

#include "command_test_util.h"
#include "commands/trace.h"
#include "services/db/db_test_util.h"

namespace corvane::app {
namespace {

using nlohmann::json;

// Each test starts with two sessions and no trace rows; a test that needs rows adds them to s1
// through add_rows, so s2 stays empty and serves as the wrong or rowless session.
class TraceCommands : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the insert would still run on a fixture that failed to set up.
    if (HasFatalFailure()) return;
    sql("INSERT INTO sessions (id) VALUES ('s1'), ('s2')");
  }

  // `n` rows for s1, seq 1..n, of which row 10 carries call "c" and row 12 is its tool/call.
  void add_rows(int n) {
    std::string text = "BEGIN;";
    // Rows 10 and 12 share call "c" but differ in event type, so a lookup by call id alone would
    // find two candidates. Columns not named here keep their defaults.
    for (int i = 1; i <= n; ++i)
      text += fmt::format(
          "INSERT INTO session_trace_events (seq, session_id, source_key, event_type, "
          "occurred_at_ms, time_source, call_id) VALUES ({0}, 's1', 'k{0}', '{1}', {0}, "
          "'native_observed', {2});",
          i, i == 12 ? "tool/call" : "tool/progress", (i == 10 || i == 12) ? "'c'" : "NULL");
    // One transaction around all the inserts spares a commit per row.
    sql(text + "COMMIT;");
  }

};

TEST_F(TraceCommands, ListAppliesTheLimitRules) {
  add_rows(201);
  struct Case {
    json args;
    std::size_t count;
    bool more;
    // Lowest seq on the page, since events run oldest first; not checked when count is 0.
    std::int64_t first_seq;
  };
  // With seq 1..201, a page of 200 holds the newest rows, 2..201, and leaves row 1 before it. Null
  // arguments act as absent ones, limit 0 is raised to 1 and 1000 is lowered to 200. before_seq is
  // exclusive: 4 yields rows 1, 2 and 3.
  const Case cases[] = {
      {{{"session_id", "s1"}}, 200, true, 2},
      {{{"session_id", "s1"}, {"limit", nullptr}, {"before_seq", nullptr}}, 200, true, 2},
      {{{"session_id", "s1"}, {"limit", 0}}, 1, true, 201},
      {{{"session_id", "s1"}, {"limit", 1000}}, 200, true, 2},
      {{{"session_id", "s1"}, {"limit", 5}, {"before_seq", 4}}, 3, false, 1},
      {{{"session_id", "s2"}}, 0, false, 0},
  };
  for (const Case& c : cases) {
    auto r = call("trace_list", c.args);
    ASSERT_TRUE(r.ok()) << c.args << r.error().text();
    EXPECT_EQ((*r)["events"].size(), c.count) << c.args;
    EXPECT_EQ((*r)["hasMoreBefore"], c.more) << c.args;
    if (c.count) EXPECT_EQ((*r)["events"][0]["seq"], c.first_seq) << c.args;
  }
  // Negative, fractional and non-numeric values are refused rather than clamped, as is a missing
  // session_id.
  for (const json& bad : {json{{"session_id", "s1"}, {"limit", -1}},
                          json{{"session_id", "s1"}, {"limit", 1.5}}, json{{"limit", 1}},
                          json{{"session_id", "s1"}, {"before_seq", "x"}}}) {
    auto r = call("trace_list", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().text().find("invalid args"), std::string::npos) << r.error().text();
  }
}

TEST_F(TraceCommands, ExactlyTwoHundredRowsHaveNothingBefore) {
  // A full page alone must not set hasMoreBefore; one more row, as in the 201-row test, does.
  add_rows(200);
  auto r = call("trace_list", {{"session_id", "s1"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["events"].size(), 200u);
  EXPECT_FALSE((*r)["hasMoreBefore"].get<bool>());
}

TEST_F(TraceCommands, DetailAndLocate) {
  add_rows(12);
  auto d = call("trace_get_detail", {{"session_id", "s1"}, {"seq", 3}});
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_TRUE((*d)["payload"].is_null());
  EXPECT_FALSE(d->contains("previousPartialOutput"));
  EXPECT_TRUE((*d)["effectiveContext"].is_object());
  EXPECT_EQ((*d)["summary"], json::object());

  // Row 3 exists, but under s1, so the detail lookup has to match the session as well as the seq.
  auto missing = call("trace_get_detail", {{"session_id", "s2"}, {"seq", 3}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), commands::kTraceDetailMissing);

  // The tool/call row wins over the earlier progress row 10. An unknown call is a successful null,
  // while a missing call_id is an error.
  EXPECT_EQ(*call("trace_locate_call", {{"session_id", "s1"}, {"call_id", "c"}}), json({{"seq", 12}}));
  EXPECT_EQ(*call("trace_locate_call", {{"session_id", "s1"}, {"call_id", "x"}}), json(nullptr));
  EXPECT_FALSE(call("trace_locate_call", {{"session_id", "s1"}}).ok());
}

}  // namespace
}  // namespace corvane::app
