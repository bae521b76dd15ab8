// The fifteen credential forms on each way out of the application: the log (agent standard
// error line by line, log messages and diagnostic record fields), the trace row, and the
// diagnostics export's SDK log excerpts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_transport/stderr_capture.h"
#include "core/json_write.h"
#include "core/text.h"
#include "services/redaction/redactor.h"
#include "services/redaction/sdk_logs.h"
#include "services/trace_store/trace_prepare.h"
#include "support/secret_forms.h"
#include "support/test_util.h"

namespace corvane::services {
namespace {

using nlohmann::json;
using ::corvane::test::SecretForm;

class SecretForms : public ::testing::TestWithParam<SecretForm> {
 protected:
  // `marked`: the marker must stand where the value was (a path that drops the line whole
  // leaves none).
  void expect_gone(const std::string& out, bool marked = true) {
    const SecretForm& f = GetParam();
    EXPECT_EQ(out.find(f.secret), std::string::npos) << f.name << ": " << out;
    if (marked) EXPECT_NE(out.find(kRedacted), std::string::npos) << f.name << ": " << out;
  }
};

TEST_P(SecretForms, LeaveNoTraceInTheLog) {
  const std::string line = "tool printed " + GetParam().text;
  expect_gone(redact_diagnostic_text(line));
  std::string by_line;
  for (std::string_view l : split(line, "\n")) by_line += agent_transport::redact_stderr_line(l) + "\n";
  expect_gone(by_line);
  expect_gone(dump_compact(redact_json_value(json{{"detail", line}}, false)));
}

TEST_P(SecretForms, LeaveNoTraceInTheTraceRow) {
  TraceRecord r = TraceRecord::native_observed("s", "k", "tool/result", 1);
  r.summary = {{"outputPreview", GetParam().text}, {"title", "Run " + GetParam().text}};
  r.payload = json{{"output", GetParam().text}, {"content", {{"text", GetParam().text}}}};
  const PreparedTraceRow row = prepare_trace_row(std::move(r));
  expect_gone(row.summary_json);
  expect_gone(*row.payload_json);
  // A raw output that is no text (an MCP tool's content list) is previewed as its JSON text,
  // in which the printed JSON stands with escaped quotes.
  TraceRecord listed = TraceRecord::native_observed("s", "k2", "tool/result", 2);
  listed.summary = {{"outputPreview", dump_compact(json::array({{{"type", "text"}, {"text", GetParam().text}}}))}};
  expect_gone(prepare_trace_row(std::move(listed)).summary_json);
}

TEST_P(SecretForms, LeaveNoTraceInTheExport) {
  ::corvane::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "debug");
  const auto log = dir.path() / "debug" / "sdk-0c2a9f39-95e8-4c2b-9c11-6f1d2a3b4c5d.txt";
  std::ofstream(log, std::ios::binary) << "2024-05-01T10:00:00Z request failed: " << GetParam().text << "\n";
  const auto excerpts = sanitize_sdk_logs("x SDK debug logs: " + log.string() + "\n");
  ASSERT_EQ(excerpts.size(), 1u);
  EXPECT_EQ(excerpts[0].status, "ok");
  // The excerpt keeps the log line and drops the lines after it that carry no diagnostic
  // marker: the value of a form that spans lines may go with them.
  const std::string& text = GetParam().text;
  const bool same_line = text.find(GetParam().secret) < text.find('\n');
  expect_gone(excerpts[0].content, same_line);
}

std::string form_name(const ::testing::TestParamInfo<SecretForm>& info) { return info.param.name; }

TEST(SecretFormsTable, HoldsTheFifteenForms) { EXPECT_EQ(::corvane::test::secret_forms().size(), 15u); }

INSTANTIATE_TEST_SUITE_P(Fifteen, SecretForms, ::testing::ValuesIn(::corvane::test::secret_forms()), form_name);

}  // namespace
}  // namespace corvane::services
