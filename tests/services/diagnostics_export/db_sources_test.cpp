// The database sample of an export over a real migrated database file: bounds, the checks of
// stored JSON against its columns, failing sources, and what must never leave the database.
#include <gtest/gtest.h>

#include "core/json_write.h"
#include "services/db/db_test_util.h"
#include "services/diagnostics_export/db_sources.h"

namespace corvane::services {
namespace db_sources_test {

using nlohmann::json;

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class DbSources : public test::DbTest {
 protected:
  DiagnosticsSources collect() {
    auto r = await(db->run([](db::Connection& c) -> Result<DiagnosticsSources> { return collect_diagnostics_sources(c); }));
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : DiagnosticsSources{};
  }
  void input(const std::string& id, const std::string& draft, const std::string& status = "pending",
             int dispatched = 0) {
    sql("INSERT INTO session_inputs (input_id, session_id, status, dispatched, draft_json) VALUES (" + q(id) +
        ", 's1', " + q(status) + ", " + std::to_string(dispatched) + ", " + q(draft) + ")");
  }
  void run(const std::string& id, const std::string& input_id, const std::string& checkpoint,
           int revision = 0, const std::string& phase = "closed") {
    sql("INSERT INTO session_run_checkpoints (run_id, session_id, input_id, phase, revision, checkpoint_json) VALUES (" +
        q(id) + ", 's1', " + q(input_id) + ", " + q(phase) + ", " + std::to_string(revision) + ", " + q(checkpoint) + ")");
  }
  void endpoint(const std::string& id, const std::string& models, const std::string& url = "https://h.example/v1") {
    sql("INSERT INTO api_endpoints (id, name, url, encrypted_api_key, models) VALUES (" + q(id) +
        ", 'my private name', " + q(url) + ", 'stored-key-bytes', " + q(models) + ")");
  }
};

TEST_F(DbSources, AnEmptyDatabaseIsOkEverywhere) {
  DiagnosticsSources s = collect();
  EXPECT_TRUE(s.endpoints.empty());
  EXPECT_EQ(s.facts["coverage"]["source_status"], "ok");
  EXPECT_TRUE(s.facts["coverage"]["sampled_at_ms"].is_number_unsigned());
  for (const char* source : {"sessions", "inputs", "runs"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(s.facts[source]["coverage"],
              (json{{"source_status", "ok"}, {"record_count", 0}, {"record_limit", 1000},
                    {"older_records_omitted", false}, {"invalid_json_count", 0},
                    {"identity_mismatch_count", 0}, {"invalid_metadata_count", 0}}));
    EXPECT_EQ(s.facts[source]["records"], json::array());
  }
  EXPECT_EQ(s.database_sources["settings"]["source_status"], "ok");
  EXPECT_EQ(s.database_sources["endpoints"]["source_status"], "ok");
  EXPECT_EQ(s.database_sources["calls"]["source_status"], "ok");
}

TEST_F(DbSources, AThousandSessionsAreWholeAndOneMoreTruncates) {
  std::string batch = "BEGIN;";
  for (int i = 0; i < 1000; ++i)
    batch += "INSERT INTO sessions (id, title, model, created_at, updated_at) VALUES ('s" + std::to_string(i) +
             "', 'title', 'm', '2024', '2024-01-01 00:00:" + std::to_string(10 + i % 50) + "');";
  sql(batch + "COMMIT;");
  DiagnosticsSources s = collect();
  EXPECT_EQ(s.facts["sessions"]["coverage"]["source_status"], "ok");
  EXPECT_EQ(s.facts["sessions"]["coverage"]["record_count"], 1000);
  sql("INSERT INTO sessions (id, title, model, created_at, updated_at, queue_paused) VALUES ('paused', 't', 'm', '2020', '2020', 1)");
  s = collect();
  EXPECT_EQ(s.facts["sessions"]["coverage"]["source_status"], "truncated");
  EXPECT_EQ(s.facts["sessions"]["coverage"]["older_records_omitted"], true);
  EXPECT_EQ(s.facts["sessions"]["coverage"]["record_count"], 1000);
  EXPECT_EQ(s.facts["sessions"]["records"][0]["session_id"], "paused");  // paused queues first
  EXPECT_EQ(s.facts["coverage"]["source_status"], "partial");
}

TEST_F(DbSources, InputDraftsAreCheckedWithoutReadingTheirBody) {
  add_session("s1", "2024", "2024");
  const std::string planted = "draft body sk-proj-" + std::string(40, 'D');
  input("i-ok", dump_compact(json{{"inputId", "i-ok"}, {"sessionId", "s1"}, {"text", planted},
                                  {"config", {{"endpointId", "e1"}, {"modelId", "m1"}, {"auto", false}}}}));
  input("i-array", "[1,2]", "delivered", 1);
  input("i-other", dump_compact(json{{"inputId", "someone-else"}, {"sessionId", "s1"}, {"text", planted}}), "delivered", 1);
  input("i-nested", dump_compact(json{{"inputId", "i-nested"}, {"sessionId", "s1"}, {"config", {{"modelId", {{"x", 1}}}}}}),
        "delivery_unknown");
  DiagnosticsSources s = collect();
  const json& inputs = s.facts["inputs"];
  EXPECT_EQ(dump_compact(inputs).find(planted), std::string::npos);
  std::map<std::string, json> by_id;
  for (const json& r : inputs["records"]) by_id[r["input_id"].get<std::string>()] = r;
  EXPECT_EQ(by_id["i-ok"]["identity_consistent"], true);
  EXPECT_EQ(by_id["i-ok"]["model_id"], "m1");
  EXPECT_EQ(by_id["i-ok"]["auto"], 0);  // SQLite's json_extract of false
  EXPECT_FALSE(by_id["i-ok"].contains("invalid_json"));
  EXPECT_EQ(by_id["i-array"]["invalid_json"], true);
  EXPECT_FALSE(by_id["i-array"].contains("identity_consistent"));
  EXPECT_EQ(by_id["i-other"]["identity_consistent"], false);
  EXPECT_EQ(by_id["i-other"]["draft_input_id"], "someone-else");
  EXPECT_EQ(by_id["i-nested"]["model_id"], (json{{"invalidType", "object"}}));
  EXPECT_EQ(by_id["i-nested"]["model_id_type"], "object");
  EXPECT_EQ(by_id["i-nested"]["invalid_metadata_type"], true);
  EXPECT_EQ(inputs["coverage"]["source_status"], "partial");
  EXPECT_EQ(inputs["coverage"]["invalid_json_count"], 1);
  EXPECT_EQ(inputs["coverage"]["identity_mismatch_count"], 1);
  EXPECT_EQ(inputs["coverage"]["invalid_metadata_count"], 1);
  // Open inputs come first.
  EXPECT_EQ(inputs["records"][0]["input_id"], "i-nested");
}

TEST_F(DbSources, RunCheckpointsAreProjectedAndComparedStrictly) {
  add_session("s1", "2024", "2024");
  const std::string question = "legacy question text with ghp_" + std::string(36, 'Q');
  run("r1", "i1", dump_compact(json{{"runId", "r1"}, {"sessionId", "s1"}, {"inputId", "i1"}, {"phase", "closed"},
                                    {"revision", 3}, {"blockers", {"a", "b"}}, {"hidden", "not exported"},
                                    {"legacyFollowup", {{"callId", "c1"}, {"revision", 1}, {"state", "open"},
                                                        {"question", question}, {"options", {"x"}}}}}),
      3);
  run("r2", "i2", dump_compact(json{{"runId", "r2"}, {"sessionId", "s1"}, {"inputId", "i2"}, {"phase", "closed"},
                                    {"revision", 3.0}, {"blockers", {{{"k", 1}}}}}),
      3);
  run("r3", "i3", "not json", 0);
  DiagnosticsSources s = collect();
  const json& runs = s.facts["runs"];
  const std::string text = dump_compact(runs);
  EXPECT_EQ(text.find("legacy question text"), std::string::npos);
  EXPECT_EQ(text.find("not exported"), std::string::npos);
  std::map<std::string, json> by_id;
  for (const json& r : runs["records"]) by_id[r["run_id"].get<std::string>()] = r;
  EXPECT_EQ(by_id["r1"]["identity_consistent"], true);
  EXPECT_EQ(by_id["r1"]["checkpoint"]["blockers"], (json{"a", "b"}));
  EXPECT_EQ(by_id["r1"]["checkpoint"]["legacyFollowup"],
            (json{{"callId", "c1"}, {"revision", 1}, {"state", "open"}}));
  EXPECT_FALSE(by_id["r1"].contains("checkpoint_json"));
  EXPECT_EQ(by_id["r2"]["identity_consistent"], false);  // 3 is not 3.0
  EXPECT_EQ(by_id["r2"]["checkpoint"]["blockers"], (json{{"invalidType", "array"}}));
  EXPECT_EQ(by_id["r2"]["invalid_metadata_type"], true);
  EXPECT_EQ(by_id["r3"]["invalid_json"], true);
  EXPECT_FALSE(by_id["r3"].contains("checkpoint"));
  EXPECT_EQ(runs["coverage"]["source_status"], "partial");
}

TEST_F(DbSources, StrictEqualityKeepsNumberKindsApart) {
  struct Case { json a, b; bool equal; };
  const std::vector<Case> cases = {
      {3, 3u, true}, {3, 3.0, false}, {-1, -1, true}, {-1, 1u, false},
      {"3", 3, false}, {nullptr, nullptr, true}, {json(), "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(strict_json_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST_F(DbSources, EndpointsReportTheirModelListsAndNeverTheirKeyOrName) {
  endpoint("e1", "[]");
  endpoint("e2", "{}");
  endpoint("e3", R"([{"id":"a","name":"A","contextWindow":1,"isActive":true},{"id":"b"},{"id":"c","name":"C","contextWindow":1,"isActive":false}])");
  DiagnosticsSources s = collect();
  ASSERT_EQ(s.endpoints.size(), 3u);
  EXPECT_EQ(s.endpoints[0]["modelsStatus"], "ok");
  EXPECT_EQ(s.endpoints[0]["models"], json::array());
  EXPECT_EQ(s.endpoints[0]["credentialConfigured"], 1);
  EXPECT_EQ(s.endpoints[1]["modelsStatus"], "invalid_json");
  EXPECT_EQ(s.endpoints[1]["modelsError"], "模型配置不是有效的 JSON 数组；原始配置内容未导出。");
  EXPECT_FALSE(s.endpoints[1].contains("models"));
  EXPECT_EQ(s.endpoints[2]["modelsStatus"], "invalid_schema");
  EXPECT_EQ(s.endpoints[2]["modelsError"], "模型配置不符合 ApiModel 结构；错误元素下标：[1]。保留安全原字段，不填入推断默认值。");
  EXPECT_EQ(s.endpoints[2]["models"].size(), 3u);
  EXPECT_EQ(s.database_sources["endpoints"]["source_status"], "partial");
  for (const json& e : s.endpoints) {
    EXPECT_FALSE(e.contains("models_json"));
    EXPECT_EQ(dump_compact(e).find("stored-key-bytes"), std::string::npos);
    EXPECT_EQ(dump_compact(e).find("my private name"), std::string::npos);
  }
}

TEST_F(DbSources, AMissingTableFailsOnlyItsSource) {
  add_session("s1", "2024", "2024");
  sql("DROP TABLE session_inputs");
  DiagnosticsSources s = collect();
  const json& inputs = s.facts["inputs"];
  EXPECT_EQ(inputs["coverage"]["source_status"], "error");
  EXPECT_EQ(inputs["coverage"]["record_count"], 0);
  EXPECT_NE(inputs["coverage"]["error"].get<std::string>().find("session_inputs"), std::string::npos);
  EXPECT_EQ(inputs["records"], json::array());
  EXPECT_EQ(s.facts["sessions"]["coverage"]["source_status"], "ok");
  EXPECT_EQ(s.facts["sessions"]["records"].size(), 1u);
  EXPECT_EQ(s.facts["runs"]["coverage"]["source_status"], "ok");
  EXPECT_EQ(s.facts["coverage"]["source_status"], "partial");
}

TEST_F(DbSources, ASettingThatIsNotTextFailsTheSettingsAlone) {
  sql("INSERT INTO settings (key, value) VALUES ('theme', 'dark'), ('odd', X'00ff')");
  DiagnosticsSources s = collect();
  EXPECT_EQ(s.database_sources["settings"]["source_status"], "error");
  EXPECT_TRUE(s.settings.empty());
  EXPECT_EQ(s.database_sources["endpoints"]["source_status"], "ok");
}

TEST_F(DbSources, AFailingCallSourceCarriesItsErrorIntoTheCalls) {
  sql("DROP TABLE session_trace_events");
  DiagnosticsSources s = collect();
  EXPECT_EQ(s.database_sources["calls"]["source_status"], "error");
  EXPECT_EQ(s.calls["coverage"], s.database_sources["calls"]);
  EXPECT_EQ(s.calls["note"], "会话调用轨迹读取失败；其他诊断内容继续导出。");
}

TEST_F(DbSources, QueriesMustTakeExactlyOneParameterAndBlobsAreOmitted) {
  auto bad = await(db->run([](db::Connection& c) { return query_diagnostic_rows(c, "SELECT 1"); }));
  EXPECT_FALSE(bad.ok());
  auto blob = await(db->run([](db::Connection& c) { return query_diagnostic_rows(c, "SELECT X'01' AS b, ?1 AS n"); }));
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ((*blob)[0], (json{{"b", "[BINARY_OMITTED]"}, {"n", 1001}}));
}

TEST(DbSourcesUnavailable, EverySourceReadsErrorWithTheReason) {
  DiagnosticsSources s = unavailable_diagnostics_sources(kDatabaseSnapshotTimeout);
  EXPECT_EQ(s.facts, (json{{"coverage", source_error_coverage(kDatabaseSnapshotTimeout)},
                           {"note", "数据库不可用；当前运行事实无法读取。"}}));
  for (const char* k : {"settings", "endpoints", "calls"})
    EXPECT_EQ(s.database_sources[k]["error"], kDatabaseSnapshotTimeout);
  EXPECT_FALSE(s.calls["coverage"].contains("error"));
}

}  // namespace db_sources_test
}  // namespace corvane::services
