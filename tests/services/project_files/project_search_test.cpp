// The project file search on real temporary trees: the walker's ignore rules checked against
// `git check-ignore` on the same tree, smart case, limits, binary and UTF-16 files, columns,
// and the basic search that answers when the pattern does not compile.
#include "services/project_files/project_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "core/text.h"
#include "services/project_files/ignore_rules.h"
#include "support/test_util.h"

namespace corvane::services::project_files {
namespace project_search_test {

using corvane::test::ScopedEnv;
using corvane::test::TempDir;
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::set<std::string> walked(const fs::path& root, bool hidden = true) {
  std::set<std::string> out;
  Status s = walk_project_files(root, hidden, nullptr, [&](std::string_view rel, std::string_view) {
    out.emplace(rel);
    return true;
  });
  EXPECT_TRUE(s.ok()) << (s ? "" : s.error().text());
  return out;
}

class ProjectSearch : public ::testing::Test {
 protected:
  void SetUp() override { root = fs::canonical(tmp.path()) / "proj"; fs::create_directories(root); }
  FileSearchResult search(const std::string& query, SearchOptions o = {}) {
    auto r = search_project_files(root.string(), query, o, nullptr);
    EXPECT_TRUE(r.ok()) << query << ": " << (r ? "" : r.error().text());
    return r ? *r : FileSearchResult{};
  }
  std::set<std::string> group_paths(const FileSearchResult& r) {
    std::set<std::string> out;
    for (const auto& g : r.content_groups) out.insert(g.path);
    return out;
  }
  TempDir tmp;
  fs::path root;
};

TEST(IgnoreRules, TranslatesGitignorePatterns) {
  struct Case {
    std::string pattern, path;
    bool is_dir;
    IgnoreMatch want;
  } cases[] = {
      {"*.log", "a.log", false, IgnoreMatch::ignore},
      {"*.log", "deep/er/a.log", false, IgnoreMatch::ignore},
      {"/root.txt", "sub/root.txt", false, IgnoreMatch::none},
      {"/root.txt", "root.txt", false, IgnoreMatch::ignore},
      {"build/", "build", false, IgnoreMatch::none},
      {"build/", "x/build", true, IgnoreMatch::ignore},
      {"doc/*.txt", "doc/a.txt", false, IgnoreMatch::ignore},
      {"doc/*.txt", "doc/sub/a.txt", false, IgnoreMatch::none},
      {"doc/**/a.txt", "doc/x/y/a.txt", false, IgnoreMatch::ignore},
      {"doc/**/a.txt", "doc/a.txt", false, IgnoreMatch::ignore},
      {"**/gen", "a/b/gen", true, IgnoreMatch::ignore},
      {"out/**", "out/x/y", false, IgnoreMatch::ignore},
      {"f?o", "fxo", false, IgnoreMatch::ignore},
      {"f?o", "f/o", false, IgnoreMatch::none},
      {"[abc].c", "b.c", false, IgnoreMatch::ignore},
      {"[!abc].c", "b.c", false, IgnoreMatch::none},
      {"\\#hash", "#hash", false, IgnoreMatch::ignore},
      {"trail\\ ", "trail ", false, IgnoreMatch::ignore},
      {"Case.txt", "case.txt", false, IgnoreMatch::none},
  };
  for (const auto& c : cases) {
    auto rules = IgnoreFile::parse(c.pattern);
    ASSERT_TRUE(rules) << c.pattern;
    EXPECT_EQ(rules->match(c.path, c.is_dir), c.want) << c.pattern << " vs " << c.path;
  }
  auto rules = IgnoreFile::parse("# comment\n*.tmp\n!keep.tmp\n\n");
  EXPECT_EQ(rules->match("x.tmp", false), IgnoreMatch::ignore);
  EXPECT_EQ(rules->match("keep.tmp", false), IgnoreMatch::whitelist);
  EXPECT_FALSE(IgnoreFile::parse("# only a comment\n\n"));
}

TEST_F(ProjectSearch, WalkerAgreesWithGitCheckIgnore) {
  if (run("command -v git").empty()) GTEST_SKIP() << "git is not installed";
  ScopedEnv home("HOME", tmp.path().string());  // no user excludes of the machine
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  write(tmp.path() / ".config" / "git" / "ignore", "*.global\n");
  run("git init -q " + root.string());
  write(root / ".gitignore",
        "*.log\n!important.log\n/build/\ndocs/**/*.tmp\nnested/deep/\n*.o\n!keep/*.o\n"
        "sp\\ ace\n[Tt]emp*\n");
  write(root / "sub" / ".gitignore", "local.txt\n/anchored.txt\n!../x\n");
  write(root / ".git" / "info" / "exclude", "excluded.md\n");
  for (const char* f :
       {"a.log", "important.log", "build/out.c", "src/build/keep.c", "docs/a/b/c.tmp",
        "docs/top.tmp", "nested/deep/x.c", "nested/shallow.c", "m.o", "keep/m.o", "sp ace",
        "Temp1", "temp2", "src/main.c", "sub/local.txt", "sub/anchored.txt", "sub/in/anchored.txt",
        "sub/in/local.txt", "excluded.md", "x.global", "README.md", "a b/c.txt", ".env"})
    write(root / f, "x");

  const std::set<std::string> ours = walked(root);
  std::set<std::string> git_kept;
  const std::string listing = run("cd " + root.string() +
                                  " && git ls-files --others --exclude-standard --cached");
  for (std::string_view line : split_lines(listing)) {
    if (line.empty() || line == ".gitignore" || line == "sub/.gitignore") continue;
    git_kept.emplace(line);
  }
  // Also ask check-ignore path by path, the rule this walk must follow.
  for (const std::string& f : ours) {
    const std::string out = run("cd " + root.string() + " && git check-ignore -q -- '" + f +
                                "' && echo ignored");
    EXPECT_EQ(out, "") << f << " is ignored by git but walked";
  }
  std::set<std::string> ours_without_ignore_files = ours;
  ours_without_ignore_files.erase(".gitignore");
  ours_without_ignore_files.erase("sub/.gitignore");
  EXPECT_EQ(ours_without_ignore_files, git_kept);
}

TEST_F(ProjectSearch, IgnoreFilesOutsideGitAndHiddenAndCommonFolders) {
  write(root / ".ignore", "skipped.txt\n");
  write(root / ".gitignore", "not-applied.txt\n");  // no git work tree here
  for (const char* f : {"skipped.txt", "not-applied.txt", "kept.txt", ".env", ".hidden/x.txt",
                        "node_modules/m.js", "a/target/t.rs", "dist", "src/.git/config"})
    write(root / f, "x");
  fs::create_symlink(root / "kept.txt", root / "link.txt");
  EXPECT_EQ(walked(root), (std::set<std::string>{".env", ".gitignore", ".hidden/x.txt", ".ignore",
                                                 "kept.txt", "not-applied.txt"}));
  EXPECT_EQ(walked(root, false), (std::set<std::string>{"kept.txt", "not-applied.txt"}));
  // The ignore files of the folders above the root count too.
  write(root.parent_path() / ".ignore", "proj/kept.txt\n");
  EXPECT_FALSE(walked(root, false).contains("kept.txt"));
}

TEST_F(ProjectSearch, SmartCaseInContentsAndNames) {
  write(root / "a.txt", "MAIN\nMain\nmain\n");
  write(root / "MainFile.txt", "nothing\n");
  FileSearchResult lower = search("main");
  EXPECT_EQ(lower.content_match_count, 3u);
  EXPECT_EQ(lower.filename_match_count, 1u) << "MainFile.txt by its lowered name";
  FileSearchResult upper = search("Main");
  EXPECT_EQ(upper.content_match_count, 1u);
  ASSERT_EQ(upper.content_groups.size(), 1u);
  EXPECT_EQ(upper.content_groups[0].matches[0].line, 2u);
  EXPECT_EQ(upper.content_groups[0].language, "text");
  EXPECT_EQ(upper.filename_match_count, 1u);

  struct Case {
    const char* pattern;
    bool ignores_case;
  } cases[] = {{"main", true}, {"Main", false}, {"\\w+", false}, {"\\p{Lu}x", true},
               {"[A-Z]", false}, {"a\\.b", true}, {"(?i)X", false}, {"é", true}, {"É", false}};
  for (const auto& c : cases) EXPECT_EQ(pattern_ignores_case(c.pattern), c.ignores_case) << c.pattern;
}

TEST_F(ProjectSearch, PatternsInContentsPlainTextInNames) {
  write(root / "x.txt", "abc\n");
  write(root / "a.c", "nothing\n");
  FileSearchResult r = search("a.c");
  EXPECT_EQ(group_paths(r), (std::set<std::string>{"x.txt"}));
  ASSERT_EQ(r.filename_matches.size(), 1u);
  EXPECT_EQ(r.filename_matches[0].path, "a.c");

  // Not a valid pattern: the basic search answers with a literal, ASCII-case-blind test.
  write(root / "y.txt", "call FOO( here\n");
  FileSearchResult basic = search("foo(");
  EXPECT_EQ(group_paths(basic), (std::set<std::string>{"y.txt"}));
  EXPECT_EQ(basic.content_groups[0].matches[0].start_column, 6u);
}

TEST_F(ProjectSearch, LimitsCountsAndTruncation) {
  for (int i = 0; i < 3; ++i) write(root / ("f" + std::to_string(i) + ".txt"), std::string(300, 'x') + "\n");
  SearchOptions o;
  o.content_limit = 200;
  FileSearchResult fast = search("x", o);
  EXPECT_EQ(fast.content_groups.size(), 3u);
  for (const auto& g : fast.content_groups) EXPECT_EQ(g.matches.size(), 200u);
  EXPECT_EQ(fast.content_match_count, 900u);
  EXPECT_TRUE(fast.truncated);

  auto basic = basic_search(root, "x", o, nullptr);
  ASSERT_TRUE(basic.ok());
  EXPECT_EQ(basic->content_groups.size(), 1u);
  EXPECT_EQ(basic->content_groups[0].matches.size(), 200u);
  EXPECT_EQ(basic->content_match_count, 200u);
  EXPECT_TRUE(basic->truncated);

  for (int i = 0; i < 250; ++i) write(root / "names" / ("match" + std::to_string(i)), "");
  o.filename_limit = 200;
  o.content_limit = 0;
  FileSearchResult names = search("match", o);
  EXPECT_EQ(names.filename_matches.size(), 200u);
  EXPECT_EQ(names.filename_match_count, 201u);
  EXPECT_TRUE(names.content_groups.empty());
  EXPECT_EQ(names.content_match_count, 0u);
  EXPECT_FALSE(names.truncated);
  o.filename_limit = 0;  // bounded to 1
  FileSearchResult one = search("match", o);
  EXPECT_EQ(one.filename_matches.size(), 1u);
  EXPECT_EQ(one.filename_match_count, 2u);

  auto empty = search_project_files("/no/such/root", "  \u3000 ", {}, nullptr);
  ASSERT_TRUE(empty.ok()) << "a blank query never looks at the root";
  EXPECT_EQ(empty->to_json().dump(),
            R"({"contentGroups":[],"contentMatchCount":0,"filenameMatchCount":0,"filenameMatches":[],"truncated":false})");
  EXPECT_EQ(search_project_files("/no/such/root", "x", {}, nullptr).error().text(),
            "No such file or directory (os error 2)");
}

TEST_F(ProjectSearch, BinaryUtf16SizeLimitAndLineEnds) {
  write(root / "nul.bin", std::string("needle\n\0needle\n", 15));
  write(root / "late_nul.txt",
        "needle\n" + std::string(70'000, ' ') + "\nneedle\n" + std::string("\0", 1) + "needle\n");
  write(root / "bell.txt", "\x07 needle\n");
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("line one\r\nthe needle\r\n")) utf16 += std::string{c, '\0'};
  write(root / "utf16.txt", utf16);
  write(root / "exact.txt", "needle" + std::string(1'048'576 - 6, ' '));
  write(root / "over.txt", "needle" + std::string(1'048'577 - 6, ' '));
  write(root / "crlf.txt", "a needle\r\n");
  FileSearchResult r = search("needle");
  std::map<std::string, const ContentMatchGroup*> by_path;
  for (const auto& g : r.content_groups) by_path[g.path] = &g;
  EXPECT_FALSE(by_path.contains("nul.bin")) << "a NUL near the start: no matches at all";
  ASSERT_TRUE(by_path.contains("late_nul.txt"));
  EXPECT_EQ(by_path["late_nul.txt"]->matches.size(), 1u) << "what came before the NUL's block";
  EXPECT_TRUE(by_path.contains("bell.txt")) << "only NUL marks binary for the fast search";
  ASSERT_TRUE(by_path.contains("utf16.txt"));
  EXPECT_EQ(by_path["utf16.txt"]->matches[0].preview, "the needle");
  EXPECT_EQ(by_path["utf16.txt"]->matches[0].line, 2u);
  EXPECT_TRUE(by_path.contains("exact.txt"));
  EXPECT_FALSE(by_path.contains("over.txt"));
  ASSERT_TRUE(by_path.contains("crlf.txt"));
  EXPECT_EQ(by_path["crlf.txt"]->matches[0].preview, "a needle");

  auto basic = basic_search(root, "needle", {}, nullptr);
  ASSERT_TRUE(basic.ok());
  std::set<std::string> basic_paths;
  for (const auto& g : basic->content_groups) basic_paths.insert(g.path);
  EXPECT_FALSE(basic_paths.contains("bell.txt")) << "the basic search passes over 0x07 files";
}

TEST(ProjectSearchColumns, CountUtf16Units) {
  EXPECT_EQ(utf16_column("aaaa", 0), 1u);
  EXPECT_EQ(utf16_column("aaaa", 2), 3u);
  const std::string line = "é\xF0\x9D\x84\x9Ex";  // é, U+1D11E, x
  EXPECT_EQ(utf16_column(line, line.size() - 1), 4u);
  EXPECT_EQ(utf16_column(line, line.size()), 5u);
}

TEST_F(ProjectSearch, RepeatedAndOverlappingOccurrences) {
  write(root / "a.txt", "aaaa\nfoo foo foo\n");
  FileSearchResult r = search("aa");
  ASSERT_EQ(r.content_groups.size(), 1u);
  const auto& m = r.content_groups[0].matches;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].start_column, 1u);
  EXPECT_EQ(m[0].end_column, 3u);
  EXPECT_EQ(m[1].start_column, 3u);
  EXPECT_EQ(m[1].end_column, 5u);
  EXPECT_EQ(search("foo").content_match_count, 3u);
}

TEST_F(ProjectSearch, PatternsWithQuantifiersAroundLiterals) {
  write(root / "a.cpp", "auto x = static_cast<int>(y);\nac abc abbc\nnothing here\n");
  write(root / "b.cpp", "no casts\n");
  struct Case {
    const char* pattern;
    std::uint64_t count;
  } cases[] = {{"\\w+_cast<", 1}, {"ab?c", 2}, {"ab+c", 2}, {"ab*c", 3}, {"a(bb)?c", 2},
               {"Nothing|nothing", 1}, {"x = st", 1}, {"ab{2}c", 1}};
  for (const auto& c : cases) EXPECT_EQ(search(c.pattern).content_match_count, c.count) << c.pattern;
}

TEST_F(ProjectSearch, CancelledSearchGivesNoResult) {
  write(root / "a.txt", "x\n");
  CancelFlag cancel{true};
  auto r = search_project_files(root.string(), "x", {}, &cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kSearchCancelled);
}

}  // namespace project_search_test
}  // namespace corvane::services::project_files
