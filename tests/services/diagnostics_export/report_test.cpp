// The findings, coverage and summary of an export from small JSON fixtures: each rule, the
// stage table, the bounds and ordering, and summary.md byte for byte.
#include <gtest/gtest.h>

#include "core/json_write.h"
#include "services/diagnostics_export/report_findings.h"

namespace corvane::services {
namespace report_test {

using nlohmann::json;

// The shape of calls.json as the report reads it. Coverage defaults to an empty object, so a test
// that gives records alone raises no flush finding from it.
json calls_of(json records, json coverage = json::object()) {
  return json{{"records", std::move(records)}, {"coverage", std::move(coverage)}};
}
// The shape of timeline.json. The update is shallow: a top-level member in extra replaces the
// default whole, so a test that passes "coverage" or "log_sources" gets just what it wrote, while
// "records" stays unless extra names it too.
json timeline_of(json records, json extra = json::object()) {
  json t = {{"records", std::move(records)}, {"coverage", json::object()}, {"log_sources", json::array()}};
  t.update(extra);
  return t;
}

// The kinds in report order, repeats included, so comparing the result with a list checks the
// count and the ordering of the findings as well as which rules fired.
std::vector<std::string> kinds(const DiagnosticsReport& r) {
  std::vector<std::string> out;
  for (const json& f : r.findings["findings"]) out.push_back(f["kind"].get<std::string>());
  return out;
}

// Builds a report with the version fixed at 3.3.4 and the fourth document always an empty object.
// The version appears again in the expected summary text, so the two must change together.
DiagnosticsReport run(json calls, json facts, json timeline, std::vector<ManifestFile> entries = {}) {
  return build_diagnostics_findings("3.3.4", calls, facts, json::object(), timeline, entries);
}

// A default json() is null, not an empty object, so this also holds the builder to accepting null
// documents: it must still give the full findings envelope, with an empty array and not a missing
// member.
TEST(Findings, EmptyInputsGiveNoFindingsAndTheFixedSummary) {
  DiagnosticsReport r = run(json(), json(), json());
  EXPECT_EQ(r.findings["findings"], json::array());
  EXPECT_EQ(r.findings["coverage"], (json{{"finding_limit", 200}, {"omitted_findings", 0}}));
  EXPECT_EQ(r.findings["root_cause"], "unknown");
  EXPECT_EQ(r.findings["schema_version"], 1);
  // The collection time differs from run to run, so it is read back from the report and spliced
  // into the expected text. The compact dump keeps its JSON quotes, which is how the summary
  // prints it. The rest of the text is compared byte for byte, down to the three line feeds in a
  // row before the closing paragraphs.
  const std::string collected = dump_compact(r.coverage["collected_at"]);
  EXPECT_EQ(r.summary,
            "# Corvane 故障诊断摘要\n\n"
            "版本：3.3.4。采集：" + collected + "。\n\n"
            "根因：未知。以下异常来自包内记录，不以最后错误代替根因。\n\n"
            "SDK：详细文件策略和 stderr 状态见 coverage.json#/sdk_diagnostics；disabled_by_policy 表示主动禁用含敏感参数的详细文件，缺少记录为 unknown。no_output_observed 只表示保留窗口未观测输出。\n\n"
            "\n全部异常与引用见 findings.json；来源、时间范围、截断/丢失、版本及各阶段缺口见 coverage.json。\n\n"
            "异步任务：客户端仅观察工具返回，完整执行与证据缺失原因需服务端调度、步骤、事务及查询时间核查。调用/任务/运行身份见 calls.json。\n");
}

// Each row is one calls record reported alone, with null facts and timeline, so a finding can come
// from nothing but that record. An empty expected list means that no rule at all may fire.
TEST(Findings, CallRecordRules) {
  struct Case {
    const char* name;
    json record;
    std::vector<std::string> expected;
  };
  // Wraps one value as the only element of summary.resultDiagnostic on a tool/result record. The
  // record carries no status, so what is found comes from the element.
  auto elem = [](json e) { return json{{"event", "tool/result"}, {"summary", {{"resultDiagnostic", json::array({e})}}}}; };
  // Many rows sit beside a near miss that fixes the edge of a rule. Matching is by case: "failed"
  // is abnormal and "Failed" is not, RESOURCE_CONFLICT counts inside a longer reason and
  // "conflict" does not. An errorCode counts when it is a string other than "OK", the empty string
  // included, while the number 500 is ignored. A false success marked as text_token is demoted
  // from business_result to diagnostic_clue.
  const std::vector<Case> cases = {
      {"failed turn end", {{"event", "turn/end"}, {"status", "failed"}}, {"client_or_protocol_terminal"}},
      {"Failed is not abnormal", {{"event", "turn/end"}, {"status", "Failed"}}, {}},
      {"errorCode OK", elem({{"errorCode", "OK"}}), {}},
      {"errorCode empty", elem({{"errorCode", ""}}), {"business_result"}},
      {"errorCode other", elem({{"errorCode", "E42"}}), {"business_result"}},
      {"errorCode number", elem({{"errorCode", 500}}), {}},
      {"reason CONFLICT", elem({{"reason", "409 RESOURCE_CONFLICT here"}}), {"business_result"}},
      {"reason conflict", elem({{"reason", "conflict"}}), {}},
      {"success false token", elem({{"success", false}, {"evidenceKind", "text_token"}}), {"diagnostic_clue"}},
      {"element string", elem("failed"), {}},
      {"truncated", {{"event", "tool/result"}, {"source_truncated", true}}, {"bounded_capture"}},
      {"scan truncated", {{"summary", {{"resultDiagnosticCoverage", {{"scan_truncated", true}}}}}}, {"bounded_capture"}},
      {"repair", {{"status", "interrupted"}}, {"recovery_observation"}},
      {"repair source", {{"summary", {{"source", "corvane_runtime_repair"}}}}, {"recovery_observation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kinds(run(calls_of(json::array({c.record})), json(), json())), c.expected);
  }
  // The statement prints event and status as JSON values, hence the quotes around "turn/end" and
  // the bare null for the second record, which has no event.
  DiagnosticsReport r = run(calls_of(json::array({json{{"event", "turn/end"}, {"status", "failed"}}, json{{"status", "error"}}})), json(), json());
  EXPECT_EQ(r.findings["findings"][0]["statement"], "\"turn/end\" 观测状态 \"failed\"；不能据此确定底层根因。");
  EXPECT_EQ(r.findings["findings"][1]["statement"], "null 观测状态 \"error\"；不能据此确定底层根因。");
  EXPECT_EQ(r.findings["findings"][0]["evidence"][0]["pointer"], "/records/0");
  EXPECT_TRUE(r.findings["findings"][0]["root_cause"].is_null());
}

// The record's own status is "completed" and adds nothing, so both findings come from its
// elements. Each pointer goes down to the element's index, while tool_name, protocol_status and
// seq are taken from the enclosing record.
TEST(Findings, TwoAbnormalElementsPointAtTheirIndexes) {
  json record = {{"event", "tool/result"}, {"status", "completed"}, {"tool_name", "Read"}, {"seq", 9},
                 {"summary", {{"resultDiagnostic", json::array({json{{"isError", true}}, json{{"state", "failed"}}})}}}};
  DiagnosticsReport r = run(calls_of(json::array({record})), json(), json());
  ASSERT_EQ(r.findings["findings"].size(), 2u);
  EXPECT_EQ(r.findings["findings"][0]["evidence"][0]["pointer"], "/records/0/summary/resultDiagnostic/0");
  EXPECT_EQ(r.findings["findings"][1]["evidence"][0]["pointer"], "/records/0/summary/resultDiagnostic/1");
  EXPECT_EQ(r.findings["findings"][0]["tool_name"], "Read");
  EXPECT_EQ(r.findings["findings"][0]["protocol_status"], "completed");
  EXPECT_EQ(r.findings["findings"][0]["evidence"][0]["seq"], 9);
}

// One input for many rules at once, with values that must stay silent mixed in. The exact list of
// 13 kinds proves both that the others fired and that these did not.
TEST(Findings, TimelineFactsEntriesFlushesAndSources) {
  // httpStatus 400 gives the diagnostic_clue and 399 gives nothing, so the limit lies between
  // them. Of the three log sources, "ok" is silent, and both "not_found" and an object with no
  // status count as gaps.
  json timeline = timeline_of(
      json::array({json{{"kind", "sdk_stderr"}, {"fields", {{"httpStatus", 400}}}},
                   json{{"kind", "sdk_stderr"}, {"fields", {{"httpStatus", 399}}}},
                   json{{"kind", "api_retry"}},
                   json{{"kind", "frontend_error"}, {"run_id", "r"}, {"context", {{"batch", 1}}}}}),
      json{{"coverage", {{"queue_flush_failure_reported", true}}},
           {"log_sources", json::array({json{{"status", "ok"}}, json{{"status", "not_found"}}, json::object()})},
           {"current_process_dropped_records", 2}});
  // Only the integer 0 in an inputs record counts as not dispatched: the 0.0 beside it and the 0
  // in a runs record give no such finding, which is why dispatch_not_durably_confirmed appears
  // once, pointing at /inputs/records/0.
  json facts = {{"inputs", {{"records", json::array({json{{"dispatched", 0}}, json{{"dispatched", 0.0}},
                                                     json{{"status", "delivery_unknown"}, {"dispatched", 1}}})}}},
                {"runs", {{"records", json::array({json{{"dispatched", 0}, {"identity_consistent", false}},
                                                   json{{"checkpoint", {{"recoveryPending", true}}}}})}}}};
  // The manifest status is compared by case too: "ok" is complete, and "OK" on runtime.json
  // becomes a source_coverage_gap.
  DiagnosticsReport r = run(calls_of(json::array(), {{"recorder_flushed", false}}), facts, timeline,
                            {{"acp-stderr.log", 5, "ok"}, {"runtime.json", 7, "OK"}});
  // The order is not that of the input: the clue from timeline record 0 comes next to last, after
  // findings drawn from later records and other documents. The indexes used below depend on this
  // list, so a change in the order moves them all.
  EXPECT_EQ(kinds(r), (std::vector<std::string>{
                          "provider_retry", "runtime_anomaly", "persistent_state_inconsistent",
                          "source_coverage_gap", "flush_incomplete", "flush_incomplete", "log_source_gap",
                          "log_source_gap", "records_dropped", "observation_unknown", "observation_unknown",
                          "diagnostic_clue", "dispatch_not_durably_confirmed"}));
  const json& f = r.findings["findings"];
  EXPECT_EQ(f[1]["evidence"][0], (json{{"context", {{"batch", 1}}}, {"file", "timeline.json"},
                                       {"pointer", "/records/3"}, {"process_run_id", "r"}}));
  EXPECT_EQ(f[3]["statement"], "runtime.json 的源状态为 OK，覆盖不完整。");
  EXPECT_EQ(f[3]["evidence"][0], (json{{"entry_name", "runtime.json"}, {"file", "manifest.json"}}));
  EXPECT_EQ(f[4]["evidence"][0]["file"], "calls.json");
  // The two flush_incomplete findings differ in their evidence file: the first comes from
  // recorder_flushed being false in the calls coverage, the second from
  // queue_flush_failure_reported being true in the timeline's.
  EXPECT_EQ(f[5]["evidence"][0]["file"], "timeline.json");
  EXPECT_EQ(f[7]["evidence"][0]["pointer"], "/log_sources/2");
  EXPECT_EQ(f[11]["observed"], (json{{"httpStatus", 400}}));
  EXPECT_EQ(f[12]["basis"], "inference");
  EXPECT_EQ(f[12]["evidence"][0]["pointer"], "/inputs/records/0");
}

TEST(Findings, BoundsKeepEachGroupsLatestAndCutByPriority) {
  // Gives n records with seq 0 to n-1, each with one abnormal element and so one business_result
  // finding. The seq tells later which records survived the cut.
  auto business = [](int n) {
    json records = json::array();
    for (int i = 0; i < n; ++i)
      records.push_back(json{{"seq", i}, {"summary", {{"resultDiagnostic", json::array({json{{"isError", true}}})}}}});
    return records;
  };
  // Within one kind the oldest go first: of 250 findings, seq 0 to 49 are dropped, and the list of
  // 200 starts at seq 50.
  DiagnosticsReport r = run(calls_of(business(250)), json(), json());
  EXPECT_EQ(r.findings["findings"].size(), 200u);
  EXPECT_EQ(r.findings["findings"][0]["evidence"][0]["seq"], 50);
  EXPECT_EQ(r.findings["coverage"]["omitted_findings"], 50);

  // Across kinds the cut falls on the end of the ordered list. All 150 business_result findings
  // stay, which leaves 50 places for the 100 terminal ones. Those are filled from the start of
  // that group, seq 1000 to 1049, so here its latest records are the ones lost.
  json records = business(150);
  for (int i = 0; i < 100; ++i) records.push_back(json{{"seq", 1000 + i}, {"status", "failed"}});
  r = run(calls_of(records), json(), json());
  EXPECT_EQ(r.findings["findings"].size(), 200u);
  EXPECT_EQ(r.findings["findings"][150]["kind"], "client_or_protocol_terminal");
  EXPECT_EQ(r.findings["findings"][199]["evidence"][0]["seq"], 1049);
  EXPECT_EQ(r.findings["coverage"]["omitted_findings"], 50);

  // Exactly 200 findings fit, so the limit is inclusive and nothing is counted as omitted.
  r = run(calls_of(business(200)), json(), json());
  EXPECT_EQ(r.findings["coverage"]["omitted_findings"], 0);
}

TEST(Findings, TheSummaryListsThirtyFindingsAndEightQueries) {
  json records = json::array();
  for (int i = 0; i < 40; ++i) records.push_back(json{{"event", "e"}, {"status", "failed"}});
  // Record 0 keeps its failed status and gains an abnormal element, so the 40 records give 41
  // findings, more than the 30 the summary lists. Its business_result must be among those 30 for
  // the line checked below.
  records[0]["summary"] = {{"resultDiagnostic", json::array({json{{"errorCode", "E1"}}})}};
  // Written by hand and passed straight to the composer in place of the report's own coverage, so
  // that the time is fixed and there are nine queries, one more than the summary shows.
  json coverage = {{"collected_at", "2026-01-01T00:00:00+00:00"}, {"sdk_diagnostics", {{"queries", json::array()}}}};
  for (int i = 0; i < 9; ++i)
    coverage["sdk_diagnostics"]["queries"].push_back(
        json{{"query_id", "q" + std::to_string(i)}, {"detailed_file", "disabled_by_policy"}, {"stderr", "ok"},
             {"capture_limited", false}, {"evidence", json::array({json{{"pointer", "/records/" + std::to_string(i)}}})}});
  DiagnosticsReport r = run(calls_of(records), json(), json());
  const std::string s = compose_diagnostics_summary("3.3.4", coverage, r.findings);
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("- SDK query "), 8u);
  EXPECT_EQ(count("- ["), 30u);
  // The query's evidence holds a pointer and no file, yet the line reads timeline.json: the
  // composer supplies that name itself.
  EXPECT_NE(s.find("- SDK query \"q0\"：详细文件=\"disabled_by_policy\"，stderr=\"ok\"，限额=false；证据 timeline.json/records/0。\n"), std::string::npos);
  EXPECT_NE(s.find("- [fact] business_result 工具结构化返回包含异常/降级字段；协议状态独立，服务端实际原因需用关联 ID 核查。 \u2014 calls.json/records/0/summary/resultDiagnostic/0\n  观测：`{\"errorCode\":\"E1\"}`\n"), std::string::npos);
  EXPECT_NE(s.find("版本：3.3.4。采集：\"2026-01-01T00:00:00+00:00\"。\n"), std::string::npos);
}

TEST(Coverage, StagesMatchLowerCasedKeywordsWithinTheirLimit) {
  // This one record serves two stages: its event puts it in tool_dispatch, and its status,
  // timed_out, is one of the two pieces of evidence for cancel_timeout. The other is the
  // timeline's "Cancelled", matched after lower-casing.
  json calls = calls_of(json::array({json{{"event", "tool/call"}, {"status", "timed_out"}, {"seq", 1}}}));
  json records = json::array({json{{"kind", "api_retry"}}, json{{"status", "Cancelled"}},
                              json{{"phase", "ready_wait"}}, json{{"kind", "frontend_projection"}, {"timestamp_ms", 5}}});
  // With the frontend_projection record this makes 31 matches for projection_delivery, of which 24
  // are kept.
  for (int i = 0; i < 30; ++i) records.push_back(json{{"kind", "projection_x"}});
  DiagnosticsReport r = run(calls, json(), timeline_of(records));
  // Keyed by name for the lookups below. Asking the map for an unknown stage would insert a null,
  // so the count of 14 is taken from the report's array. Stages without evidence are listed there
  // too, with status "unknown".
  std::map<std::string, json> stages;
  for (const json& s : r.coverage["stages"]) stages[s["stage"].get<std::string>()] = s;
  EXPECT_EQ(r.coverage["stages"].size(), 14u);
  EXPECT_EQ(stages["tool_dispatch"]["evidence"].size(), 1u);
  EXPECT_EQ(stages["tool_dispatch"]["evidence"][0]["file"], "calls.json");
  EXPECT_EQ(stages["cancel_timeout"]["evidence"].size(), 2u);
  EXPECT_EQ(stages["provider_request_retry"]["status"], "observed");
  EXPECT_EQ(stages["client_preparation"]["evidence"][0]["pointer"], "/records/2");
  EXPECT_EQ(stages["projection_delivery"]["evidence"].size(), 24u);
  EXPECT_EQ(stages["context_compaction"]["status"], "unknown");
  // Only the frontend_projection record makes a receipt; the 30 projection_x records match the
  // stage but give none. Members the record lacks are written as null and not left out, and
  // timestamp_ms comes back as observed_at_ms.
  ASSERT_EQ(r.coverage["client_observations"]["store_receipts"].size(), 1u);
  EXPECT_EQ(r.coverage["client_observations"]["store_receipts"][0],
            (json{{"applied_event_seq", nullptr}, {"event_count", nullptr},
                  {"evidence", {{"file", "timeline.json"}, {"pointer", "/records/3"}}}, {"last_seq", nullptr},
                  {"observed_at_ms", 5}, {"process_run_id", nullptr}, {"session_id", nullptr}}));
}

// A stage keyword is looked for in the record's written, lower-cased text: one an escape, a
// non-ASCII lower case or a nested value brings in counts, and one only a number or a word
// like null spells out does not.
TEST(Coverage, StageKeywordsAreReadInTheWrittenLowerCasedText) {
  struct Case {
    const char* name;
    json record;
    const char* stage;  // the one stage observed, or nullptr for none
  };
  // The escape rows borrow a letter from the written escape: a carriage return followed by "esume"
  // is written as \resume, and U+001C followed by "ancel" ends its escape in the c that completes
  // "cancel". That literal is split in two because a \x escape takes in every hex digit after it
  // and would swallow the a.
  const std::vector<Case> cases = {
      {"upper-case ASCII", json{{"event", "TOOL/CALL"}}, "tool_dispatch"},
      {"a control character written as \\u001c", json{{"status", "\x1c" "ancel"}}, "cancel_timeout"},
      {"a carriage return written as \\r", json{{"phase", "\resume"}}, "restart_recovery"},
      {"a tab written as \\t", json{{"status", "\timeout"}}, "cancel_timeout"},
      {"the Kelvin sign lower-cased to k", json{{"kind", "CHEC\u212APOINT"}}, "terminal_persistence"},
      {"beside non-ASCII text", json{{"kind", "\u8fdb\u5ea6 compaction"}}, "context_compaction"},
      {"inside a nested value", json{{"summary", {{"source", {{"via", "resume"}}}}}}, "restart_recovery"},
      {"a nested member name", json{{"fields", {{"source", {{"mcp", 1}}}}}}, "mcp_readiness"},
      {"numbers, booleans and null", json{{"event", 5}, {"kind", true}, {"status", nullptr}, {"phase", 1.5}}, nullptr},
      {"a member the text leaves out", json{{"reason", "permission"}}, nullptr},
  };
  for (const Case& c : cases) {
    DiagnosticsReport r = run(calls_of(json::array({c.record})), json(), timeline_of(json::array()));
    // Collects every observed stage, so a row also fails when its text sets off a second stage
    // besides the expected one.
    std::vector<std::string> observed;
    for (const json& s : r.coverage["stages"])
      if (s["status"] == "observed") observed.push_back(s["stage"].get<std::string>());
    EXPECT_EQ(observed, c.stage ? std::vector<std::string>{c.stage} : std::vector<std::string>{}) << c.name;
  }
}

TEST(Coverage, ToolReturnObservationsKeepTheLastTwoHundred) {
  json records = json::array();
  // Two of the three elements count in each record, the path under raw/steps and the runId; the
  // plain string "steps" does not, nor does raw/x in the record added after the loop. That makes
  // 205 * 2 = 410 observations, 200 kept and 210 omitted.
  for (int i = 0; i < 205; ++i)
    records.push_back(json{{"seq", i}, {"summary", {{"resultDiagnostic", json::array({json{{"path", "raw/steps/0"}}, json{{"runId", 1}}, "steps"})}}}});
  records.push_back(json{{"summary", {{"resultDiagnostic", json::array({json{{"path", "raw/x"}}})}}}});
  DiagnosticsReport r = run(calls_of(records), json(), json());
  const json& se = r.coverage["server_execution"];
  EXPECT_EQ(se["observations"].size(), 200u);
  EXPECT_EQ(se["omitted_observations"], 210);
  // The last one kept is element 1 of record 204, the final match, so it is the oldest that are
  // dropped. Even with 200 observations the status stays "unknown".
  EXPECT_EQ(se["observations"].back()["evidence"]["pointer"], "/records/204/summary/resultDiagnostic/1");
  EXPECT_EQ(se["status"], "unknown");
}

// The declared versions are those of the manifest built into the program, so this test must be
// updated along with it. Text that does not parse gives null versions and no failure.
TEST(Coverage, ComponentsComeFromTheEmbeddedManifest) {
  json c = component_versions("3.3.4", acp_adapter_manifest_text());
  EXPECT_EQ(c["claude_agent_acp"]["declared_version"], "0.101.0");
  EXPECT_EQ(c["claude_agent_sdk"]["declared_version"], "0.3.347");
  EXPECT_EQ(c["claude_agent_sdk"]["running_version"], "unknown");
  EXPECT_EQ(c["corvane"], (json{{"source", "compiled_package"}, {"version", "3.3.4"}}));
  EXPECT_TRUE(component_versions("1", "not json")["claude_agent_acp"]["declared_version"].is_null());
  // A manifest entry is given as name, byte count and status, and shows up in coverage.sources as
  // file, exported_bytes and status.
  DiagnosticsReport r = run(json(), json(), json(), {{"a", 3, "truncated"}});
  EXPECT_EQ(r.coverage["sources"], json::array({json{{"exported_bytes", 3}, {"file", "a"}, {"status", "truncated"}}}));
  EXPECT_EQ(r.coverage["gaps"].size(), 5u);
}

}  // namespace report_test
}  // namespace corvane::services
