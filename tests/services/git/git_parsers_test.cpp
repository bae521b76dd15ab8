/*
 * Feeds literal byte strings to the git output parsers and compares whole result records, so no
 * repository or git process is involved. Status and numstat records end in NUL, which is why most
 * literals carry the `s` suffix: it keeps embedded and trailing zero bytes. Malformed records are
 * skipped without losing the ones after them. The later tests pin the small text helpers and the
 * JSON form of a file change.
 */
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

using namespace std::string_literals;

// Builds an expected entry. `bytes` is given just for a name that is not UTF-8; otherwise
// path_bytes has to stay empty for the comparison to hold.
GitStatusEntry status_entry(std::string path, std::string status, std::optional<std::string> bytes = {}) {
  GitStatusEntry e{std::move(path), std::move(status)};
  e.path_bytes = std::move(bytes);
  return e;
}

TEST(GitParsers, StatusRecords) {
  struct Case {
    std::string bytes;
    std::vector<GitStatusEntry> entries;
  };
  const std::vector<Case> cases = {
      {"?? a\0"s, {status_entry("a", "??")}},
      {"?? \0 M src/main.rs\0"s, {status_entry("src/main.rs", " M")}},
      {"R  new name\0old name\0?? b\0"s, {status_entry("new name", "R "), status_entry("b", "??")}},
      {"C  copy -> 1\0src\0"s, {status_entry("copy -> 1", "C ")}},
      {" R new\0old\0"s, {status_entry("new", " R")}},
      {"?? \"quoted\" t\tb\0?? dir\\file\0"s, {status_entry("\"quoted\" t\tb", "??"), status_entry("dir\\file", "??")}},
      {"?? line\nfeed", {status_entry("line\nfeed", "??")}},
      {"UU conflict.txt\0"s, {status_entry("conflict.txt", "UU")}},
      {"?? bad\xff name\0"s, {status_entry("bad\xEF\xBF\xBD name", "??", "bad\xff name")}},
      {"M\0?? x\0"s, {status_entry("x", "??")}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_status_records(c.bytes), c.entries) << c.bytes;
}

TEST(GitParsers, NumstatRecords) {
  struct Case {
    std::string bytes;
    std::vector<GitFileChange> changes;
  };
  GitFileChange bad{"bad\xEF\xBF\xBD", "", 1, 0};
  bad.path_bytes = "bad\xfe";
  // Just the first two tabs split a record, so a path may hold tabs itself. A count that is no
  // number or exceeds 32 bits, like 99999999999, becomes 0 while the record stays. An empty path
  // marks a rename whose old and new names follow as two records; if the new one is missing,
  // nothing is reported.
  const std::vector<Case> cases = {
      {"3\t1\ta.txt\0"s, {{"a.txt", "", 3, 1}}},
      {"-\t-\tbin.png\0"s, {{"bin.png", "", 0, 0}}},
      {"+4\tx\tb\0"s, {{"b", "", 4, 0}}},
      {"99999999999\t2\tbig\0"s, {{"big", "", 0, 2}}},
      {"1\t2\tpath\twith tab\0"s, {{"path\twith tab", "", 1, 2}}},
      {"1\tonly-one-tab\0" "2\t0\tnext\0"s, {{"next", "", 2, 0}}},
      {"0\t0\t\0src/a.txt\0src/b.txt\0"s, {{"src/b.txt", "", 0, 0}}},
      {"0\t0\t\0old\0"s, {}},
      {"1\t0\tbad\xfe\0"s, {bad}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_numstat_records(c.bytes), c.changes) << c.bytes;

  // An octal escape takes at most three digits, so `\0005` is a NUL followed by the character 5.
  // The four records give three keys because "a" occurs twice.
  const auto map = parse_numstat_map("1\t1\ta\0005\t6\ta\0002\t0\tb\rc\0001\t0\tbad\xfe\0"s);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("a").additions, 5u) << "a later record for a path wins";
  EXPECT_EQ(map.at("b\rc").additions, 2u) << "a carriage return in a name stays";
  EXPECT_EQ(map.at("bad\xfe").path_bytes, "bad\xfe") << "keyed by the exact bytes";
}

TEST(GitParsers, CodesPathsAndBranchLines) {
  // The result has exactly two columns: a single letter goes to the second one, and longer codes
  // are cut.
  EXPECT_EQ(normalize_status_code(""), "  ");
  EXPECT_EQ(normalize_status_code("M"), " M");
  EXPECT_EQ(normalize_status_code("MMX"), "MM");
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
  // rawPath is the Base64 form of path_bytes, here the two bytes 62 FF.
  GitFileChange bad{"b\xEF\xBF\xBD", "??", 0, 0};
  bad.path_bytes = "b\xff";
  EXPECT_EQ(nlohmann::ordered_json(bad).dump(),
            R"({"path":"b)" "\xEF\xBF\xBD" R"(","rawPath":"Yv8=","status":"??","additions":0,"deletions":0})")
      << "the exact bytes of a name that is not UTF-8 follow its text";
  // 0xFFFFFFF0 + 0x20 is 0x100000010, which would wrap to 0x10 in 32 bits.
  EXPECT_EQ(summarize({{"a", "", 0xFFFFFFF0u, 1}, {"b", "", 0x20, 2}}),
            (GitChangeSummary{0xFFFFFFFFu, 3})) << "sums saturate instead of wrapping";
}

TEST(GitParsers, CommitLines) {
  // The literals are split after some `\x1f` because a hex escape would swallow a following hex
  // digit such as the A of Ann.
  EXPECT_EQ(parse_commit_line("h\x1fs\x1f" "Ann\x1f" "2024-01-02T03:04:05+01:00\x1fSubject"),
            (GitCommitEntry{"h", "s", "Subject", "Ann", "2024-01-02T03:04:05+01:00"}));
  // The fourth separator is required even when the subject is empty, and a fifth one ends the
  // subject.
  EXPECT_EQ(parse_commit_line("h\x1fs\x1f" "Ann\x1f" "d\x1f"), (GitCommitEntry{"h", "s", "", "Ann", "d"}));
  EXPECT_EQ(parse_commit_line("h\x1fs\x1f" "Ann\x1f" "d\x1fpart\x1f" "cut"), (GitCommitEntry{"h", "s", "part", "Ann", "d"}));
  EXPECT_EQ(parse_commit_line("h\x1fs\x1f" "Ann\x1f" "d"), std::nullopt);
}

TEST(GitRunnerTexts, FailureTextAndMissingObjects) {
  // Output that is blank after trimming adds no colon and no detail.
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
