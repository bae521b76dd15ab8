// Bounded diagnostics of tool calls and of the events that report trouble, with the default
// scanner (keeps no records) and with a scanner that finds evidence.
#include "acp/events/tool_diagnostics.h"

#include <gtest/gtest.h>

#include "acp/events/acp_event.h"
#include "core/text.h"

namespace corvane::acp::events {
namespace tool_diagnostics_test {

using nlohmann::json;

// A read error fails the test with the reader's message and lets it go on with an empty
// ToolCallUpdate.
protocol::ToolCallUpdate update_of(const json& v) {
  auto u = protocol::ToolCallUpdate::read_json(v);
  EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().text());
  return u.ok() ? std::move(*u) : protocol::ToolCallUpdate{};
}

// The default text is three bytes long, so the expected byte counts are simply three times the
// number of blocks.
json text_blocks(std::size_t n, const std::string& text = "abc") {
  json content = json::array();
  for (std::size_t i = 0; i < n; ++i)
    content.push_back({{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}});
  return content;
}

// Finds "Error:" in content text blocks; keeps one record per scanned block.
struct EvidenceScanner : ResultScanner {
  // The base scan runs first and its state is kept, so byte counts and truncation stay those of
  // the default scanner. The override then adds a record with the label of the field it was given,
  // such as content/0.
  void scan_result_fields(ResultScanState& state, std::string_view text, std::string_view label,
                          std::size_t depth) const override {
    ResultScanner::scan_result_fields(state, text, label, depth);
    if (text.find("Error:") != std::string_view::npos)
      state.records.push_back({{"path", std::string(label)}});
  }
  // The cursor belongs to the caller and carries the search from one call to the next. Each call
  // returns the next block with evidence, or nullopt once the content is used up.
  std::optional<json> first_tool_error_diagnostic(const std::vector<protocol::ToolCallContent>& content,
                                                  std::size_t* cursor) const override {
    for (; *cursor < content.size(); ++*cursor) {
      auto* block = std::get_if<protocol::ToolCallContentBlock>(&content[*cursor].value);
      // Null both for content that isn't a block and for a block without text; such entries are
      // passed over.
      const std::string* text = block ? block->content.text() : nullptr;
      // The post-increment reports the index found and leaves the cursor one past it. With
      // evidence in blocks 0 and 1, the first call gives 0 and the second 1; without the step the
      // same block would be found again.
      if (text && text->find("Error:") != std::string::npos) return json{{"at", (*cursor)++}};
    }
    return std::nullopt;
  }
};

// With neither raw output nor content there is no output to preview, yet the size is still given:
// zero bytes, counted from the content text. The coverage also tells its limits when nothing was
// scanned.
TEST(ToolDiagnostics, CompletedUpdateWithoutOutput) {
  json d = tool_result_diagnostic(update_of({{"toolCallId", "c"}, {"status", "completed"}}), "src");
  EXPECT_EQ(d["source"], "src");
  EXPECT_EQ(d["status"], "completed");
  EXPECT_TRUE(d["toolKind"].is_null());
  EXPECT_EQ(d["hasOutput"], false);
  EXPECT_TRUE(d["outputPreview"].is_null());
  EXPECT_TRUE(d["rawOutputBytes"].is_null());
  EXPECT_EQ(d["contentTextBytes"], 0);
  EXPECT_EQ(d["outputSizeSource"], "acp_content_text");
  const json& c = d["resultDiagnosticCoverage"];
  EXPECT_EQ(c["scanned_text_bytes"], 0);
  EXPECT_EQ(c["scan_limit_bytes"], 32768);
  EXPECT_EQ(c["record_limit"], 12);
  EXPECT_EQ(c["evidence_limit_bytes"], 1800);
  EXPECT_EQ(c["record_count"], 0);
  EXPECT_EQ(c["scan_truncated"], false);
  EXPECT_EQ(c["policy"], kScanPolicy);
  // Tested with `contains`, because `operator[]` on a non-const json would add a missing key as
  // null.
  for (const char* absent : {"resultDiagnostic", "error", "errorSource", "errorContextUnavailable",
                             "inputDiagnostic", "inputDiagnosticCoverage"})
    EXPECT_FALSE(d.contains(absent)) << absent;
}

// The block limit stops the scan well before the byte limit: 40 blocks of three bytes give 96
// scanned bytes out of 120. `contentTextBytes` still counts all 40 blocks. Exactly 32 blocks fit
// and are not reported as truncated.
TEST(ToolDiagnostics, OnlyThirtyTwoTextBlocksAreScanned) {
  json d = tool_result_diagnostic(update_of({{"toolCallId", "c"}, {"content", text_blocks(40)}}), "s");
  EXPECT_EQ(d["resultDiagnosticCoverage"]["scanned_text_bytes"], 32 * 3);
  EXPECT_EQ(d["resultDiagnosticCoverage"]["scan_truncated"], true);
  EXPECT_EQ(d["contentTextBytes"], 40 * 3);
  json fits = tool_result_diagnostic(update_of({{"toolCallId", "c"}, {"content", text_blocks(32)}}), "s");
  EXPECT_EQ(fits["resultDiagnosticCoverage"]["scan_truncated"], false);
}

// 100000 bytes of raw output in a single string: the scan stops at 32768 bytes and says so.
TEST(ToolDiagnostics, ScanBudgetIsBoundedWhateverTheOutputSize) {
  json d = tool_result_diagnostic(
      update_of({{"toolCallId", "c"}, {"rawOutput", std::string(100000, 'x')}}), "s");
  EXPECT_EQ(d["resultDiagnosticCoverage"]["scanned_text_bytes"], 32768);
  EXPECT_EQ(d["resultDiagnosticCoverage"]["scan_truncated"], true);
}

TEST(ToolDiagnostics, FailedUpdatesTellWhereTheErrorWasFound) {
  // The default scanner finds no evidence in this output, so the failure is reported as having no
  // context instead of with an empty error.
  json quiet = tool_result_diagnostic(
      update_of({{"toolCallId", "c"}, {"status", "failed"}, {"rawOutput", "nothing"}}), "s");
  EXPECT_EQ(quiet["errorContextUnavailable"], true);
  EXPECT_FALSE(quiet.contains("error"));
  EXPECT_FALSE(quiet.contains("errorSource"));

  // Both blocks hold the marker, so the cursor search has to be repeated until it finds nothing.
  // The error lists block indexes, while `resultDiagnostic` lists the records made during the
  // field scan.
  EvidenceScanner scanner;
  json found = tool_result_diagnostic(
      update_of({{"toolCallId", "c"}, {"status", "failed"}, {"content", text_blocks(2, "Error: no such file")}}),
      "s", scanner);
  EXPECT_EQ(found["errorSource"], "tool_protocol_content");
  EXPECT_TRUE(found["error"]["rawOutputDiagnostic"].is_null());
  // These braces build an array of two objects, each with one key, not a single object.
  EXPECT_EQ(found["error"]["contentDiagnostic"], (json{{{"at", 0}}, {{"at", 1}}}));
  EXPECT_EQ(found["resultDiagnostic"], (json{{{"path", "content/0"}}, {{"path", "content/1"}}}));
  EXPECT_EQ(found["resultDiagnosticCoverage"]["record_count"], 2);
  EXPECT_FALSE(found.contains("errorContextUnavailable"));
}

TEST(ToolDiagnostics, PreviewsAndSizesOfRawOutput) {
  // 667 two-byte letters and 1333 quotes, 2000 characters in all. A cut by bytes would differ from
  // a cut by characters, and the escaped quotes make the JSON size differ from the string's: 2667
  // bytes become 1334 + 2666 + 2 = 4002.
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += (i % 3 ? "\"" : "ü");
  json d = tool_result_diagnostic(update_of({{"toolCallId", "c"}, {"rawOutput", long_text}}), "s");
  EXPECT_EQ(d["outputPreview"], std::string(truncate_chars(long_text, 512)));
  EXPECT_EQ(d["rawOutputBytes"], json(long_text).dump().size());
  EXPECT_EQ(d["outputSizeSource"], "acp_raw_output");
  // The keys come out sorted, since nlohmann's default object is an ordered map; the input has b
  // first.
  EXPECT_EQ(json_value_excerpt(json::parse(R"({"b":[1,2],"a":"x"})")), R"({"a":"x","b":[1,2]})");
}

// An empty `toolName` counts as none: the name is null and its source unknown, and neither the
// title nor the kind stands in for it.
TEST(ToolDiagnostics, InputDiagnosticNamesTheToolWhenTheAgentDoes) {
  auto call = protocol::ToolCall::read_json(json::parse(
      R"({"toolCallId":"c","title":"Read a","kind":"read","rawInput":{"path":"a"},"_meta":{"claudeCode":{"toolName":""}}})"));
  ASSERT_TRUE(call.ok());
  json d = tool_input_diagnostic(*call, "src");
  EXPECT_TRUE(d["toolName"].is_null());
  EXPECT_EQ(d["toolIdentitySource"], "unknown");
  EXPECT_EQ(d["title"], "Read a");
  EXPECT_EQ(d["toolKind"], "read");
  EXPECT_EQ(d["inputPreview"], R"({"path":"a"})");
  EXPECT_TRUE(d["inputDiagnostic"].is_null());
  // The one byte is the value "a"; the four bytes of its key `path` are not counted.
  EXPECT_EQ(d["inputDiagnosticCoverage"]["scanned_text_bytes"], 1);
  // The same call is changed in place: now it has a name but no input, which turns both results
  // around.
  call->meta = json{{"claudeCode", {{"toolName", "Read"}}}};
  call->raw_input.reset();
  json named = tool_input_diagnostic(*call, "src");
  EXPECT_EQ(named["toolName"], "Read");
  EXPECT_EQ(named["toolIdentitySource"], "claudeCode.toolName");
  EXPECT_TRUE(named["inputPreview"].is_null());
}

// Other events give nullopt, not an empty object. A retry keeps unknown values as null, and its
// trailing text, "limit" in the second case, is not part of the diagnostic.
TEST(ToolDiagnostics, EventDiagnosticsOnlyForRetriesAndErrors) {
  EXPECT_EQ(*acp_event_diagnostic({AcpEvent::ApiRetry{{1, 3, 250.0, std::nullopt}}}),
            (json{{"source", "acp_event"}, {"phase", "api_retry"}, {"attempt", 1}, {"maxRetries", 3},
                  {"retryDelayMs", 250.0}, {"errorStatus", nullptr}}));
  // The installed agent's retries name no delay.
  EXPECT_EQ(*acp_event_diagnostic({AcpEvent::ApiRetry{{2, 2, std::nullopt, std::nullopt, "limit"}}}),
            (json{{"source", "acp_event"}, {"phase", "api_retry"}, {"attempt", 2}, {"maxRetries", 2},
                  {"retryDelayMs", nullptr}, {"errorStatus", nullptr}}));
  EXPECT_EQ(*acp_event_diagnostic(AcpEvent::error("e")),
            (json{{"source", "acp_event"}, {"phase", "error"}, {"error", "e"}}));
  EXPECT_FALSE(acp_event_diagnostic({AcpEvent::Thinking{"t"}}).has_value());
}

}  // namespace tool_diagnostics_test
}  // namespace corvane::acp::events
