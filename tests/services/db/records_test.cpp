// The session, message and project records: their JSON forms, their readers' strictness and
// how rows become records.
#include "core/json_strict.h"
#include "core/json_write.h"
#include "services/db/db_test_util.h"
#include "services/db/session_records.h"
#include "services/db/session_store.h"

namespace corvane::services::test {
namespace {

nlohmann::json parse(std::string_view text) { return parse_json_strict(text).value(); }

// The window's answer form and the ordered form carry the same members and values, whether the
// session is copied or handed over.
TEST(Records, SessionAnswerFormEqualsItsOrderedForm) {
  const std::vector<Session> sessions = {
      {"s1", "T", std::nullopt, "m", "c", "u", false, std::nullopt, std::nullopt},
      {"s2", "a title longer than fifteen", "/home/u/App", "model", "2024-05-01 08:00:00",
       "2024-05-01T09:00:00.250+00:00", true, "2024-05-02T00:00:00+00:00",
       "2024-05-03T00:00:00+00:00"},
  };
  for (const Session& s : sessions) {
    const nlohmann::json expected(s.to_ordered_json());
    EXPECT_EQ(s.to_json(), expected) << s.id;
    Session copy = s;
    EXPECT_EQ(std::move(copy).to_json(), expected) << s.id;
  }
}

TEST(Records, JsonFormsWriteEveryKeyInOrder) {
  Session s{"s1", "T", std::nullopt, "m", "c", "u", false, std::nullopt, std::nullopt};
  EXPECT_EQ(dump_compact(s.to_ordered_json()),
            R"({"id":"s1","title":"T","projectPath":null,"model":"m","createdAt":"c",)"
            R"("updatedAt":"u","pinned":false,"pinnedAt":null,"archivedAt":null})");
  Project p{"/p", "P", "t", "{\"a\":1}", true, "x"};
  EXPECT_EQ(dump_compact(p.to_ordered_json()),
            R"({"path":"/p","name":"P","lastOpenedAt":"t","metadata":"{\"a\":1}",)"
            R"("pinned":true,"pinnedAt":"x"})");
  MessageTiming t;
  t.tool_ms = 5;
  EXPECT_EQ(dump_compact(t.to_ordered_json()),
            R"({"ttftMs":null,"toolMs":5,"saveMs":null,"acpReadyMs":null,"dispatchMs":null})");
  t.git_baseline_ms = 1.5;
  t.context_window_tokens = 200000;
  EXPECT_EQ(dump_compact(t.to_ordered_json()),
            R"({"ttftMs":null,"toolMs":5,"saveMs":null,"acpReadyMs":null,"dispatchMs":null,)"
            R"("gitBaselineMs":1.5,"contextWindowTokens":200000})");
  TokenUsage u{3, 4, std::nullopt};
  EXPECT_EQ(dump_compact(u.to_ordered_json()),
            R"({"inputTokens":3,"outputTokens":4,"cacheTokens":null})");
  Message m;
  m.id = "m1";
  m.session_id = "s1";
  m.role = "assistant";
  m.content = "hi";
  m.created_at = "c";
  EXPECT_EQ(dump_compact(m.to_ordered_json()),
            R"({"id":"m1","sessionId":"s1","role":"assistant","content":"hi","tokensUsed":0,)"
            R"("createdAt":"c","model":null,"durationMs":null,"timing":null,"usage":null,)"
            R"("blocks":null})");
}

TEST(Records, MessageReaderIsStrict) {
  const std::string base = R"("id":"m","sessionId":"s","role":"user","content":"c")";
  struct Case {
    std::string body;
    std::optional<std::string> error;  // nullopt: reads
  } cases[] = {
      {base + R"(,"createdAt":"t")", std::nullopt},
      {base + R"(,"createdAt":"t","tokensUsed":7,"extra":1,"blocks":null,"model":null)",
       std::nullopt},
      {base, "missing field `createdAt`"},
      {base + R"(,"createdAt":"t","tokensUsed":null)", "invalid type: null"},
      {base + R"(,"createdAt":"t","tokensUsed":1.0)", "invalid type: floating point"},
      {base + R"(,"createdAt":"t","tokensUsed":9223372036854775808)", "expected i64"},
      {base + R"(,"createdAt":5)", "invalid type: integer `5`"},
      {base + R"(,"createdAt":"t","timing":{"ttftMs":1})", "missing field `toolMs`"},
      {base + R"(,"createdAt":"t","usage":{"inputTokens":1})", "missing field `outputTokens`"},
      {base + R"(,"createdAt":"t","durationMs":"5")", "invalid type: string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = Message::read_json(parse("{" + c.body + "}"));
    if (!c.error) {
      EXPECT_TRUE(m.ok()) << m.error().message;
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_NE(m.error().message.find(*c.error), std::string::npos) << m.error().message;
    }
  }
  auto defaulted = Message::read_json(parse("{" + base + R"(,"createdAt":"t"})"));
  EXPECT_EQ(defaulted->tokens_used, 0);
  EXPECT_FALSE(defaulted->blocks.has_value());
}

TEST(Records, StoredJsonColumnsReadBackOrGiveAbsent) {
  EXPECT_FALSE(read_stored_timing("{}").has_value());
  EXPECT_TRUE(read_stored_timing(R"({"toolMs":1,"unknown":2})").has_value());
  EXPECT_FALSE(read_stored_timing(R"({"toolMs":1} trailing)").has_value());
  EXPECT_TRUE(read_stored_timing(" {\"toolMs\":1}\r\n\t").has_value());
  EXPECT_FALSE(read_stored_timing(R"({"toolMs":1,"toolMs":2})").has_value());
  EXPECT_TRUE(read_stored_usage(R"({"inputTokens":1,"outputTokens":2})").has_value());
  EXPECT_FALSE(read_stored_usage(R"({"inputTokens":1})").has_value());
  EXPECT_FALSE(read_stored_blocks("not json").has_value());
  EXPECT_EQ(read_stored_blocks("[1,{\"a\":2}]"), parse("[1,{\"a\":2}]"));
}

class RowMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(":memory:", db::OpenMode::read_write_create);
    ASSERT_TRUE(c.ok());
    conn = std::move(*c);
    ASSERT_TRUE(db::migrate_to(conn, db::kSchemaVersion).ok());
    ASSERT_TRUE(conn.execute_batch("INSERT INTO sessions (id) VALUES ('s')").ok());
  }
  db::Connection conn;
};

TEST_F(RowMapping, SessionPinnedAndTypeErrors) {
  struct Case {
    const char* pinned;
    std::optional<bool> expect;  // nullopt: the row fails
  } cases[] = {{"0", false},
               {"1", true},
               {"2", true},
               {"4294967296", std::nullopt},
               {"'yes'", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pinned);
    auto r = conn.query_row<Session>(
        fmt::format("SELECT id, title, project_path, model, created_at, updated_at, {}, "
                    "pinned_at, archived_at FROM sessions",
                    c.pinned),
        {}, map_session_row);
    if (c.expect) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ((*r)->pinned, *c.expect);
      EXPECT_FALSE((*r)->project_path.has_value());
    } else {
      EXPECT_FALSE(r.ok());
    }
  }
}

TEST_F(RowMapping, MessageNullTokensAndDamagedJsonColumns) {
  ASSERT_TRUE(
      conn.execute_batch("INSERT INTO messages (id, session_id, role, content, tokens_used, "
                         "created_at, timing, usage, blocks) VALUES ('m', 's', 'user', 'c', NULL, "
                         "'t', '{}', '{\"inputTokens\":1}', '[not json')")
          .ok());
  auto messages = db::query_message(conn, "s");
  ASSERT_TRUE(messages.ok()) << messages.error().message;
  ASSERT_EQ(messages->size(), 1u);
  const Message& m = messages->front();
  EXPECT_EQ(m.tokens_used, 0);
  EXPECT_FALSE(m.timing.has_value());
  EXPECT_FALSE(m.usage.has_value());
  EXPECT_FALSE(m.blocks.has_value());
}

TEST_F(RowMapping, UnreadableRowIsSkippedNotTheList) {
  ASSERT_TRUE(conn.execute_batch("INSERT INTO sessions (id, title) VALUES ('bad', x'41');"
                                 "INSERT INTO sessions (id) VALUES ('good');")
                  .ok());
  auto list = db::list_sessions(conn);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "bad"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "good"), 1);
}

TEST(Records, HistoryEntriesReadBothTimestampForms) {
  struct Case {
    const char* created_at;
    std::int64_t timestamp;
  } cases[] = {{"2024-05-01", 0},  // a date alone is no timestamp
               {"1970-01-01 00:00:01", 1000},
               {"1970-01-01 00:00:01.250", 1250},
               {"2024-05-01T10:00:02.5+00:00", 1714557602500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created_at);
    nlohmann::json entry = history_entry("assistant", "b", c.created_at);
    EXPECT_EQ(entry["timestamp"], c.timestamp);
    EXPECT_EQ(entry["content"], "b");
    EXPECT_EQ(entry["role"], "assistant");
  }
}

TEST(Records, JsonEqualityTellsIntegersFromFloats) {
  EXPECT_TRUE(
      json_values_equal(parse(R"({"a":[1,"x"],"b":null})"), parse(R"({"b":null,"a":[1,"x"]})")));
  EXPECT_FALSE(json_values_equal(parse("1"), parse("1.0")));
  EXPECT_TRUE(json_values_equal(parse("-3"), nlohmann::json(std::int64_t{-3})));
  EXPECT_TRUE(json_values_equal(parse("7"), nlohmann::json(std::int64_t{7})));
  EXPECT_FALSE(json_values_equal(parse(R"({"a":1})"), parse(R"({"a":1,"b":2})")));
}

}  // namespace
}  // namespace corvane::services::test
