// The timeline builder over generated log texts: record and plain-line classes, the sort, the
// bounds, the source segments and the flush marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/json_write.h"
#include "core/text.h"
#include "services/diagnostics_export/timeline.h"
#include "services/redaction/compact_json.h"
#include "services/redaction/redactor.h"
#include "support/secret_forms.h"

namespace corvane::services {
namespace timeline_test {

using nlohmann::json;

std::string rec(const json& extra) {
  json r = {{"event", "connection_diagnostic"}, {"kind", "k"}, {"run_id", "r1"}};
  r.update(extra);
  return dump_compact(r) + "\n";
}

std::string marker(const std::string& filename) {
  return dump_compact(json{{"event", "diagnostic_log_source"},
                           {"fields", {{"filename", filename}, {"status", "ok"}, {"source_bytes", 1}}}}) +
         "\n";
}

TEST(Timeline, TenThousandFiftyRecordsKeepTheLastTenThousandSortedByTime) {
  std::string text;
  for (int i = 0; i < 10050; ++i) text += rec({{"timestamp_ms", 20000 - i}, {"n", i}});
  auto t = build_diagnostics_timeline(text, LogCollectionStatus::ok).timeline;
  const json& c = t["coverage"];
  EXPECT_EQ(c["record_count"], 10000);
  EXPECT_EQ(c["timeline_records_omitted"], 50);
  EXPECT_EQ(c["total_observed_records"], 10050);
  EXPECT_EQ(t["records"].front()["n"], 10049);
  EXPECT_EQ(t["records"].back()["n"], 50);
  EXPECT_EQ(c["first_timestamp_ms"], 20000 - 10049);
  EXPECT_EQ(c["last_timestamp_ms"], 20000 - 50);
  EXPECT_EQ(c["trim_policy"], "source_order_tail_then_timestamp_sort");
}

// Line numbers, segments and order over a long text with a segment change far into it.
TEST(Timeline, LongTextsKeepTextOrderNumbersAndSegments) {
  std::string text;
  for (int i = 0; i < 9000; ++i) text += i % 3 == 0 ? "error at line " + std::to_string(i) + "\n" : "noise\n";
  text += marker("corvane-acp-stderr.log.2");
  for (int i = 0; i < 9000; ++i) text += rec({{"n", i}, {"timestamp_ms", 7}});
  text += "final error line\n";
  auto built = build_diagnostics_timeline(text, LogCollectionStatus::ok);
  const json& t = built.timeline;
  EXPECT_EQ(t["coverage"]["omitted_unstructured_lines"], 6000);
  ASSERT_EQ(t["diagnostic_lines"].size(), 3001u);
  EXPECT_EQ(t["diagnostic_lines"][2999]["collection_line"], 8998);
  EXPECT_EQ(t["diagnostic_lines"][2999]["line"], "error at line 8997");
  EXPECT_EQ(t["diagnostic_lines"][3000]["source_file"], "corvane-acp-stderr.log.2");
  EXPECT_EQ(t["diagnostic_lines"][3000]["source_line"], 9001);
  EXPECT_EQ(t["diagnostic_lines"][3000]["collection_line"], 18002);
  ASSERT_EQ(t["records"].size(), 9000u);
  for (int i = 0; i < 9000; i += 997) {
    EXPECT_EQ(t["records"][i]["n"], i);
    EXPECT_EQ(t["records"][i]["source_line"], i + 1);
    EXPECT_EQ(t["records"][i]["source_file"], "corvane-acp-stderr.log.2");
  }
  // The redacted text keeps the text's order too.
  EXPECT_LT(built.redacted_log.find("error at line 8997"), built.redacted_log.find("corvane-acp-stderr.log.2"));
  EXPECT_TRUE(built.redacted_log.ends_with("final error line\n"));
}

TEST(Timeline, AnEscapedMarkerNameStillStartsASegment) {
  auto t = build_diagnostics_timeline(
      "{\"event\":\"\\u0064iagnostic_log_source\",\"fields\":{\"filename\":\"x.log\"}}\n" + rec({{"n", 1}}),
      LogCollectionStatus::ok).timeline;
  ASSERT_EQ(t["records"].size(), 1u);
  EXPECT_EQ(t["records"][0]["source_file"], "x.log");
  EXPECT_EQ(t["log_sources"].size(), 1u);
}

TEST(Timeline, TheSortIsStableAndOddTimestampsCountAsZero) {
  // `n` numbers the records in text order (a number, so the redactor keeps it).
  std::string text = rec({{"timestamp_ms", 5}, {"n", 1}}) + rec({{"n", 2}}) +
                     rec({{"timestamp_ms", 5}, {"n", 3}}) + rec({{"timestamp_ms", -5}, {"n", 4}}) +
                     rec({{"timestamp_ms", 1.5}, {"n", 5}}) + rec({{"timestamp_ms", "7"}, {"n", 6}});
  auto t = build_diagnostics_timeline(text, LogCollectionStatus::ok).timeline;
  std::vector<int> order;
  for (const json& r : t["records"]) order.push_back(r["n"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{2, 4, 5, 6, 1, 3}));
  EXPECT_TRUE(t["coverage"]["first_timestamp_ms"].is_null());  // the first sorts as 0 but has none
  EXPECT_EQ(t["coverage"]["last_timestamp_ms"], 5);
}

TEST(Timeline, TheFlushMarkerOnlySetsItsFlag) {
  auto built = build_diagnostics_timeline(rec(json::object()) + "__DIAGNOSTIC_QUEUE_FLUSH_FAILED__\n", LogCollectionStatus::ok);
  EXPECT_EQ(built.timeline["coverage"]["queue_flush_failure_reported"], true);
  EXPECT_EQ(built.redacted_log.find("__DIAGNOSTIC_QUEUE"), std::string::npos);
  EXPECT_EQ(built.timeline["coverage"]["omitted_unstructured_lines"], 0);

  // With anything else on the line it is a plain line (kept only when it carries a keyword).
  auto other = build_diagnostics_timeline("__DIAGNOSTIC_QUEUE_FLUSH_FAILED__ error\n", LogCollectionStatus::ok);
  EXPECT_EQ(other.timeline["coverage"]["queue_flush_failure_reported"], false);
  ASSERT_EQ(other.timeline["diagnostic_lines"].size(), 1u);
}

TEST(Timeline, SourceMarkersStartSegmentsAndAreListedButNotCounted) {
  std::string text = rec({{"n", 1}}) + "plain error line\n" + marker("corvane-acp-stderr.log.1") +
                     rec({{"n", 2}}) + "\r\n" + dump_compact(json{{"event", "diagnostic_log_source"}, {"fields", {{"status", "ok"}}}}) + "\n" +
                     rec({{"n", 3}, {"context", {{"instance", nullptr}}}, {"instance", 4}});
  auto built = build_diagnostics_timeline(text, LogCollectionStatus::truncated);
  const json& t = built.timeline;
  ASSERT_EQ(t["records"].size(), 3u);
  EXPECT_EQ(t["records"][0]["source_file"], "unsegmented");
  EXPECT_EQ(t["records"][0]["source_line"], 1);
  EXPECT_EQ(t["records"][1]["source_file"], "corvane-acp-stderr.log.1");
  EXPECT_EQ(t["records"][1]["source_line"], 1);
  EXPECT_EQ(t["records"][2]["source_file"], "unknown");
  ASSERT_EQ(t["log_sources"].size(), 2u);
  EXPECT_EQ(t["coverage"]["source_status"], "truncated");
  EXPECT_EQ(t["coverage"]["total_observed_records"], 3);
  // The blank line (its "\r" removed) was dropped by the line filter.
  EXPECT_EQ(t["coverage"]["omitted_unstructured_lines"], 1);
  ASSERT_EQ(t["diagnostic_lines"].size(), 1u);
  EXPECT_EQ(t["diagnostic_lines"][0]["collection_line"], 2);
  EXPECT_EQ(t["diagnostic_lines"][0]["source_file"], "unsegmented");
  // Records with a top-level instance count as tied to a connection; the others do not.
  EXPECT_EQ(t["coverage"]["records_without_connection_or_batch"], 2);
  EXPECT_EQ(t["coverage"]["legacy_records_without_run_id"], 0);
  // Markers stand in the redacted text with their segment's numbers.
  EXPECT_NE(built.redacted_log.find("\"source_file\":\"corvane-acp-stderr.log.1\",\"source_line\":0"), std::string::npos);
  EXPECT_EQ(t["association"].get<std::string>().substr(0, 30), "Use process run_id + context.i");
}

TEST(Timeline, ArraysNumbersAndDeepNestingArePlainLines) {
  std::string deep(100000, '[');
  auto built = build_diagnostics_timeline("[1,\"error\"]\n42\n" + deep + "\n{\"event\":3,\"x\":\"failed\"}\n",
                                          LogCollectionStatus::ok);
  EXPECT_TRUE(built.timeline["records"].empty());
  // Of the four plain lines the filter keeps those with a keyword ("error", "failed").
  EXPECT_EQ(built.timeline["diagnostic_lines"].size(), 2u);
  EXPECT_EQ(built.timeline["coverage"]["omitted_unstructured_lines"], 2);
}

TEST(Timeline, SecretsInRecordsAndLinesAreRedacted) {
  const std::string key = "sk-ant-api03-" + std::string(40, 'Q') + "zz";
  std::string text = rec({{"fields", {{"error", "failed with " + key}, {"apiKey", "plain-secret-1"}}},
                          {"prompt", "private words"}}) +
                     "error: Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345\n";
  auto built = build_diagnostics_timeline(text, LogCollectionStatus::ok);
  const std::string all = built.redacted_log + dump_compact(built.timeline);
  for (const std::string& secret : {key, std::string("plain-secret-1"), std::string("private words"),
                                    std::string("abcdefghijklmnopqrstuvwxyz012345")})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST(Timeline, InvalidUtf8BecomesReplacementCharacters) {
  auto built = build_diagnostics_timeline("error \xff\xfe here\n", LogCollectionStatus::ok);
  ASSERT_EQ(built.timeline["diagnostic_lines"].size(), 1u);
  EXPECT_NE(built.timeline["diagnostic_lines"][0]["line"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(Timeline, AMissingLogHasNoRecordsAndNullTimes) {
  auto t = build_diagnostics_timeline(marker("corvane-acp-stderr.log"), LogCollectionStatus::not_found).timeline;
  EXPECT_TRUE(t["records"].empty());
  EXPECT_TRUE(t["coverage"]["first_timestamp_ms"].is_null());
  EXPECT_TRUE(t["coverage"]["last_timestamp_ms"].is_null());
  EXPECT_EQ(t["coverage"]["source_status"], "not_found");
  EXPECT_EQ(t["log_sources"].size(), 1u);
}

// A large log is cut into chunks redacted on several threads: whatever the cut, the result is
// the one of a single pass. The texts put segment changes, escaped markers, flush markers,
// CRLF ends, invalid bytes and both bounds across chunk edges.
TEST(Timeline, ChunkedBuildsEqualTheSinglePass) {
  std::string many;
  for (int i = 0; i < 10050; ++i) {
    many += rec({{"timestamp_ms", (i * 7919) % 1000}, {"n", i}});
    many += "error line " + std::to_string(i) + "\r\n";
    many += i % 2 ? "noise\n" : "failed again\n";
    if (i % 2500 == 1) many += marker("corvane-acp-stderr.log." + std::to_string(i));
    if (i == 6000) many += "{\"event\":\"diagnostic\\u005flog_source\",\"fields\":{\"filename\":\"e.log\"}}\n";
  }
  // Three times the tails: most chunks' texts are let go before the tails are read back.
  std::string longer;
  for (int i = 0; i < 30000; ++i) longer += rec({{"timestamp_ms", i % 997}, {"n", i}}) + "error " + std::to_string(i) + "\n";
  const std::vector<std::string> texts = {
      "",
      "error without a final line end",
      rec({{"n", 1}}) + "__DIAGNOSTIC_QUEUE_FLUSH_FAILED__\n" + marker("a.log") + "failed \xff\n\n" +
          dump_compact(json{{"event", "diagnostic_log_source"}, {"fields", {{"status", "ok"}}}}) + "\n" +
          rec({{"n", 2}, {"apiKey", "plain-secret-1"}}) + "error Bearer abcdefghijkl",
      many,
      longer,
  };
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const auto whole = build_diagnostics_timeline(texts[t], LogCollectionStatus::ok, {std::size_t{1} << 40, 1});
    const bool large = texts[t].size() > 100000;
    const std::vector<TimelineOptions> cuts =
        large ? std::vector<TimelineOptions>{{4096, 4}, {100000, 8}} : std::vector<TimelineOptions>{{1, 4}, {64, 3}};
    for (TimelineOptions o : cuts) {
      const auto cut = build_diagnostics_timeline(texts[t], LogCollectionStatus::ok, o);
      EXPECT_EQ(cut.redacted_log, whole.redacted_log) << "text " << t << " chunk " << o.chunk_bytes;
      EXPECT_EQ(dump_compact(cut.timeline), dump_compact(whole.timeline)) << "text " << t << " chunk " << o.chunk_bytes;
      // Handed over piece by piece, the pieces joined are the same log; the timeline reads its
      // tails back from the pieces it still holds, so it is the same too.
      std::vector<std::string> pieces;
      o.log_sink = [&](std::shared_ptr<const std::string> piece) { pieces.push_back(*piece); };
      const auto streamed = build_diagnostics_timeline(texts[t], LogCollectionStatus::ok, o);
      EXPECT_TRUE(streamed.redacted_log.empty());
      std::string joined;
      for (const std::string& p : pieces) joined += p;
      EXPECT_EQ(joined, whole.redacted_log) << "text " << t << " chunk " << o.chunk_bytes;
      EXPECT_EQ(dump_compact(streamed.timeline), dump_compact(whole.timeline)) << "text " << t << " chunk " << o.chunk_bytes;
      const auto line_ends = std::count(texts[t].begin(), texts[t].end(), '\n');
      if (texts[t].empty()) EXPECT_TRUE(pieces.empty());
      else if (line_ends == 0) EXPECT_EQ(pieces.size(), 1u);
      else EXPECT_GT(pieces.size(), 1u) << "text " << t << " chunk " << o.chunk_bytes;
    }
  }
  // The long text's bounds and segments, so the equality above compares something.
  const auto t = build_diagnostics_timeline(many, LogCollectionStatus::ok, {4096, 4}).timeline;
  EXPECT_EQ(t["coverage"]["timeline_records_omitted"], 50);
  EXPECT_EQ(t["coverage"]["diagnostic_lines_omitted"], 10050 + 5025 - 10000);
  EXPECT_EQ(t["coverage"]["omitted_unstructured_lines"], 5025);
  EXPECT_EQ(t["log_sources"].size(), 6u);
  EXPECT_EQ(t["diagnostic_lines"].back()["line"], "error line 10049");
  EXPECT_EQ(t["diagnostic_lines"].back()["source_file"], "corvane-acp-stderr.log.10001");
  // Three lines for each number after the marker, then the record and this line.
  EXPECT_EQ(t["diagnostic_lines"].back()["source_line"], 3 * (10049 - 10002) + 2);
  EXPECT_EQ(t["diagnostic_lines"].back()["collection_line"], 3 * 10049 + 6 + 2);
}

// Records the redaction leaves as they are are copied from their text, the others parsed,
// redacted and written again: the log and the timeline are the same as when every record takes
// the long road. The lines mix records in the written form that need no redaction with ones
// that do (secrets, private members, secret forms in every kind of member), records in other
// forms (blanks, unsorted keys, floats, escapes), markers, records carrying segment members of
// their own, and lines that are no records.
TEST(Timeline, CopiedRecordsEqualRedactedOnes) {
  std::vector<std::string> texts = {"ready_wait", "plain words, nothing hidden: 42 % done",
                                    "token=abc123", "Authorization: Bearer abcdefghijkl0123",
                                    "see https://u:p@h.example/x?key=zz#state=1", "prompt: {\"role\":\"user\"}",
                                    "quote \" and tab \t and nul " + std::string(1, '\0'), "中文 é \x7f",
                                    "sk-ant-api03-" + std::string(40, 'Q') + "zz", "5f0c-" + std::string(30, 'a')};
  for (const ::corvane::test::SecretForm& f : ::corvane::test::secret_forms()) texts.push_back(f.text);
  const std::vector<std::string> names = {"message", "error", "requestId", "run_id", "note", "prompt",
                                          "apiKey", "phase", "source_file"};
  std::string log = marker("corvane-acp-stderr.log.1");
  std::uint64_t n = 0;
  for (const std::string& t : texts)
    for (const std::string& name : names) {
      ++n;
      log += rec({{name, t}, {"timestamp_ms", n}});
      log += rec({{"fields", {{name, t}, {"elapsedMs", n}}}, {"context", {{"instance", n % 3}, {"batch", nullptr}}}});
      log += rec({{"context", {{name, t}}}, {"ok", true}, {"count", -static_cast<std::int64_t>(n)}});
    }
  log += "{\"event\": \"connection_diagnostic\", \"kind\": \"k\"}\n";           // blanks
  log += "{\"kind\":\"k\",\"event\":\"connection_diagnostic\"}\n";             // unsorted
  log += "{\"event\":\"e\",\"n\":1.5,\"timestamp_ms\":2}\n";                   // a float
  log += "{\"event\":\"e\",\"message\":\"\\u0041\\/\"}\n";                   // escapes rewritten
  log += "{\"event\":\"e\",\"source_line\":99,\"zz\":1}\n";                    // its own segment member
  log += "{\"event\":\"e\",\"a\":1,\"a\":2}\n";                                // a key twice: a plain line
  log += "{\"event\":7,\"kind\":\"error\"}\n";                                   // no event name
  log += "{\"event\":\"\\u0064iagnostic_log_source\",\"fields\":{\"filename\":\"x.log\"}}\n";
  log += marker("corvane-acp-stderr.log");
  log += "{\"event\":\"diagnostic_log_source\",\"fields\":{\"filename\":\"q\\\"uote.log\"}}\n";
  log += rec({{"message", "after the quoted segment"}});
  log += "error: Bearer abcdefghijklmnop\r\n" + rec({{"event", "\u00e9v\u00e9nement"}}) + "plain words\n";

  // The long road is taken for some of these lines and the short one for many others.
  std::size_t copied = 0, lines = 0;
  std::vector<CompactMember> members;
  for (std::string_view line : split(log, "\n")) {
    ++lines;
    copied += read_compact_object(line, members) && structured_json_kept(members, true);
  }
  EXPECT_GT(copied, lines / 10);
  EXPECT_LT(copied, lines / 2);

  for (TimelineOptions o : {TimelineOptions{std::size_t{1} << 40, 1}, TimelineOptions{4096, 4}}) {
    const auto copying = build_diagnostics_timeline(log, LogCollectionStatus::ok, o);
    o.copy_kept_records = false;
    const auto redacting = build_diagnostics_timeline(log, LogCollectionStatus::ok, o);
    EXPECT_EQ(copying.redacted_log, redacting.redacted_log) << "chunk " << o.chunk_bytes;
    EXPECT_EQ(dump_compact(copying.timeline), dump_compact(redacting.timeline)) << "chunk " << o.chunk_bytes;
  }
  // What the comparison covers: segments from escaped and quoted markers, and redacted secrets.
  const auto built = build_diagnostics_timeline(log, LogCollectionStatus::ok);
  const json& records = built.timeline["records"];
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const json& r) { return r["source_file"] == "q\"uote.log"; }), 2);
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const json& r) { return r["source_file"] == "x.log"; }), 0);
  for (const ::corvane::test::SecretForm& f : ::corvane::test::secret_forms())
    EXPECT_EQ(built.redacted_log.find(f.secret), std::string::npos) << f.name;
}

}  // namespace timeline_test
}  // namespace corvane::services
