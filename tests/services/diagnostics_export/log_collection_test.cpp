// The agent log collector over real files: absent, rotated, larger than the budget, changed
// while read, and things planted under the log's name that must never be followed or waited on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json_strict.h"
#include "services/diagnostics_export/log_collection.h"
#include "support/test_util.h"

namespace corvane::services {
namespace log_collection_test {

namespace fs = std::filesystem;
using nlohmann::json;
using corvane::test::TempDir;
using corvane::test::write_file;

struct Piece {
  json fields;
  std::string bytes;  // the retained bytes, without the collector's own line feed
};

// The text cut back into its source lines and the bytes after each.
std::vector<Piece> pieces(const std::string& text) {
  std::vector<Piece> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lf = text.find('\n', pos);
    auto line = parse_json_strict(std::string_view(text).substr(pos, lf - pos));
    EXPECT_TRUE(line && (*line)["event"] == "diagnostic_log_source") << text.substr(pos, 200);
    if (!line) return out;
    pos = lf + 1;
    Piece p{(*line)["fields"], {}};
    if (p.fields.contains("retained_bytes")) {
      const auto n = p.fields["retained_bytes"].get<std::size_t>();
      p.bytes = text.substr(pos, n);
      pos += n;
      EXPECT_EQ(text[pos], '\n');
      ++pos;
    }
    out.push_back(std::move(p));
  }
  return out;
}

class LogCollection : public ::testing::Test {
 protected:
  fs::path log() const { return dir.path() / "corvane-acp-stderr.log"; }
  TempDir dir;
};

TEST_F(LogCollection, NoFilesGiveOneNotFoundLine) {
  CollectedLog got = read_log_with_rotations(log());
  EXPECT_EQ(got.status, LogCollectionStatus::not_found);
  EXPECT_EQ(got.text,
            "{\"event\":\"diagnostic_log_source\",\"fields\":{\"filename\":\"corvane-acp-stderr.log\","
            "\"status\":\"not_found\"}}\n");
}

TEST_F(LogCollection, AnOlderCopyAloneIsReadWholeAndOk) {
  write_file(dir.path() / "corvane-acp-stderr.log.1", "0123456789");
  CollectedLog got = read_log_with_rotations(log());
  EXPECT_EQ(got.status, LogCollectionStatus::ok);
  auto p = pieces(got.text);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].fields["status"], "not_found");
  EXPECT_EQ(p[1].fields["filename"], "corvane-acp-stderr.log.1");
  EXPECT_EQ(p[1].fields["status"], "ok");
  EXPECT_EQ(p[1].fields["source_bytes"], 10);
  EXPECT_EQ(p[1].fields["start_offset_bytes"], 0);
  EXPECT_EQ(p[1].fields["end_offset_bytes"], 10);
  EXPECT_EQ(p[1].fields["discarded_partial_line_bytes"], 0);
  EXPECT_TRUE(p[1].fields["modified_at_ms"].is_number_unsigned());
  EXPECT_EQ(p[1].bytes, "0123456789");
}

TEST_F(LogCollection, ALogPastTheBudgetKeepsItsTailFromALineStartAndStarvesOlderCopies) {
  constexpr std::uint64_t budget = kLogCollectionBudget;
  // 60 MiB of 100-byte lines, shifted by 37 bytes so the cut falls inside a line.
  std::string big(37, 'h');
  big.back() = '\n';
  const std::string line = std::string(99, 'x') + "\n";
  while (big.size() < 60u * 1048576u) big += line;
  big.resize(60u * 1048576u);
  write_file(log(), big);
  write_file(dir.path() / "corvane-acp-stderr.log.2", "older\n");
  write_file(dir.path() / "corvane-acp-stderr.log.old", "");
  CollectedLog got = read_log_with_rotations(log());
  EXPECT_EQ(got.status, LogCollectionStatus::truncated);
  auto p = pieces(got.text);
  ASSERT_EQ(p.size(), 3u);
  const std::uint64_t start = big.size() - budget;
  const auto first_lf = big.find('\n', start);
  const std::uint64_t discarded = first_lf - start + 1;
  EXPECT_EQ(p[0].fields["status"], "truncated");
  EXPECT_EQ(p[0].fields["discarded_partial_line_bytes"], discarded);
  EXPECT_EQ(p[0].fields["start_offset_bytes"], start + discarded);
  EXPECT_EQ(p[0].fields["end_offset_bytes"], big.size());
  EXPECT_EQ(p[0].fields["retained_bytes"], budget - discarded);
  EXPECT_TRUE(p[0].bytes == std::string_view(big).substr(start + discarded));
  // The budget is spent: a non-empty copy is truncated to nothing, an empty one is whole.
  EXPECT_EQ(p[1].fields["filename"], "corvane-acp-stderr.log.2");
  EXPECT_EQ(p[1].fields["status"], "truncated");
  EXPECT_EQ(p[1].fields["retained_bytes"], 0);
  EXPECT_EQ(p[1].fields["start_offset_bytes"], 6);
  EXPECT_EQ(p[1].fields["end_offset_bytes"], 6);
  EXPECT_EQ(p[2].fields["filename"], "corvane-acp-stderr.log.old");
  EXPECT_EQ(p[2].fields["status"], "ok");
}

TEST_F(LogCollection, ALogOfExactlyTheBudgetIsWhole) {
  std::string exact(kLogCollectionBudget, 'a');
  exact[100] = '\n';
  write_file(log(), exact);
  write_file(dir.path() / "corvane-acp-stderr.log.1", "x\n");
  CollectedLog got = read_log_with_rotations(log());
  auto p = pieces(got.text);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].fields["status"], "ok");
  EXPECT_EQ(p[0].fields["discarded_partial_line_bytes"], 0);
  EXPECT_EQ(p[0].fields["retained_bytes"], kLogCollectionBudget);
  EXPECT_EQ(p[1].fields["status"], "truncated");  // nothing of the budget is left
  EXPECT_EQ(got.status, LogCollectionStatus::truncated);
}

// The agent keeps writing while the export reads: bytes written after the size was taken are
// read too (up to the budget), and the source then says it changed (truncated, its end past the
// size it reported), never ok with more bytes than it claims.
TEST_F(LogCollection, ALogGrowingDuringTheReadIsTruncatedWithItsEndPastItsSize) {
  const std::string head = std::string(4u << 20, 'h') + "\n";
  const std::string line = std::string(63, 'g') + "\n";
  write_file(log(), head);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int fd = ::open(log().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint64_t written = head.size();
    while (!stop.load() && written < (48u << 20)) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      written += line.size();
    }
    ::close(fd);
  });
  bool grew = false;
  int steady = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!grew && std::chrono::steady_clock::now() < until) {
    CollectedLog got = read_log_with_rotations(log(), 64u << 20);
    auto p = pieces(got.text);
    ASSERT_EQ(p.size(), 1u);
    const auto& f = p[0].fields;
    const auto size = f["source_bytes"].get<std::uint64_t>();
    const auto end = f["end_offset_bytes"].get<std::uint64_t>();
    ASSERT_EQ(f["start_offset_bytes"], 0);
    ASSERT_EQ(f["retained_bytes"], end);
    ASSERT_EQ(p[0].bytes.size(), end);
    // Whatever was read is the file as written: the head, then whole or cut copies of the line.
    ASSERT_TRUE(std::string_view(p[0].bytes).starts_with(head));
    for (std::size_t at = head.size(); at < end; at += line.size())
      ASSERT_TRUE(std::string_view(line).starts_with(std::string_view(p[0].bytes).substr(at, line.size())))
          << "at " << at;
    if (end == size) {
      EXPECT_EQ(f["status"], "ok");
      EXPECT_EQ(got.status, LogCollectionStatus::ok);
      ++steady;
      continue;
    }
    grew = true;
    EXPECT_GT(end, size);
    EXPECT_EQ(f["status"], "truncated");
    EXPECT_EQ(got.status, LogCollectionStatus::truncated);
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(grew) << "no read saw the file grow (" << steady << " reads saw it steady)";
}

TEST_F(LogCollection, ATailWithoutLineFeedIsDiscardedWhole) {
  write_file(log(), std::string(300, 'z'));
  CollectedLog got = read_log_with_rotations(log(), 100);
  auto p = pieces(got.text);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].fields["status"], "truncated");
  EXPECT_EQ(p[0].fields["retained_bytes"], 0);
  EXPECT_EQ(p[0].fields["discarded_partial_line_bytes"], 100);
  EXPECT_EQ(p[0].fields["start_offset_bytes"], p[0].fields["end_offset_bytes"]);
  EXPECT_EQ(got.status, LogCollectionStatus::truncated);
}

TEST_F(LogCollection, AFileEndingInALineFeedIsFollowedByAnEmptyLine) {
  write_file(log(), "a\n");
  CollectedLog got = read_log_with_rotations(log());
  EXPECT_TRUE(got.text.ends_with("}}\na\n\n"));
  EXPECT_EQ(got.status, LogCollectionStatus::ok);
}

// A folder, a FIFO and a link under the live log's name: "error", never followed, never waited
// on (a FIFO opened for reading would block until a writer came).
TEST_F(LogCollection, ThingsPlantedUnderTheNameAreErrorsAndNeverFollowed) {
  write_file(dir.path() / "secret.txt", "not for the archive\n");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    bool metadata;  // whether the line carries the eight fields
  };
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, true},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"link", [&](const fs::path& p) { fs::create_symlink(dir.path() / "secret.txt", p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const fs::path live = d.path() / "corvane-acp-stderr.log";
    c.plant(live);
    CollectedLog got = read_log_with_rotations(live);
    EXPECT_EQ(got.status, LogCollectionStatus::error);
    EXPECT_EQ(got.text.find("not for the archive"), std::string::npos);
    auto p = pieces(got.text);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].fields["status"], "error");
    EXPECT_EQ(p[0].fields.contains("retained_bytes"), c.metadata);
    if (c.metadata) EXPECT_EQ(p[0].fields["retained_bytes"], 0);
  }
}

TEST_F(LogCollection, AReadCopyBesideAFailedLiveLogMakesTheCollectionTruncated) {
  fs::create_directory(log());
  write_file(dir.path() / "corvane-acp-stderr.log.3", "kept\n");
  CollectedLog got = read_log_with_rotations(log());
  EXPECT_EQ(got.status, LogCollectionStatus::truncated);
  EXPECT_NE(got.text.find("kept\n"), std::string::npos);
}

TEST_F(LogCollection, ANameThatIsNotUnicodeIsAnErrorWithNoText) {
  CollectedLog got = read_log_with_rotations(dir.path() / std::string("log-\xff\xfe"));
  EXPECT_EQ(got.status, LogCollectionStatus::error);
  EXPECT_TRUE(got.text.empty());
  EXPECT_EQ(read_log_with_rotations(fs::path("/")).status, LogCollectionStatus::error);
}

}  // namespace log_collection_test
}  // namespace corvane::services
