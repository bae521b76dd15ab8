// The SDK's marked standard-error lines: which lines are taken, what their records hold, the
// records in a real log file, and the per-query summary of an export's timeline.
#include "services/diagnostics/sdk_diagnostics.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/diagnostics/diagnostic_records.h"
#include "support/test_util.h"

namespace corvane::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kQuery = "67e55044-10b1-426f-9247-bb680e5fe0c8";

json envelope(json fields, json kind = "sdk_stderr", json schema = 1) {
  return {{"kind", std::move(kind)}, {"schema", std::move(schema)}, {"fields", std::move(fields)}};
}
json base_fields() { return {{"queryId", kQuery}, {"status", "line_observed"}, {"sequence", 3}}; }
json with(json fields, const std::string& key, json value) {
  fields[key] = std::move(value);
  return fields;
}
std::string marked(const std::string& payload) { return std::string(kSdkDiagnosticMarker) + payload; }
json invalid(std::size_t bytes) {
  return {{"event", "connection_diagnostic"},
          {"kind", "sdk_diagnostic_invalid"},
          {"fields", {{"reason", "invalid_envelope"}, {"sourceBytes", bytes}}}};
}
// A payload of exactly `size` bytes: the envelope and blanks after it.
std::string padded(const json& env, std::size_t size) {
  std::string p = env.dump();
  p.append(size - p.size(), ' ');
  return p;
}

TEST(SdkDiagnosticLine, LinesWithoutTheExactMarkerAreNotTaken) {
  for (const std::string line : {"", "CORVANE_SDK_DIAGNOSTIC", "corvane_sdk_diagnostic {}", " CORVANE_SDK_DIAGNOSTIC {}",
                                 "CORVANE_SDK_DIAGNOSTIC\t{}", "an ordinary line"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(sdk_diagnostic_record(line).has_value());
  }
}

TEST(SdkDiagnosticLine, RefusedEnvelopesGiveOneInvalidRecordWithThePayloadLength) {
  const std::vector<std::string> payloads = {
      "",
      "not json",
      "{}",
      "[1]",
      envelope(base_fields()).dump() + " x",
      envelope(base_fields(), "other").dump(),
      envelope(base_fields(), 5).dump(),
      R"({"kind":"sdk_stderr","schema":1.0,"fields":{"queryId":")" + kQuery + R"(","status":"line_observed","sequence":1}})",
      envelope(base_fields(), "sdk_stderr", 2).dump(),
      envelope(base_fields(), "sdk_stderr", "1").dump(),
      envelope(with(base_fields(), "queryId", "not-a-uuid")).dump(),
      envelope(with(base_fields(), "queryId", 7)).dump(),
      envelope(json{{"queryId", kQuery}, {"sequence", 1}}).dump(),               // no status
      envelope(json{{"queryId", kQuery}, {"status", "line_observed"}}).dump(),  // no sequence
      envelope(with(base_fields(), "status", "bogus")).dump(),
      envelope(with(base_fields(), "sequence", 129)).dump(),
      envelope(with(base_fields(), "sequence", -1)).dump(),
      R"({"kind":"sdk_stderr","schema":1,"fields":{"queryId":")" + kQuery + R"(","status":"line_observed","sequence":1.5}})",
      R"({"kind":"sdk_stderr","kind":"sdk_stderr","schema":1,"fields":{}})",  // a repeated key
      padded(envelope(base_fields()), kSdkDiagnosticPayloadLimit + 1),
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.substr(0, 120));
    auto r = sdk_diagnostic_record(marked(p));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, invalid(p.size()));
  }
}

TEST(SdkDiagnosticLine, ValidEnvelopesKeepOnlyTheCheckedFields) {
  struct Case {
    const char* name;
    json fields;
    json expected;  // the record's fields
  };
  const json all_ok = {{"queryId", kQuery}, {"code", "E_1"}, {"requestId", "req_01.a/b:c-d"},
                       {"traceId", "t1"}, {"correlationId", "c1"}, {"source", "sdk_stderr_callback"},
                       {"status", "capture_limit"}, {"detailedFile", "disabled_by_policy"},
                       {"reason", "credential_exposure"}, {"sequence", 128}, {"sourceBytes", 10},
                       {"scanBytes", 0}, {"recordLimit", 5}, {"lineByteLimit", 4096}, {"httpStatus", 404},
                       {"attempt", 2}, {"retryAfter", 18446744073709551615ull}, {"completeLine", true},
                       {"sizeLowerBound", false}, {"truncated", true}};
  const Case cases[] = {
      {"every listed field", all_ok, all_ok},
      {"unlisted members dropped", with(base_fields(), "prompt", "secret text"), base_fields()},
      {"requestId of 129 bytes", with(base_fields(), "requestId", std::string(129, 'a')), base_fields()},
      {"requestId of 128 bytes", with(base_fields(), "requestId", std::string(128, 'a')),
       with(base_fields(), "requestId", std::string(128, 'a'))},
      {"requestId with a blank", with(base_fields(), "requestId", "a b"), base_fields()},
      {"requestId not ASCII", with(base_fields(), "requestId", "r\xC3\xA9q"), base_fields()},
      {"httpStatus -1", with(base_fields(), "httpStatus", -1), base_fields()},
      {"httpStatus 404.0", with(base_fields(), "httpStatus", 404.0), base_fields()},
      {"httpStatus as text", with(base_fields(), "httpStatus", "404"), base_fields()},
      {"flag as text", with(base_fields(), "truncated", "true"), base_fields()},
      {"source not allowed", with(base_fields(), "source", "other"), base_fields()},
      {"reason not allowed", with(base_fields(), "reason", "invalid_envelope"), base_fields()},
      {"sequence 0", with(base_fields(), "sequence", 0), with(base_fields(), "sequence", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sdk_diagnostic_record(marked(envelope(c.fields).dump()));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (json{{"event", "connection_diagnostic"}, {"kind", "sdk_stderr"}, {"fields", c.expected}}));
  }
  // The envelope's other members never reach the record; the other kind is kept.
  json env = envelope(base_fields(), "sdk_logging_policy");
  env["extra"] = "x";
  auto r = sdk_diagnostic_record(marked(env.dump()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["kind"], "sdk_logging_policy");
  EXPECT_EQ(r->size(), 3u);
}

TEST(SdkDiagnosticLine, QueryIdFormsAndPayloadBounds) {
  // Every UUID form passes the envelope; the braced one is not copied (braces are not among
  // an identifier's bytes), so its record is valid without a query id.
  const std::pair<std::string, bool> forms[] = {
      {kQuery, true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"{" + kQuery + "}", false},
      {"urn:uuid:" + kQuery, true},
  };
  for (const auto& [id, copied] : forms) {
    SCOPED_TRACE(id);
    auto r = sdk_diagnostic_record(marked(envelope(with(base_fields(), "queryId", id)).dump()));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["kind"], "sdk_stderr");
    EXPECT_EQ((*r)["fields"].contains("queryId"), copied);
  }
  // Exactly 4096 bytes (blanks around the object) is read; 4097 is refused.
  auto at_limit = sdk_diagnostic_record(marked(padded(envelope(base_fields()), kSdkDiagnosticPayloadLimit)));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ((*at_limit)["kind"], "sdk_stderr");
  EXPECT_EQ(sdk_diagnostic_record(marked(padded(envelope(base_fields()), kSdkDiagnosticPayloadLimit + 1))),
            invalid(kSdkDiagnosticPayloadLimit + 1));
}

TEST(SdkDiagnosticLine, IdentifierTextsPassTheRedactor) {
  // A bearer credential cannot be an identifier (the blank is refused); a secret-shaped token
  // made of allowed bytes goes through the redactor's text form.
  auto bearer = sdk_diagnostic_record(marked(envelope(with(base_fields(), "code", "Bearer abcdefghijklmnop")).dump()));
  ASSERT_TRUE(bearer.has_value());
  EXPECT_FALSE((*bearer)["fields"].contains("code"));
  const std::string key = "sk-ant-api03-" + std::string(40, 'A');
  auto r = sdk_diagnostic_record(marked(envelope(with(base_fields(), "requestId", key)).dump()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump().find(key), std::string::npos) << r->dump();
}

// ---- ingestion into the real log ----

class SdkIngestion : public ::testing::Test {
 protected:
  SdkIngestion() { ::chmod(dir_.path().c_str(), 0700); }
  fs::path log_path() const { return dir_.path() / "corvane" / std::string(kAgentDiagnosticLog); }
  std::vector<json> records() {
    EXPECT_TRUE(flush_diagnostics_timeline());
    std::ifstream in(log_path());
    std::vector<json> out;
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
    return out;
  }
  ::corvane::test::TempDir dir_;
  ::corvane::test::ScopedEnv xdg_{"XDG_RUNTIME_DIR", dir_.path().string()};
};

TEST_F(SdkIngestion, MarkedLinesBecomeRecordsWithTheConnectionsContext) {
  const DiagnosticContext ctx{std::nullopt, 41, 3};
  EXPECT_FALSE(ingest_sdk_diagnostic_line(kAgentDiagnosticLog, ctx, "ordinary output"));
  EXPECT_TRUE(ingest_sdk_diagnostic_line(kAgentDiagnosticLog, ctx, marked(envelope(base_fields()).dump())));
  EXPECT_TRUE(ingest_sdk_diagnostic_line(kAgentDiagnosticLog, ctx, marked("{broken")));
  const auto got = records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["kind"], "sdk_stderr");
  EXPECT_EQ(got[0]["fields"], base_fields());
  EXPECT_EQ(got[1]["kind"], "sdk_diagnostic_invalid");
  EXPECT_EQ(got[1]["fields"]["sourceBytes"], 7);
  for (const auto& r : got) {
    EXPECT_EQ(r["context"].dump(), R"({"batch":null,"generation":3,"instance":41})");
    EXPECT_EQ(r["run_id"], diagnostic_run_id());
  }
}

// ---- the summary ----

json record(const std::string& kind, json fields, json run_id = "run-1",
            json context = {{"batch", nullptr}, {"generation", 1}, {"instance", 2}}) {
  json r = {{"event", "connection_diagnostic"}, {"kind", kind}, {"fields", std::move(fields)}};
  if (!run_id.is_null()) r["run_id"] = std::move(run_id);
  if (!context.is_null()) r["context"] = std::move(context);
  return r;
}
json stderr_record(const std::string& query, json sequence, const std::string& status = "line_observed") {
  return record("sdk_stderr", {{"queryId", query}, {"sequence", std::move(sequence)}, {"status", status}});
}
json timeline(json records) { return {{"records", std::move(records)}}; }
std::string query_id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}

TEST(SdkSummary, EmptyAndUnusableTimelines) {
  for (const json& t : {json::object(), json{{"records", "x"}}, json(nullptr), json::array(),
                        timeline(json::array({json(1), record("other", {{"queryId", "q"}}),
                                              record("sdk_stderr", {{"queryId", 5}}),
                                              record("sdk_stderr", json::object())}))}) {
    SCOPED_TRACE(t.dump());
    const json s = summarize_sdk_diagnostics(t);
    EXPECT_EQ(s["policy"], "unknown");
    EXPECT_EQ(s["queries"], json::array());
    EXPECT_EQ(s["omitted_query_records"], 0);
    EXPECT_EQ(s["query_limit"], 128);
    EXPECT_TRUE(s["timeline_coverage"].is_null());
    ASSERT_EQ(s["gaps"].size(), 4u);
    EXPECT_EQ(s["gaps"][0], "stderr 回调不保证覆盖所有 Provider 请求/重试；不能替代服务端请求、调度或步骤证据。");
    EXPECT_EQ(s["meaning"],
              "disabled_by_policy 仅由有效策略记录证明；no_output_observed 仅表示保留窗口没有 stderr "
              "观察。每 query 最多128条及一个限额标记，计数为保留记录下界。");
  }
}

TEST(SdkSummary, OneQueryOfEveryKindOfRecord) {
  json t = timeline(json::array({
      record("sdk_logging_policy", {{"queryId", "q"}, {"sequence", 0}, {"status", "callback_enabled"},
                                    {"detailedFile", "disabled_by_policy"}}),
      stderr_record("q", 1, "line_omitted"),
      stderr_record("q", 2),                  // older than the next: the duplicate
      stderr_record("q", 2, "capture_limit"),
      stderr_record("q", "x"),                // no usable sequence: a duplicate of ...
      stderr_record("q", -4),                 // ... this one, met first
  }));
  t["coverage"] = {{"record_count", 6}};
  const json s = summarize_sdk_diagnostics(t);
  EXPECT_EQ(s["policy"], "per_query_observations");
  EXPECT_EQ(s["timeline_coverage"], t["coverage"]);
  ASSERT_EQ(s["queries"].size(), 1u);
  const json& q = s["queries"][0];
  EXPECT_EQ(q["query_id"], "q");
  EXPECT_EQ(q["process_run_id"], "run-1");
  EXPECT_EQ(q["context"]["instance"], 2);
  EXPECT_EQ(q["connection_identity"], "known");
  EXPECT_EQ(q["session_turn_association"], "unknown");
  EXPECT_EQ(q["detailed_file"], "disabled_by_policy");
  EXPECT_EQ(q["stderr"], "observed");
  EXPECT_EQ(q["capture_limited"], true);
  EXPECT_EQ(q["truncated_lines"], 1);
  EXPECT_EQ(q["observed_records"], 4);
  EXPECT_EQ(q["duplicate_records"], 2);
  // Newest first: records 5, 3, 1, 0 counted (4 and 2 were duplicates).
  EXPECT_EQ(q["evidence"], json::parse(R"([{"file":"timeline.json","pointer":"/records/5"},
      {"file":"timeline.json","pointer":"/records/3"},{"file":"timeline.json","pointer":"/records/1"},
      {"file":"timeline.json","pointer":"/records/0"}])"));
}

TEST(SdkSummary, IdentitiesStartValuesAndLimits) {
  // Same query id under two run ids and two contexts: three observations; a context without
  // numbers is an unknown connection. Start values come from the newest record.
  const json other_ctx = {{"batch", nullptr}, {"generation", 1}, {"instance", 9}};
  json t = timeline(json::array({stderr_record("q", 1), record("sdk_stderr", {{"queryId", "q"}, {"sequence", 1}}, "run-2"),
                                 record("sdk_stderr", {{"queryId", "q"}, {"sequence", 1}}, "run-1", other_ctx),
                                 record("sdk_stderr", {{"queryId", "r"}, {"sequence", 1}}, nullptr, nullptr)}));
  json s = summarize_sdk_diagnostics(t);
  ASSERT_EQ(s["queries"].size(), 4u);
  EXPECT_EQ(s["queries"][0]["query_id"], "r");
  EXPECT_EQ(s["queries"][0]["connection_identity"], "unknown");
  EXPECT_TRUE(s["queries"][0]["process_run_id"].is_null());
  EXPECT_EQ(s["queries"][1]["context"], other_ctx);
  EXPECT_EQ(s["queries"][2]["process_run_id"], "run-2");
  EXPECT_EQ(s["queries"][3]["connection_identity"], "known");

  // 129 queries, two records each: the oldest (last in the walk) is not held.
  json many = json::array();
  for (int i = 0; i <= 128; ++i) {
    many.push_back(stderr_record(query_id(i), 1));
    many.push_back(stderr_record(query_id(i), 2));
  }
  s = summarize_sdk_diagnostics(timeline(many));
  ASSERT_EQ(s["queries"].size(), 128u);
  EXPECT_EQ(s["omitted_query_records"], 2);
  EXPECT_EQ(s["queries"][0]["query_id"], query_id(128));
  EXPECT_EQ(s["queries"][127]["query_id"], query_id(1));

  // Ten counted stderr records: 8 evidence entries, newest first; a policy record met later in
  // the walk still adds its entry as the ninth.
  json ten = json::array({record("sdk_logging_policy", {{"queryId", "q"}, {"sequence", 0}, {"status", "callback_enabled"}})});
  for (int i = 1; i <= 10; ++i) ten.push_back(stderr_record("q", i));
  s = summarize_sdk_diagnostics(timeline(ten));
  const json& ev = s["queries"][0]["evidence"];
  ASSERT_EQ(ev.size(), 9u);
  EXPECT_EQ(ev[0]["pointer"], "/records/10");
  EXPECT_EQ(ev[7]["pointer"], "/records/3");
  EXPECT_EQ(ev[8]["pointer"], "/records/0");
  EXPECT_EQ(s["queries"][0]["observed_records"], 11);
}

}  // namespace
}  // namespace corvane::services
