// Error evidence of tool input and output: the records, their paths and kinds, the limits that
// bound every scan before it runs, and the redaction of everything kept.
#include "services/diagnostics/result_diagnostic.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_write.h"

namespace corvane::services {
namespace result_diagnostic_test {

using nlohmann::json;

json records_of(const json& value) { return build_result_diagnostic(&value).first; }

json scan_text(std::string_view text, ResultScanState& state, std::string_view path = "content/0") {
  scan_result_fields(state, text, path, 0);
  return finish_result_scan(state).first;
}

TEST(ResultDiagnostic, NoInputGivesAnEmptyCoverage) {
  auto [records, coverage] = build_result_diagnostic(nullptr);
  EXPECT_TRUE(records.is_null());
  EXPECT_EQ(coverage,
            json::parse(R"({"evidence_limit_bytes":1800,"omitted_records_or_fields":0,
              "policy":"machine_fields_and_bounded_redacted_reason; paths refer to protocol output, not server stages",
              "record_count":0,"record_limit":12,"scan_limit_bytes":32768,"scan_truncated":false,
              "scanned_text_bytes":0,"text_ranges":[]})"));
}

// Structured fields: which keys count, under which spelling they stay, which values are kept.
TEST(ResultDiagnostic, StructuredFields) {
  struct Case {
    const char* name;
    json input;
    json records;  // null: none
    bool truncated;
    int omitted;
  };
  const std::string long_value(129, 'x');
  const Case cases[] = {
      {"code and message", {{"errorCode", "RUN_FAILED"}, {"message", "went wrong"}},
       json::parse(R"([{"errorCode":"RUN_FAILED","evidenceKind":"structured_fields","path":"raw"}])"),
       false, 0},
      {"key spellings", {{"Error-Code", "E1"}, {"error_code", "E2"}},
       json::parse(R"([{"Error-Code":"E1","error_code":"E2","evidenceKind":"structured_fields","path":"raw"}])"),
       false, 0},
      {"value with a blank", {{"errorCode", "RUN FAILED"}}, nullptr, false, 0},
      {"value of 129 bytes", {{"errorCode", long_value}}, nullptr, true, 1},
      {"scalars", {{"httpStatus", 503}, {"success", false}, {"requestId", nullptr}},
       json::parse(R"([{"evidenceKind":"structured_fields","httpStatus":503,"path":"raw","requestId":null,"success":false}])"),
       false, 0},
      {"empty container", {{"errors", json::array()}},
       json::parse(R"([{"observedCount":0,"path":"raw/errors"}])"), false, 0},
      {"nested cause", {{"cause", {{"code", "ECONNRESET"}, {"cause", {{"status", "failed"}}}}}},
       json::parse(R"([{"code":"ECONNRESET","evidenceKind":"structured_fields","path":"raw/cause"},
                       {"evidenceKind":"structured_fields","path":"raw/cause/cause","status":"failed"}])"),
       false, 0},
      {"other keys are not descended", {{"payload", {{"code", "X1"}}}}, nullptr, false, 0},
  };
  for (const auto& c : cases) {
    auto [records, coverage] = build_result_diagnostic(&c.input);
    EXPECT_EQ(records, c.records) << c.name;
    EXPECT_EQ(coverage["scan_truncated"], c.truncated) << c.name;
    EXPECT_EQ(coverage["omitted_records_or_fields"], c.omitted) << c.name;
  }
}

TEST(ResultDiagnostic, ReasonsAreRedactedAndCut) {
  const std::string reason_600 = "Bearer abcdefgh0123 rejected " + std::string(571, 'r');
  ASSERT_EQ(reason_600.size(), 600u);
  const json raw = {{"reason", reason_600}};
  auto [records, coverage] = build_result_diagnostic(&raw);
  ASSERT_EQ(records.size(), 1u);
  const std::string kept = records[0]["reason"].get<std::string>();
  EXPECT_LE(kept.size(), 128u);
  EXPECT_TRUE(kept.starts_with("Bearer [REDACTED] rejected ")) << kept;
  EXPECT_EQ(records[0]["reasonOriginalBytes"], 600);
  EXPECT_EQ(records[0]["reasonTruncated"], true);
  EXPECT_EQ(coverage["scan_truncated"], true);

  json short_reason = records_of({{"reason", "quota exceeded"}});
  EXPECT_EQ(short_reason, json::parse(R"([{"evidenceKind":"structured_fields","path":"raw","reason":"quota exceeded"}])"));
}

// Texts: embedded JSON, partial fragments, machine code words and table cells.
TEST(ResultDiagnostic, TextEvidence) {
  struct Case {
    const char* name;
    std::string text;
    json records;
    bool truncated;
  };
  const Case cases[] = {
      {"embedded object", R"(call failed: {"status":"failed","code":42} then more words)",
       json::parse(R"([{"code":42,"evidenceKind":"embedded_json","path":"content/0@13","status":"failed"}])"),
       false},
      {"partial fragment", R"(the tool said "errorCode": "E42" and stopped)",
       json::parse(R"([{"association":"unknown_fragment_scope","errorCode":"E42","evidenceKind":"partial_fragment",
                        "partial":true,"path":"content/0@0/redacted_fragment/14"}])"),
       true},
      {"unicode space around the colon", "x [ \"status\"\u00a0:\u3000\"failed\" y",
       json::parse(R"([{"association":"unknown_fragment_scope","evidenceKind":"partial_fragment",
                        "partial":true,"path":"content/0@2/redacted_fragment/2","status":"failed"}])"),
       true},
      {"table cell", "| step | state |\n|---|---|\n| step 2 | failed |\r\n| step 3 | Failed |",
       json::parse(R"([{"evidenceKind":"table_cell","path":"content/0","status":"failed"}])"), false},
      {"code words", "run_failed MCP_ then AGENT_TIMEOUT, missing_step_evidence",
       json::parse(R"([{"errorCode":"MCP_","evidenceKind":"text_token","path":"content/0"},
                       {"errorCode":"AGENT_TIMEOUT","evidenceKind":"text_token","path":"content/0"},
                       {"errorCode":"missing_step_evidence","evidenceKind":"text_token","path":"content/0"}])"),
       false},
  };
  for (const auto& c : cases) {
    ResultScanState state;
    EXPECT_EQ(scan_text(c.text, state), c.records) << c.name;
    EXPECT_EQ(state.truncated, c.truncated) << c.name;
  }
}

TEST(ResultDiagnostic, LongTextsAreScannedAsAHeadAndATail) {
  std::string text(40000, 'a');
  for (std::size_t i = 100; i < text.size(); i += 100) text[i] = ' ';
  text.replace(23616, 9, "TASK_LOST");  // the tail's first partial word: skipped
  text.replace(39001, 8, "RUN_DEAD");
  text[39009] = ' ';
  ResultScanState state;
  const json records = scan_text(text, state);
  EXPECT_EQ(records, json::parse(R"([{"errorCode":"RUN_DEAD","evidenceKind":"text_token","path":"content/0/tail@23616"}])"));
  const json coverage = result_scan_coverage(state);
  EXPECT_EQ(coverage["scanned_text_bytes"], 32768);
  EXPECT_EQ(coverage["scan_truncated"], true);
  EXPECT_EQ(coverage["text_ranges"],
            json::parse(R"([{"original_bytes":40000,"path":"content/0","retained_ranges":[[0,16384],[23616,40000]]}])"));
  // The budget is spent: a second text adds nothing.
  state.truncated = false;
  scan_result_fields(state, "RUN_AGAIN", "content/1", 0);
  EXPECT_EQ(state.records.size(), 1u);
  EXPECT_TRUE(state.truncated);

  // A 1 MiB text costs one bounded scan and one text range.
  ResultScanState big;
  scan_result_fields(big, std::string(1 << 20, 'z'), "content/0", 0);
  const json c = result_scan_coverage(big);
  EXPECT_EQ(c["scanned_text_bytes"], 32768);
  EXPECT_EQ(c["text_ranges"].size(), 1u);
}

TEST(ResultDiagnostic, LimitsOfTheWalk) {
  json forty = json::array();
  for (int i = 0; i < 40; ++i) forty.push_back({{"code", "C" + std::to_string(i)}});
  const json items = {{"items", forty}};
  auto [records, coverage] = build_result_diagnostic(&items);
  EXPECT_EQ(coverage["scan_truncated"], true);
  // 12 records kept; the other visited elements counted.
  EXPECT_EQ(records.size(), 12u);
  EXPECT_EQ(records[11]["path"], "raw/items/11");
  EXPECT_EQ(coverage["omitted_records_or_fields"], 32 - 12);

  // Depth: values at depth 8 are not visited.
  json deep = {{"code", "D8"}};
  for (int i = 0; i < 8; ++i) deep = {{"cause", deep}};
  auto [deep_records, deep_coverage] = build_result_diagnostic(&deep);
  EXPECT_TRUE(deep_records.is_null());
  EXPECT_EQ(deep_coverage["scan_truncated"], true);

  // A 100 000-deep text is no JSON: no crash, nothing read from it.
  ResultScanState state;
  const std::string nested = std::string(100000, '[') + "\"errorCode\": \"E1\"" + std::string(100000, ']');
  scan_result_fields(state, nested, "content/0", 0);
  EXPECT_TRUE(state.truncated);
  EXPECT_EQ(state.scan_budget, 0u);
}

TEST(ResultDiagnostic, RecordLimits) {
  ResultScanState state;
  for (int i = 0; i < 12; ++i) push_diagnostic_record(state, {{"path", "p"}, {"n", i}});
  push_diagnostic_record(state, {{"path", "p"}, {"n", 3}});  // equal to a held one: not counted
  EXPECT_EQ(state.omitted, 0u);
  EXPECT_FALSE(state.truncated);
  push_diagnostic_record(state, {{"path", "p"}, {"n", 12}});
  EXPECT_EQ(state.records.size(), 12u);
  EXPECT_EQ(state.omitted, 1u);
  EXPECT_TRUE(state.truncated);

  ResultScanState bytes;
  push_diagnostic_record(bytes, {{"path", std::string(1700, 'a')}});
  push_diagnostic_record(bytes, {{"path", std::string(100, 'b')}});  // past 1800 bytes
  EXPECT_EQ(bytes.records.size(), 1u);
  EXPECT_EQ(bytes.omitted, 1u);
  EXPECT_EQ(bytes.evidence_bytes, 2 + dump_compact(bytes.records[0]).size() + 1);
}

// Credentials planted in raw output and text reach no record.
TEST(ResultDiagnostic, PlantedSecretsReachNoRecord) {
  const std::string secrets[] = {
      "abcDEF123ghiJKL456",  // after "Bearer"
      "dXNlcjpodW50ZXIy",    // "user:hunter2" after "Basic"
      "sk-ant-api03-" + std::string(40, 'Q') + "-AbC9",
      "sk-proj-AbCdEf0123456789_xyzXYZ-qq",
      "ghp_0123456789abcdefABCDEF0123456789abcd",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
  };
  const std::string text = "failed: Bearer " + secrets[0] + " | Basic " + secrets[1] + " | " +
                           secrets[2] + " | " + secrets[3] + " | " + secrets[4] + " | " + secrets[5];
  json raw = {{"reason", text},
              {"requestId", secrets[4]},
              {"code", secrets[3]},
              {"error", {{"message", text}, {"stderr", text}}},
              {"details", text + " {\"reason\": \"" + text + "\", \"status\": \"failed\"}"}};
  ResultScanState state;
  extract_structured_fields(state, raw, "raw", 0);
  scan_result_fields(state, text + "\n\"errorCode\": \"" + secrets[2] + "\" RUN_X", "content/0", 0);
  const std::string all = dump_compact(finish_result_scan(state).first);
  EXPECT_NE(all, "null");
  for (const auto& s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s << " in " << all;
}

}  // namespace result_diagnostic_test
}  // namespace corvane::services
