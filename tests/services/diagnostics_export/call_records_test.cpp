// calls.json from a real migrated database file: bounds, pairing of durations, tool identity,
// legacy error context and the redaction of what the rows hold.
#include <gtest/gtest.h>

#include "core/json_write.h"
#include "services/db/db_test_util.h"
#include "services/diagnostics_export/call_records.h"

namespace corvane::services {
namespace call_records_test {

using nlohmann::json;

struct Row {
  std::string event;
  std::int64_t at = 0;
  std::string call_id = "c1";
  std::string status = "";
  std::string summary = "{}";
  std::string time_source = "native_observed";
  std::string turn_id = "t1";
  std::string instance = "7";
  std::string step_no = "NULL";
};

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class CallRecords : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    add_session("s1", "2024-01-01", "2024-01-01");
  }
  void insert(const std::vector<Row>& rows) {
    std::string sql = "BEGIN;";
    for (const Row& r : rows) {
      sql += "INSERT INTO session_trace_events (session_id, source_key, runtime_instance_id, event_type, "
             "occurred_at_ms, time_source, turn_id, step_no, call_id, status, summary_json) VALUES ('s1', " +
             q("k" + std::to_string(next_++)) + ", " + (r.instance.empty() ? "NULL" : q(r.instance)) + ", " +
             q(r.event) + ", " + std::to_string(r.at) + ", " + q(r.time_source) + ", " +
             (r.turn_id.empty() ? "NULL" : q(r.turn_id)) + ", " + r.step_no + ", " +
             (r.call_id.empty() ? "NULL" : q(r.call_id)) + ", " + (r.status.empty() ? "NULL" : q(r.status)) +
             ", " + q(r.summary) + ");";
    }
    this->sql(sql + "COMMIT;");
  }
  json collect() {
    auto r = await(db->run([](db::Connection& c) { return collect_call_records(c); }));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : json();
  }
  int next_ = 0;
};

TEST_F(CallRecords, AnEmptyTableGivesAnOkEmptyDocument) {
  json d = collect();
  EXPECT_EQ(d["records"], json::array());
  EXPECT_EQ(d["coverage"], (json{{"first_timestamp_ms", nullptr}, {"invalid_summaries", 0},
                                 {"last_timestamp_ms", nullptr}, {"older_records_omitted", false},
                                 {"record_count", 0}, {"record_limit", 10000}, {"source_status", "ok"}}));
  EXPECT_TRUE(d["note"].get<std::string>().starts_with("Only persisted metadata is collected."));
}

TEST_F(CallRecords, TenThousandRowsAreWholeAndOneMoreTruncates) {
  std::vector<Row> rows(10000, Row{"tool/progress"});
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].at = static_cast<std::int64_t>(i);
  insert(rows);
  json d = collect();
  EXPECT_EQ(d["coverage"]["source_status"], "ok");
  EXPECT_EQ(d["coverage"]["record_count"], 10000);
  insert({Row{"tool/progress", 99999}});
  d = collect();
  EXPECT_EQ(d["coverage"]["source_status"], "truncated");
  EXPECT_EQ(d["coverage"]["older_records_omitted"], true);
  EXPECT_EQ(d["coverage"]["record_count"], 10000);
  // The newest kept, oldest first.
  EXPECT_EQ(d["records"].front()["timestamp_ms"], 1);
  EXPECT_EQ(d["records"].back()["timestamp_ms"], 99999);
  EXPECT_EQ(d["coverage"]["first_timestamp_ms"], 1);
}

TEST_F(CallRecords, DurationsPairExactIdentitiesWithObservedTimes) {
  insert({
      {"tool/call", 1000, "c1", "", R"({"toolName":"Read","source":"acp"})"},
      {"tool/result", 1250, "c1", "completed"},
      {"tool/call", 10, "c2", "", "{}", "protocol_boundary"},
      {"tool/result", 20, "c2", "", "{}", "protocol_boundary"},
      {"turn/start", 100, "", "", "{}"},
      {"turn/start", 150, "", "", "{}"},
      {"turn/end", 400, "", "", "{}"},
      {"step/start", 5, "", "", "{}", "native_observed", "t1", "7", "2"},
      {"step/end", 3, "", "", "{}", "native_observed", "t1", "7", "2"},
      {"step/end", 9, "", "", "{}", "native_observed", "t1", "7", "2"},
      {"step/end", 9, "", "", "{}", "native_observed", "t1", "7", "NULL"},
      {"permission", 10, "", "requested", R"({"requestId":"r1"})"},
      {"permission", 40, "", "resolved", R"({"requestId":"r1"})"},
      {"permission", 50, "", "weird", R"({"requestId":"r1"})"},
      {"tool/call", 1, "c3", "", "{}", "native_observed", "t1", ""},
      {"tool/result", 2, "c3", "", "{}", "native_observed", "t1", ""},
      // The installed agent's tool events: both stamped at the native protocol boundary.
      {"tool/call", 2000, "c4", "", R"({"toolName":"Read"})", "standard_acp_at_native_boundary"},
      {"tool/result", 2075, "c4", "completed", "{}", "standard_acp_at_native_boundary"},
      // One end at the boundary, its start observed natively: two clocks' readings never pair.
      {"tool/call", 3000, "c5", "", "{}", "native_observed"},
      {"tool/result", 3010, "c5", "", "{}", "standard_acp_at_native_boundary"},
  });
  json d = collect();
  std::vector<json> durations;
  for (const json& r : d["records"]) durations.push_back(r["duration_ms"]);
  EXPECT_EQ(durations, (std::vector<json>{nullptr, 250, nullptr, nullptr, nullptr, nullptr, 300, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, 30, nullptr, nullptr, nullptr,
                                          nullptr, 75, nullptr, nullptr}));
  // The clock reversal consumed the start: the later end found none.
}

TEST_F(CallRecords, AToolResultTakesTheIdentityOfItsCall) {
  insert({
      {"tool/call", 1, "c1", "", R"({"toolName":"Read","source":"acp"})"},
      {"tool/result", 2, "c1", "completed", R"({"outputPreview":"x"})"},
      {"tool/call", 3, "c9", "", R"({"toolName":"Bash"})", "native_observed", ""},
      {"tool/result", 4, "c9", "", "{}", "native_observed", ""},
  });
  json d = collect();
  const json& result = d["records"][1];
  EXPECT_EQ(result["tool_name"], "Read");
  EXPECT_EQ(result["tool_source"], "acp");
  EXPECT_EQ(result["tool_identity_status"], "observed");
  EXPECT_EQ(result["tool_identity_seq"], d["records"][0]["seq"]);
  EXPECT_EQ(d["records"][0]["tool_identity_seq"], d["records"][0]["seq"]);
  // No turn: the result keeps its own (absent) name.
  EXPECT_TRUE(d["records"][3]["tool_name"].is_null());
  EXPECT_EQ(d["records"][3]["tool_identity_status"], "unknown");
  EXPECT_FALSE(d["records"][3].contains("tool_identity_seq"));
  EXPECT_EQ(d["records"][1]["protocol_status"], "completed");
}

TEST_F(CallRecords, LegacyFailuresGetTheirErrorFromTheOutputPreview) {
  insert({
      {"tool/result", 1, "c1", "failed", R"({"outputPreview":"{\"errorCode\":\"E_DISK\",\"message\":\"disk full\"}"})"},
      {"tool/result", 2, "c2", "failed", R"({"outputPreview":"all good here"})"},
      {"tool/result", 3, "c3", "failed", "not json"},
      {"tool/result", 4, "c4", "completed", "not json"},
  });
  json d = collect();
  const json& a = d["records"][0]["summary"];
  EXPECT_EQ(a["errorSource"], "legacy_output_preview");
  EXPECT_EQ(a["errorMayBeTruncated"], true);
  EXPECT_EQ(a["error"]["errorCode"], "E_DISK");
  EXPECT_EQ(d["records"][1]["summary"]["errorContextUnavailable"], true);
  EXPECT_EQ(d["records"][2]["summary"], (json{{"errorContextUnavailable", true}}));
  EXPECT_TRUE(d["records"][3]["summary"].is_null());
  EXPECT_EQ(d["coverage"]["invalid_summaries"], 2);
}

TEST_F(CallRecords, CredentialsInSummariesAndIdentifiersNeverSurvive) {
  const std::string key = "sk-ant-api03-" + std::string(48, 'K') + "Zq";
  insert({{"tool/result", 1, key, "failed",
           dump_compact(json{{"error", {{"message", "Authorization: Bearer tok_abcdefghijklmnopqrstuvwxyz123"}}},
                             {"toolName", "Read"}, {"input", "private prompt"}})}});
  const std::string text = dump_compact(collect());
  for (const std::string& s : {key, std::string("tok_abcdefghijklmnopqrstuvwxyz123"), std::string("private prompt")})
    EXPECT_EQ(text.find(s), std::string::npos) << s;
}

TEST_F(CallRecords, ADatabaseErrorIsReturnedWhole) {
  sql("DROP TABLE session_trace_events");
  auto r = await(db->run([](db::Connection& c) { return collect_call_records(c); }));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("session_trace_events"), std::string::npos);
}

}  // namespace call_records_test
}  // namespace corvane::services
