#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/git/git_history.h"
#include "services/git/git_parsers.h"
#include "services/git/git_runner.h"

namespace corvane::services::git {
namespace {

TEST(GitParsers, StatusLines) {
  struct Case {
    std::string line;
    std::optional<GitStatusEntry> entry;
  };
  const std::vector<Case> cases = {
      {"?? a", GitStatusEntry{"a", "??"}},
      {"?? ", std::nullopt},
      {" M src/main.rs", GitStatusEntry{"src/main.rs", " M"}},
      {"M     ", std::nullopt},
      {"R  old name -> new -> name", GitStatusEntry{"name", "R "}},
      {"R  \"old name\" -> \"new name\"", GitStatusEntry{"new name", "R "}},
      {"R  \"a \\\" -> b\" -> c", GitStatusEntry{"c", "R "}},
      {"C  src -> \"copy 1\"", GitStatusEntry{"copy 1", "C "}},
      {"?? \"with blank\"", GitStatusEntry{"with blank", "??"}},
      {"?? \"a\\101b\"", GitStatusEntry{"aAb", "??"}},
      {"?? \"x\\400y\"", GitStatusEntry{"xy", "??"}},
      {"?? \"q\\a\"", GitStatusEntry{"qa", "??"}},
      {"?? \"tail\\\\\"", GitStatusEntry{"tail/", "??"}},
      {"?? \"ends\\\"", GitStatusEntry{"ends", "??"}},
      {"?? \"t\\tb\"", GitStatusEntry{"t\tb", "??"}},
      {"?? dir\\file", GitStatusEntry{"dir/file", "??"}},
      {"UU conflict.txt", GitStatusEntry{"conflict.txt", "UU"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_status_line(c.line), c.entry) << c.line;
}

TEST(GitParsers, NumstatLines) {
  struct Case {
    std::string line;
    std::optional<GitFileChange> change;
  };
  const std::vector<Case> cases = {
      {"3\t1\ta.txt", GitFileChange{"a.txt", "", 3, 1}},
      {"-\t-\tbin.png", GitFileChange{"bin.png", "", 0, 0}},
      {"+4\tx\tb", GitFileChange{"b", "", 4, 0}},
      {"99999999999\t2\tbig", GitFileChange{"big", "", 0, 2}},
      {"1\t2\tpath\twith tab", GitFileChange{"path\twith tab", "", 1, 2}},
      {"1\tonly-one-tab", std::nullopt},
      {"1\t2\t  ", std::nullopt},
      {"0\t0\tsrc/{a => b}.txt", GitFileChange{"src/{a => b}.txt", "", 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_numstat_line(c.line), c.change) << c.line;

  const auto map = parse_numstat_map("1\t1\ta\r\n\n  \n5\t6\ta\n2\t0\tb\rc");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a").additions, 5u) << "a later line for a path wins";
  EXPECT_EQ(map.at("b\rc").additions, 2u) << "a carriage return inside a line stays";
}

TEST(GitParsers, CodesPathsAndBranchLines) {
  EXPECT_EQ(normalize_status_code(""), "  ");
  EXPECT_EQ(normalize_status_code("M"), " M");
  EXPECT_EQ(normalize_status_code("MMX"), "MM");
  EXPECT_EQ(normalize_git_path("  a\\b -> c\\d "), "c/d");
  EXPECT_EQ(literal_pathspec("dir\\a*.txt"), ":(top,literal)dir/a*.txt");

  EXPECT_EQ(parse_branch_ref_line("refs/heads/main\tmain", "local", "main"),
            (GitBranchRef{"main", "refs/heads/main", "local", true}));
  EXPECT_EQ(parse_branch_ref_line("refs/remotes/origin/main\torigin/main", "remote", "origin/main"),
            (GitBranchRef{"origin/main", "refs/remotes/origin/main", "remote", false}))
      << "a remote branch is never current";
  EXPECT_EQ(parse_branch_ref_line("refs/remotes/origin/HEAD\torigin", "remote", "main"), std::nullopt);
  EXPECT_EQ(parse_branch_ref_line("refs/heads/x\t", "local", "main"), std::nullopt);
  EXPECT_EQ(parse_branch_ref_line("refs/heads/x", "local", "main"), std::nullopt);

  EXPECT_EQ(nlohmann::ordered_json(GitFileChange{"p", "M ", 1, 2}).dump(),
            R"({"path":"p","status":"M ","additions":1,"deletions":2})")
      << "the record's keys in their order";
  EXPECT_EQ(summarize({{"a", "", 0xFFFFFFF0u, 1}, {"b", "", 0x20, 2}}),
            (GitChangeSummary{0xFFFFFFFFu, 3})) << "sums saturate instead of wrapping";
}

TEST(GitParsers, CommitLines) {
  EXPECT_EQ(parse_commit_line("h\x1fs\x1f" "Ann\x1f" "2024-01-02T03:04:05+01:00\x1fSubject"),
            (GitCommitEntry{"h", "s", "Subject", "Ann", "2024-01-02T03:04:05+01:00"}));
  EXPECT_EQ(parse_commit_line("h\x1fs\x1f" "Ann\x1f" "d\x1f"), (GitCommitEntry{"h", "s", "", "Ann", "d"}));
  EXPECT_EQ(parse_commit_line("h\x1fs\x1f" "Ann\x1f" "d\x1fpart\x1f" "cut"), (GitCommitEntry{"h", "s", "part", "Ann", "d"}));
  EXPECT_EQ(parse_commit_line("h\x1fs\x1f" "Ann\x1f" "d"), std::nullopt);
}

TEST(GitRunnerTexts, FailureTextAndMissingObjects) {
  EXPECT_EQ(git_command_error("diff", ""), "git diff 执行失败");
  EXPECT_EQ(git_command_error("diff", " \n\r\n "), "git diff 执行失败");
  EXPECT_EQ(git_command_error("status", "fatal: bad\n"), "git status 执行失败: fatal: bad");
  EXPECT_TRUE(is_missing_git_object("fatal: pathspec 'x' did not match"));
  EXPECT_FALSE(is_missing_git_object("Pathspec is written with a capital"));
  EXPECT_TRUE(is_missing_git_object("fatal: path 'a' exists on disk, but not in 'HEAD'"));
  EXPECT_TRUE(is_missing_git_object("fatal: invalid object name 'HEAD'."));
}

}  // namespace
}  // namespace corvane::services::git
