// Rotated logs in the private folder: the order of the copies, nothing emptied or lost while
// several threads write past the cap, a text larger than the cap, and a copy's name that
// cannot be replaced.
#include "platform/log_rotation.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

class RotatedLog : public ::testing::Test {
 protected:
  RotatedLog() { ::chmod(tmp_.path().c_str(), 0700); }
  ~RotatedLog() override { set_rotated_log_max_bytes(previous_cap_); }

  fs::path file(const std::string& suffix = "") const { return tmp_.path() / "corvane" / ("test.log" + suffix); }
  std::vector<std::string> lines(const std::string& suffix = "") const {
    std::ifstream in(file(suffix));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void append(const std::string& text) { ASSERT_TRUE(append_rotated_log("test.log", text).ok()); }

  test::TempDir tmp_;
  test::ScopedEnv run_{"XDG_RUNTIME_DIR", tmp_.path().string()};
  std::uint64_t previous_cap_ = set_rotated_log_max_bytes(100);
};

TEST_F(RotatedLog, CopiesMoveOneStepAndOnlyTheOldestIsDiscarded) {
  // 24-byte lines, four to a 100-byte file: 24 lines fill the live file and the four copies
  // once over, so the first four are the only ones gone.
  for (int i = 0; i < 24; ++i) append("line " + std::string(18 - std::to_string(i).size(), '0') + std::to_string(i) + "\n");
  const std::vector<std::string> order = {".old", ".3", ".2", ".1", ""};
  int next = 4;
  for (const auto& suffix : order) {
    SCOPED_TRACE(suffix);
    const auto got = lines(suffix);
    ASSERT_EQ(got.size(), 4u);
    for (const auto& l : got) EXPECT_TRUE(l.ends_with(std::to_string(next++))) << l;
    EXPECT_LE(fs::file_size(file(suffix)), 100u);
    struct stat st {};
    ASSERT_EQ(::lstat(file(suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(RotatedLog, ATextLargerThanTheCapStartsAFreshFileWhole) {
  append("small\n");
  const std::string big(250, 'b');
  append(big + "\n");
  EXPECT_EQ(lines(".1"), std::vector<std::string>{"small"});
  EXPECT_EQ(lines(), std::vector<std::string>{big});
  // An empty live file is never rotated, however large the text.
  fs::remove(file());
  append(big + "\n");
  EXPECT_EQ(lines(".1"), std::vector<std::string>{"small"});
  EXPECT_EQ(lines(), std::vector<std::string>{big});
  EXPECT_FALSE(fs::exists(file(".2")));
}

TEST_F(RotatedLog, ACopyThatCannotBeReplacedKeepsEveryLineInTheLiveFile) {
  fs::create_directories(file(".old"));
  // Fill live, .1, .2 and .3; the next rotation would move .3 onto the folder.
  for (int i = 0; i < 16; ++i) append(std::string(24, 'a') + "\n");
  ASSERT_TRUE(fs::exists(file(".3")));
  for (int i = 0; i < 8; ++i) append(std::string(24, 'z') + "\n");
  EXPECT_EQ(lines(".3").size(), 4u);
  const auto live = lines();
  ASSERT_EQ(live.size(), 12u);  // its own four and the eight that found no room
  EXPECT_EQ(live.back(), std::string(24, 'z'));
  EXPECT_TRUE(fs::is_directory(file(".old")));
}

TEST_F(RotatedLog, ConcurrentWritersPastTheCapLoseNoLine) {
  set_rotated_log_max_bytes(64 * 1024);
  constexpr int kThreads = 6;
  constexpr int kLines = 2000;  // 6 x 2000 x ~23 bytes: about 4.3 files, so nothing reaches past ".old"
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        (void)append_rotated_log("test.log", "writer " + std::to_string(t) + " line " + std::to_string(i) + " ....\n");
    });
  for (auto& w : writers) w.join();
  std::vector<std::vector<int>> seen(kThreads);
  for (const std::string suffix : {".old", ".3", ".2", ".1", ""}) {
    if (!fs::exists(file(suffix))) continue;
    EXPECT_GT(fs::file_size(file(suffix)), 0u) << suffix;
    for (const auto& l : lines(suffix)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(l.c_str(), "writer %d line %d ....", &t, &i), 2) << l;
      seen[t].push_back(i);
    }
  }
  EXPECT_TRUE(fs::exists(file(".3")));
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[t][i], i);  // each writer's lines in order
  }
}

}  // namespace
}  // namespace corvane::platform
