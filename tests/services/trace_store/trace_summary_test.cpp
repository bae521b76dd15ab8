/*
 * Checks how trace summaries and payloads are cut to their storage limits and how secrets in a
 * value are masked. The summary tests parse the returned text back, so they look at the stored
 * form. Sizes are mostly bytes of compact JSON text, which is why an expected number often exceeds
 * a string's length by two, for its quotes. The row tests take a TraceRecord through
 * prepare_trace_row, while redaction changes a value in place. No state is shared between tests.
 */
#include "services/trace_store/trace_summary.h"

#include <gtest/gtest.h>

#include "core/json_write.h"
#include "core/text.h"
#include "services/redaction/redactor.h"
#include "services/trace_store/trace_prepare.h"

namespace corvane::services {
namespace {

using nlohmann::json;

// A summary object whose JSON text is exactly `bytes` long: {"t":"xxx..."}.
json summary_of_size(std::size_t bytes) { return {{"t", std::string(bytes - 8, 'x')}}; }

TEST(TraceSummary, WithinLimitIsStoredUnchanged) {
  EXPECT_EQ(build_trace_summary(json::object()), "{}");
  // 4088 letters and the 8 bytes around them make 4096, the largest text stored as it is; at 4097
  // a reduced summary takes its place.
  const json exact = summary_of_size(4096);
  ASSERT_EQ(dump_compact(exact).size(), 4096u);
  EXPECT_EQ(build_trace_summary(exact), dump_compact(exact));
  const json reduced = json::parse(build_trace_summary(summary_of_size(4097)));
  EXPECT_TRUE(reduced["summaryTruncated"].get<bool>());
  EXPECT_EQ(reduced["summaryOriginalBytes"], 4097);
}

TEST(TraceSummary, LongTitleGetsFirstBudget) {
  const json s = {{"a", 1}, {"b", "short"}, {"title", std::string(5000, 'T')}};
  const std::string text = build_trace_summary(s);
  const json r = json::parse(text);
  EXPECT_EQ(r["a"], 1);
  EXPECT_EQ(r["b"], "short");
  // The title's JSON text is 5000 letters and two quotes. The preview is cut from that text, so
  // its 512 bytes are the opening quote and 511 letters.
  EXPECT_EQ(r["title"]["originalBytes"], 5002);
  EXPECT_EQ(r["title"]["preview"].get<std::string>().size(), 512u);
  EXPECT_EQ(r["title"]["preview"].get<std::string>()[0], '"');
  EXPECT_EQ(r["summaryTruncatedFields"], json::array({"title"}));
  // Key order shows only in the raw text. The closing quote in the second pattern keeps it from
  // matching summaryTruncatedFields.
  EXPECT_LT(text.find("summaryOriginalBytes"), text.find("summaryTruncated\""));
}

TEST(TraceSummary, PreviewNeverSplitsACharacter) {
  // substr drops this quote again, leaving 300 characters of 3 bytes. One opening quote and 170
  // characters make 511 bytes; a 171st would need 514, hence the bounds of 510 to 512.
  std::string s = "\"";
  for (int i = 0; i < 300; ++i) s += "汉";
  const json p = preview_json_value(json(s.substr(1)), 512);
  const std::string preview = p["preview"].get<std::string>();
  EXPECT_TRUE(is_valid_utf8(preview));
  EXPECT_LE(preview.size(), 512u);
  EXPECT_GT(preview.size(), 509u);
}

// An oversized error carries its own marker and gets no entry in summaryTruncatedFields, which is
// still written, as an empty array.
TEST(TraceSummary, ErrorIsBoundedNotNamed) {
  const json s = {{"error", {{"message", std::string(6000, 'e')}}}, {"x", 1}};
  const json r = json::parse(build_trace_summary(s));
  EXPECT_TRUE(r["error"]["diagnosticContextTruncated"].get<bool>());
  EXPECT_EQ(r["summaryTruncatedFields"], json::array());
}

TEST(TraceSummary, ToolCallLosesPreviewsFirst) {
  const json s = {{"resultDiagnostic", json::array({{{"reason", "r"}}})},
                  {"outputPreview", std::string(5000, 'o')},
                  {"toolName", "Read"}};
  const json r = json::parse(build_trace_summary(s));
  // The parsed value is const, where operator[] requires the key to exist, so absence has to be
  // tested with contains.
  EXPECT_FALSE(r.contains("outputPreview"));
  EXPECT_EQ(r["toolName"], "Read");
  // Only outputPreview was in the input, so a name in this list does not prove that the field was
  // there.
  EXPECT_EQ(r["summaryTruncatedFields"],
            json::array({"inputPreview", "outputPreview", "preview", "title"}));
  EXPECT_EQ(r["resultDiagnostic"], s["resultDiagnostic"]);
}

TEST(TraceSummary, NonObjectAndManyKeys) {
  const json text = json::parse(build_trace_summary(json(std::string(10000, 'z'))));
  EXPECT_LE(text["preview"].get<std::string>().size(), 3936u);
  EXPECT_EQ(text["preview"].get<std::string>()[0], '"');
  // A value that is not an object has no field to name, so "$" stands for the whole of it.
  EXPECT_EQ(text["summaryTruncatedFields"], json::array({"$"}));

  json many = json::object();
  // The padded keys make 4991 bytes of JSON in all, enough to pass the limit through the number of
  // fields alone.
  for (int i = 0; i < 300; ++i) many[fmt::format("key{:07d}", i)] = i;
  const json f = json::parse(build_trace_summary(many));
  EXPECT_EQ(f["summaryTruncatedFieldCount"], 300);
  EXPECT_EQ(f["summaryTruncatedFields"].size(), 24u);
  // The count covers all 300 fields, while the list stops at 24 names: 300 - 24 = 276.
  EXPECT_EQ(f["summaryOmittedFieldCount"], 276);
}

TEST(ToolSummaryCompaction, OrdersEntriesAndBoundsEverything) {
  // B moves to the front because it has a reason key, even a null one.
  json entries = json::array({{{"name", "A"}}, {{"name", "B"}, {"reason", nullptr}}, {{"name", "C"}}});
  json s = {{"resultDiagnostic", entries},
            {"resultDiagnosticCoverage", "text"},
            {"inputDiagnosticCoverage", {{"x", 1}}},
            {"toolKind", std::string(600, 'k')},
            {"status", std::string(510, 's')},
            {"error", std::string(2000, 'e')}};
  const json r = json::parse(compact_tool_summary(s, 99999));
  EXPECT_EQ(r["resultDiagnostic"][0]["name"], "B");
  EXPECT_EQ(r["resultDiagnostic"][1]["name"], "A");
  // Coverage without its inputDiagnostic is dropped, while the text given as
  // resultDiagnosticCoverage gives way to an object.
  EXPECT_FALSE(r.contains("inputDiagnosticCoverage"));
  EXPECT_EQ(r["resultDiagnosticCoverage"]["persistence_omitted_records"], 0);
  EXPECT_TRUE(r["resultDiagnosticCoverage"]["persistence_truncated"].get<bool>());
  // 600 letters count as 602 with quotes. The status, 510 letters and so 512 bytes, is kept whole.
  EXPECT_EQ(r["toolKindOriginalBytes"], 602);
  EXPECT_EQ(r["status"].get<std::string>().size(), 510u);
  EXPECT_EQ(r["error"], json({{"originalBytes", 2000}, {"truncated", true}}));
  // The original size is the caller's argument, not a measurement of the value passed in.
  EXPECT_EQ(r["summaryOriginalBytes"], 99999);

  const json empty = json::parse(compact_tool_summary({{"inputDiagnostic", json::array()}}, 1));
  EXPECT_EQ(empty["inputDiagnosticCoverage"]["original_evidence_bytes"], 2);
  EXPECT_EQ(empty["inputDiagnosticCoverage"]["retained_evidence_bytes"], 2);
}

TEST(ToolSummaryCompaction, CompactJsonValue) {
  // The 300-letter message is counted with its quotes, the 200-letter one below without them, and
  // 100 letters pass unchanged.
  EXPECT_EQ(compact_json_value({{"message", std::string(300, 'm')}}, 0)["message"],
            json({{"originalBytes", 302}, {"truncated", true}}));
  EXPECT_EQ(compact_json_value({{"message", std::string(200, 'm')}}, 0)["message"],
            json({{"originalBytes", 200}, {"truncated", true}}));
  EXPECT_EQ(compact_json_value({{"message", std::string(100, 'm')}}, 0)["message"],
            std::string(100, 'm'));
  EXPECT_EQ(compact_json_value(json::array({1, 2, 3, 4, 5, 6}), 0).size(), 4u);
  json deep = 1;
  // Eight arrays are wrapped around the number; after six steps inward the marker stands where the
  // seventh array was.
  for (int i = 0; i < 8; ++i) deep = json::array({deep});
  json c = compact_json_value(deep, 0);
  for (int i = 0; i < 6; ++i) c = c[0];
  EXPECT_EQ(c, json({{"truncated", true}}));
}

// ---- row preparation ---------------------------------------------------------------------

TEST(TracePrepare, PayloadLimitAndTruncatedForm) {
  auto record = [](json payload) {
    TraceRecord r = TraceRecord::native_observed("s", "k", "tool/result", 1);
    r.payload = std::move(payload);
    return prepare_trace_row(std::move(r));
  };
  // With its two quotes this payload is exactly 262144 bytes, the last size kept whole.
  const PreparedTraceRow exact = record(json(std::string(262142, 'a')));
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.payload_bytes, 262144);
  const PreparedTraceRow over = record(json(std::string(262143, 'a')));
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.payload_bytes, 262145);
  EXPECT_LE(over.payload_json->size(), 262144u);

  const PreparedTraceRow big = record(json(std::string(300000, 'a')));
  // payload_bytes keeps the size before the cut, while payload_json holds the shorter replacement.
  EXPECT_EQ(big.payload_bytes, 300002);
  EXPECT_EQ(big.payload_json->size(), 262136u);
  const json form = json::parse(*big.payload_json);
  EXPECT_EQ(form["format"], "truncated_json");
  EXPECT_EQ(form["head"].get<std::string>().size(), 196528u);
  EXPECT_EQ(form["originalBytes"], 300002);
  EXPECT_EQ(big.payload_json->rfind("{\"format\":\"truncated_json\",\"head\":", 0), 0u);

  const PreparedTraceRow none = prepare_trace_row(TraceRecord::native_observed("s", "k", "t", 1));
  EXPECT_FALSE(none.payload_json.has_value());
  EXPECT_EQ(none.payload_bytes, 0);
  EXPECT_EQ(none.summary_json, "{}");
}

TEST(TracePrepare, TraceRedaction) {
  // A secret key loses its whole value, even an object. Under other keys only the secret part of a
  // string is masked.
  json v = {{"api_key", {{"a", 1}}},
            {"apiKeyHint", "use token=abc"},
            {"header", "Authorization: Bearer abcdefghij"},
            {"url", "https://user:pw@host/x"},
            {"errorDetail", {{"content", "boom"}, {"password", "p"}}},
            {"list", {"uid=42", "user id: 7"}}};
  redact_trace_value(v);
  json deep = "x";
  // Each level is moved into the next, since copying would recurse through all the levels already
  // built.
  for (int i = 0; i < 100000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  redact_trace_value(deep);  // must not exhaust the stack
  EXPECT_EQ(v["api_key"], "[REDACTED]");
  EXPECT_EQ(v["apiKeyHint"], "use token=[REDACTED]");
  EXPECT_EQ(v["header"], "Authorization: Bearer [REDACTED]");
  EXPECT_EQ(v["url"], "https://[REDACTED]@host/x");
  EXPECT_EQ(v["errorDetail"]["content"], "boom");
  EXPECT_EQ(v["errorDetail"]["password"], "[REDACTED]");
  EXPECT_EQ(v["list"], json::array({"uid=[REDACTED]", "user id: [REDACTED]"}));
}

}  // namespace
}  // namespace corvane::services
