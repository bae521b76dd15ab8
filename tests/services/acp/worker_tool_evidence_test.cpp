// A failed tool call of the ACP test agent, through the session worker with the diagnostics
// scanner, into a real trace database: the rows carry the input and result evidence, its
// coverage and the bounded error context, and no planted credential reaches the stored trace rows,
// the run or the trace events of the window.
#include "acp/events/tool_diagnostics.h"
#include "services/acp/worker_fixture.h"
#include "services/trace_store/trace_store.h"

namespace corvane::acp::testing {
namespace worker_tool_evidence_test {

using worker::WorkerParams;

const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
const std::vector<std::string> kSecrets = {
    "sk-ant-api03-" + std::string(40, 'Q') + "-AbC9", "sk-proj-AbCdEf0123456789_xyzXYZ-qq",
    "ghp_0123456789abcdefABCDEF0123456789abcd", kJwt, "abcDEF123ghiJKL456tok", "dXNlcjpodW50ZXIy"};

std::string secret_text() {
  return "error: upstream refused key " + kSecrets[0] + " project " + kSecrets[1] + " gh " +
         kSecrets[2] + " jwt " + kSecrets[3] + "\nfailed: sent Bearer " + kSecrets[4] +
         " and Basic " + kSecrets[5] + "\n";
}

class WorkerToolEvidenceTest : public WorkerTest {
 protected:
  // summary_json of every row of `event_type`, in order.
  std::vector<json> summaries(const std::string& event_type) {
    EXPECT_TRUE(rt_.block_on(trace_->flush()));
    auto rows = column_texts(
        "SELECT summary_json FROM session_trace_events WHERE event_type = ?1 ORDER BY seq", event_type);
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::vector<json> out;
    if (rows.ok())
      for (const auto& text : *rows) out.push_back(json::parse(text));
    return out;
  }

  std::shared_ptr<services::TraceStore> trace_;
};

TEST_F(WorkerToolEvidenceTest, AFailedToolLeavesBoundedRedactedEvidence) {
  RunCheckpoint run = add_run();
  trace_ = services::TraceStore::create(rt_.executor(), db_, sink_);
  const json raw_input = {{"command", "deploy --token " + kSecrets[2]}, {"taskId", "TASK-7"}};
  const json raw_output = {
      {"errorCode", "UPSTREAM_REJECTED"},
      {"httpStatus", 502},
      {"cause", {{"code", "ECONNRESET"}, {"message", secret_text()}, {"requestId", "req-42"}}}};
  const json blocks = json::array(
      {{{"type", "content"}, {"content", {{"type", "text"}, {"text", secret_text()}}}},
       {{"type", "content"}, {"content", {{"type", "text"}, {"text", "| step | state |\n| 2 | failed |\nRUN_ABORTED"}}}}});
  start_worker(
      {{"prompts",
        json::array({json::array(
            {{{"toolCall",
               {{"toolCallId", "t1"}, {"title", "Deploy"}, {"kind", "execute"}, {"status", "pending"},
                {"rawInput", raw_input}}}},
             {{"toolUpdate", {{"toolCallId", "t1"}, {"rawInput", raw_input}}}},
             {{"largeToolText",
               {{"toolCallId", "t1"},
                {"status", "failed"},
                {"rawOutput", raw_output},
                {"blocks", blocks},
                {"bytes", 1 << 20},
                {"line", "log line of a long build, nothing to see " + kSecrets[0] + "\n"}}}},
             {{"text", "done"}}})})}},
      [this](WorkerParams& p) {
        p.services.trace = trace_;
        p.services.scanner = &events::diagnostics_result_scanner();
      });
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("deploy", run).ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  std::vector<json> results;
  ASSERT_TRUE(wait_until([&] { return !(results = summaries("tool/result")).empty(); }));

  const std::vector<json> calls = summaries("tool/call");
  ASSERT_EQ(calls.size(), 2u);  // the call, then the update that carried the input again
  for (const json& call : calls)
    EXPECT_EQ(call["inputDiagnostic"],
              json::parse(R"([{"evidenceKind":"structured_fields","path":"raw","taskId":"TASK-7"}])"))
        << call.dump();
  EXPECT_EQ(calls[0]["inputDiagnosticCoverage"]["record_count"], 1);

  ASSERT_EQ(results.size(), 1u);
  const json& r = results[0];
  const json& coverage = r["resultDiagnosticCoverage"];
  EXPECT_EQ(coverage["scan_truncated"], true);
  EXPECT_EQ(coverage["scanned_text_bytes"], 32768);
  ASSERT_EQ(coverage["text_ranges"].size(), 1u);
  EXPECT_EQ(coverage["text_ranges"][0]["path"], "content/2");
  EXPECT_EQ(coverage["text_ranges"][0]["original_bytes"], 1 << 20);
  std::set<std::string> paths;
  for (const json& record : r["resultDiagnostic"]) paths.insert(record["path"].get<std::string>());
  EXPECT_TRUE(paths.count("raw")) << r["resultDiagnostic"].dump();
  EXPECT_TRUE(paths.count("raw/cause")) << r["resultDiagnostic"].dump();
  EXPECT_TRUE(paths.count("content/1")) << r["resultDiagnostic"].dump();
  EXPECT_EQ(r["resultDiagnostic"][0],
            json::parse(R"({"errorCode":"UPSTREAM_REJECTED","evidenceKind":"structured_fields","httpStatus":502,"path":"raw"})"));

  EXPECT_EQ(r["errorSource"], "tool_protocol_output_and_content");
  const json& error = r["error"];
  EXPECT_LE(error.dump().size(), 2200u + 64u) << error.dump();
  EXPECT_EQ(error["rawOutputDiagnostic"]["errorCode"], "UPSTREAM_REJECTED");
  EXPECT_EQ(error["rawOutputDiagnostic"]["httpStatus"], 502);
  EXPECT_EQ(error["rawOutputDiagnostic"]["cause"]["requestId"], "req-42");
  EXPECT_GE(error["contentDiagnostic"].size(), 2u);

  // No planted credential in what the trace and the run keep, or in the window's trace events.
  // (The running turn's own event log holds the conversation as the agent sent it, as the stored
  // messages do; it is not diagnostic evidence.)
  auto kept = column_texts(
      "SELECT summary_json || coalesce(payload_json, '') FROM session_trace_events "
      "UNION ALL SELECT checkpoint_json FROM session_run_checkpoints");
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  std::string stored;
  for (const auto& text : *kept) stored += text;
  ASSERT_NE(stored.find("UPSTREAM_REJECTED"), std::string::npos);
  std::string window;
  for (const auto& [name, payload] : sink_.events())
    if (name.rfind("trace://", 0) == 0) window += payload.dump();
  ASSERT_NE(window.find("UPSTREAM_REJECTED"), std::string::npos);
  for (const auto& s : kSecrets) {
    EXPECT_EQ(stored.find(s), std::string::npos) << s << " in a stored trace row or run";
    EXPECT_EQ(window.find(s), std::string::npos) << s << " in a trace event";
  }
}

}  // namespace worker_tool_evidence_test
}  // namespace corvane::acp::testing
