/*
 * Checks SDK log redaction at two levels: the filter that keeps, rewrites or drops a single line,
 * and sanitize_sdk_logs, which finds log paths in captured text and returns excerpts of the files
 * they name. The fixture writes real files into a temporary debug folder, and ref() wraps their
 * paths in the marker line the scan looks for. The tests then read the filename, status and
 * content of the excerpts.
 */
#include "services/redaction/sdk_logs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace corvane::services {
namespace {

namespace fs = std::filesystem;

class SdkLogs : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root / "debug"); }
  fs::path log(const std::string& uuid, const std::string& body) {
    const fs::path p = root / "debug" / ("sdk-" + uuid + ".txt");
    // The temporary stream closes at the end of this statement, so the body is on disk before the
    // path is returned.
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  static std::string ref(const fs::path& p) { return "x SDK debug logs: " + p.string() + "\n"; }
  corvane::test::TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  const fs::path root = dir.path();
};

const char* kA = "0c2a9f39-95e8-4c2b-9c11-6f1d2a3b4c5d";
const char* kB = "1c2a9f39-95e8-4c2b-9c11-6f1d2a3b4c5d";

TEST_F(SdkLogs, LineExcerpts) {
  EXPECT_EQ(redact_diagnostic_line("all good here"), std::nullopt);
  EXPECT_EQ(redact_diagnostic_line("ERROR token=abc"), "ERROR token=[REDACTED]");
  // Only the file name survives; the folders, which hold the user's home path, are cut.
  EXPECT_EQ(redact_diagnostic_line("t SDK debug logs: /home/u/.claude/debug/sdk-x.txt"),
            "t SDK debug logs: sdk-x.txt");
  EXPECT_EQ(redact_diagnostic_line("SDK debug logs:   "), std::nullopt);
  EXPECT_TRUE(is_sdk_log_file_name(std::string("sdk-") + kA + ".txt"));
  EXPECT_TRUE(is_sdk_log_file_name("sdk-0c2a9f3995e84c2b9c116f1d2a3b4c5d.txt"));
  EXPECT_FALSE(is_sdk_log_file_name("sdk-nope.txt"));
}

// The keyword filter matches ASCII letters in any case, anywhere in the line, and nothing
// that only begins like a keyword.
TEST(SdkLogLines, KeywordFilter) {
  struct Case {
    std::string line;
    bool kept;
  };
  // "at" counts in "stack at main.js" but not alone or inside "attic cat". The "\xFF" literal is
  // split because the hex escape would otherwise take the "e" of "error" as another digit.
  const std::vector<Case> cases = {
      {"ERROR", true},           {"x Caused By: y", true},   {"tail ends in timed out", true},
      {"tail ends in timed ou", false}, {"配额限额已满", true}, {"stack at main.js", true},
      {"at", false},             {"attic cat", false},        {"request_id", true},
      {"Segmentation Fault", true}, {"EXIT CODE 1", true},    {"e", false},
      {"\xFF" "error", true},      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(redact_diagnostic_line(c.line).has_value(), c.kept) << c.line;
}

TEST_F(SdkLogs, ExcerptsReferencedFiles) {
  const fs::path a = log(kA,
                         "2024-05-01T10:00:00.123Z warn retry in 2s api_key=sk-1\n"
                         "just chatter\n"
                         "2024-05-01T10:00:05Z HTTP 503 request_id=r1\n");
  const fs::path missing = root / "debug" / (std::string("sdk-") + kB + ".txt");
  // Four references give three excerpts: the repeated path counts once, and the relative path is
  // refused but still reported.
  const std::string stderr_log = ref(a) + ref(a) + ref(missing) + "SDK debug logs: relative/x.txt\n";
  const auto out = sanitize_sdk_logs(stderr_log);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].filename, "rejected-0.txt");  // the last new reference comes first
  EXPECT_EQ(out[0].status, "error");
  EXPECT_EQ(out[1].status, "not_found");
  EXPECT_EQ(out[2].status, "ok");
  const std::string& c = out[2].content;
  // The bounds come from the two kept lines: 10:00:00.123Z is 1714557600123 ms, and 10:00:05Z is
  // 1714557605000 ms.
  EXPECT_NE(c.find("Coverage: first_timestamp_ms=Some(1714557600123), last_timestamp_ms="
                   "Some(1714557605000)"),
            std::string::npos);
  EXPECT_NE(c.find("api_key=[REDACTED]"), std::string::npos);
  EXPECT_EQ(c.find("chatter"), std::string::npos);
  EXPECT_NE(c.find("omitted_non_diagnostic_or_private_lines=1\n"), std::string::npos);
  EXPECT_TRUE(sanitize_sdk_logs("no references\n").empty());
}

TEST_F(SdkLogs, LinksAndLargeFilesAndCollectionLimit) {
  const fs::path target = log(kA, "error secret\n");
  const fs::path link = root / "debug" / (std::string("sdk-") + kB + ".txt");
  fs::create_symlink(target, link);
  auto out = sanitize_sdk_logs(ref(link));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].status, "error");  // never follows a link
  EXPECT_TRUE(out[0].content.empty());

  // 3 << 20 is 3145728 bytes, of which 1 MiB (1048576) is retained. The body has no timestamp,
  // hence the None below.
  const fs::path big = log(kA, std::string(3 << 20, 'a'));
  out = sanitize_sdk_logs(ref(big));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].status, "truncated");
  EXPECT_NE(out[0].content.find("source_bytes=3145728, retained_bytes=1048576"), std::string::npos);
  EXPECT_NE(out[0].content.find("first_timestamp_ms=None"), std::string::npos);

  std::string many;
  // 40 distinct references exceed the limit of 32: indexes 0 to 31 hold excerpts, and index 32 is
  // the notice for the other 8.
  for (int i = 0; i < 40; ++i) many += "SDK debug logs: /nowhere/debug/sdk-" + std::to_string(i) + ".txt\n";
  out = sanitize_sdk_logs(many);
  ASSERT_EQ(out.size(), 33u);
  EXPECT_EQ(out[32].filename, "collection-limit.txt");
  EXPECT_EQ(out[32].content.rfind("8 SDK references omitted", 0), 0u);
  EXPECT_NE(out[32].content.find("[\"unknown\", \"unknown\""), std::string::npos);
}

TEST_F(SdkLogs, FailedConnectionsComeFirst) {
  const fs::path a = log(kA, "error a\n");
  const fs::path b = log(kB, "error b\n");
  // Both records below carry this same context, which ties the failed connection to the log file
  // named kA.
  const std::string ctx = R"("context":{"batch":null,"generation":1,"instance":2},"run_id":"r")";
  const std::string text = ref(a) + ref(b) +
                           R"({"event":"connection_diagnostic","fields":{"status":"failed"},)" + ctx + "}\n" +
                           R"({"fields":{"filename":"sdk-)" + kA + R"(.txt"},"kind":"sdk_debug_log",)" + ctx + "}\n";
  const auto out = sanitize_sdk_logs(text);
  ASSERT_EQ(out.size(), 2u);
  // By recency alone b, referenced last, would lead; the failed connection moves a to the front.
  EXPECT_EQ(out[0].filename, std::string("sdk-") + kA + ".txt");
}

}  // namespace
}  // namespace corvane::services
