// The project file search on real temporary trees: the walker's ignore rules checked against
// `git check-ignore` on the same tree, smart case, limits, binary and UTF-16 files, columns,
// and the basic search that answers when the pattern does not compile; long lines with many
// matches, the bound on a reply, patterns that could cross lines, links out of the project and
// link loops, names that are not UTF-8, and literals written as code escapes.
#include "services/project_files/project_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "core/base64.h"
#include "core/text.h"
#include "services/project_files/project_reader.h"
#include "services/project_files/ignore_rules.h"
#include "support/test_util.h"

namespace corvane::services::project_files {
namespace project_search_test {

using corvane::test::ScopedEnv;
using corvane::test::TempDir;
namespace fs = std::filesystem;

constexpr auto write = corvane::test::write_file_in_new_folders;

std::string run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The UTF-16 code units of a UTF-8 text, as the window counts columns.
std::u16string utf16_units(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Scalar c = decode_utf8(text, i);
    if (c.cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c.cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c.cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c.cp);
    }
    i += c.length;
  }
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
            R"({"filenameMatches":[],"filenameMatchCount":0,"contentGroups":[],"contentMatchCount":0,"truncated":false})");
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
  // Invalid UTF-8 counts as its replacement text; an offset inside a sequence counts the whole.
  const std::string broken = "a\xE2\x82" "b";  // a, a cut three-byte sequence (one U+FFFD), b
  EXPECT_EQ(utf16_column(broken, 3), 3u);
  EXPECT_EQ(utf16_column(broken, 2), 4u);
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
  EXPECT_TRUE(r.error().is(kSearchCancelledReason));
}


// The review's reproductions: a 200 KB line holding "e" every four bytes took 122 s and 9.5 GB.
// Every occurrence is counted; the file keeps the content limit of them, each with its own
// columns and a preview window that holds it, however long the line.
TEST_F(ProjectSearch, LongLinesWithManyMatchesAreCountedAndKeptSmall) {
  std::string spaced;
  for (int i = 0; i < 50'000; ++i) spaced += "e   ";
  std::string wide;  // two- and four-byte characters before each occurrence
  for (int i = 0; i < 20'000; ++i) wide += "\xC3\xA9\xF0\x9D\x84\x9E" "e ";
  std::string broken;  // invalid UTF-8 between occurrences
  for (int i = 0; i < 20'000; ++i) broken += "\xFF" "e\xE2\x82 ";
  struct Case {
    const char* name;
    std::string line;
    std::uint64_t count;
  } cases[] = {{"spaced", spaced, 50'000},
               {"wide", wide, 20'000},
               {"broken", broken, 20'000},
               {"full", std::string(1'048'576, 'e'), 1'048'576}};
  for (const auto& c : cases) {
    fs::remove_all(root);
    write(root / "min.js", c.line);
    const auto started = std::chrono::steady_clock::now();
    FileSearchResult r = search("e");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(30)) << c.name << ": an upper bound, not a target";
    EXPECT_EQ(r.content_match_count, c.count) << c.name;
    EXPECT_TRUE(r.truncated) << c.name;
    ASSERT_EQ(r.content_groups.size(), 1u) << c.name;
    const auto& matches = r.content_groups[0].matches;
    ASSERT_EQ(matches.size(), 200u) << c.name;
    // Columns as counted on the whole line, one occurrence after another.
    const std::string lossy = from_utf8_lossy(c.line);
    std::size_t from = 0;
    for (const ContentMatch& m : matches) {
      const std::size_t at = lossy.find('e', from);
      from = at + 1;
      EXPECT_EQ(m.start_column, utf16_column(lossy, at)) << c.name;
      EXPECT_EQ(m.end_column, m.start_column + 1) << c.name;
      // The window shows the occurrence where the columns say.
      const std::u16string shown = utf16_units(m.preview);
      EXPECT_LE(shown.size(), 1'100u) << c.name;
      ASSERT_GE(m.start_column, m.preview_start_column) << c.name;
      const std::size_t in_window = m.start_column - m.preview_start_column;
      ASSERT_LT(in_window, shown.size()) << c.name;
      EXPECT_EQ(shown[in_window], u'e') << c.name;
    }
    EXPECT_EQ(matches[0].preview_start_column, 1u) << c.name;
  }
  // A short line is shown whole, from its first column.
  fs::remove_all(root);
  write(root / "a.txt", "one e two e\n");
  FileSearchResult r = search("e");
  ASSERT_EQ(r.content_groups.size(), 1u);
  for (const ContentMatch& m : r.content_groups[0].matches) {
    EXPECT_EQ(m.preview, "one e two e");
    EXPECT_EQ(m.preview_start_column, 1u);
  }
}

// "template" over /usr/include gave a reply of 181 MB and closed the window's connection: the
// reply holds the first kMaxStoredContentMatches matches in walk order, however many threads
// searched, while the count stays whole.
TEST_F(ProjectSearch, TheReplyHoldsABoundedNumberOfMatches) {
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "the needle\n";
    return s;
  }();
  // Enough files for the content pass to take several workers.
  constexpr int kFiles = 320;
  for (int i = 0; i < kFiles; ++i)
    write(root / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"), lines);
  std::vector<std::string> walk_order;
  ASSERT_TRUE(walk_project_files(root, true, nullptr, [&](std::string_view rel, std::string_view) {
    walk_order.emplace_back(rel);
    return true;
  }));
  for (unsigned threads : {1u, 8u}) {
    SearchOptions o;
    o.content_limit = 200;
    o.threads = threads;
    FileSearchResult r = search("needle", o);
    EXPECT_EQ(r.content_match_count, kFiles * 300u);
    EXPECT_TRUE(r.truncated);
    ASSERT_EQ(r.content_groups.size(), 10u) << threads << " threads";
    for (std::size_t g = 0; g < r.content_groups.size(); ++g) {
      EXPECT_EQ(r.content_groups[g].path, walk_order[g]);
      EXPECT_EQ(r.content_groups[g].matches.size(), 200u);
    }
    EXPECT_LT(r.to_json().dump().size(), 2'000'000u);
  }
}

// 40,000 lines without a "q" and `x[^y]*q` took 39.9 s: the pattern ran past each line's end to
// the end of the file. Classes that hold a line end match within one line only.
TEST_F(ProjectSearch, PatternsMatchWithinOneLine) {
  std::string many;
  for (int i = 0; i < 40'000; ++i) many += "xaaaaaaaaaaaa\n";
  write(root / "many.txt", many);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(search("x[^y]*q").content_match_count, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
      << "an upper bound, not a target";
  fs::remove(root / "many.txt");

  write(root / "a.txt", "x\nq\nfirst xq\nx \t q\n");
  struct Case {
    const char* pattern;
    std::vector<std::uint64_t> lines;
  } cases[] = {{"x[^y]*q", {3, 4}}, {"x\\s*q", {3, 4}}, {"x\\D*q", {3, 4}}, {"(?s)x.*q", {3, 4}},
               {"x\\C*q", {3, 4}}, {"x\\nq", {}}, {"^q$", {2}}};
  for (const auto& c : cases) {
    FileSearchResult r = search(c.pattern);
    std::vector<std::uint64_t> lines;
    for (const auto& g : r.content_groups)
      for (const auto& m : g.matches) lines.push_back(m.line);
    EXPECT_EQ(lines, c.lines) << c.pattern;
  }
}

// Both searches walk alike: a link is never followed (one out of the project showed an outside
// ~/.ssh/id_rsa), two links to "." cannot make a loop (they hung the basic search), and a
// dangling link is passed over (it failed the whole basic search).
TEST_F(ProjectSearch, LinksAreNeverFollowed) {
  const fs::path outside = tmp.path() / "outside";
  write(outside / ".ssh" / "id_rsa", "secret( key\n");
  write(outside / "notes.txt", "secret( notes\n");
  write(root / "inside.txt", "secret( kept\n");
  fs::create_directory_symlink(outside, root / "out");
  fs::create_directory_symlink("../outside", root / "out_relative");
  fs::create_symlink(outside / "notes.txt", root / "notes_link.txt");
  fs::create_directory_symlink(".", root / "a");
  fs::create_directory_symlink(".", root / "b");
  fs::create_directory_symlink("..", root / "sub_up");
  fs::create_symlink("nowhere", root / "dangling");
  fs::create_symlink("dangling2", root / "dangling2");  // a link to itself
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* query;
    const char* search;
  } cases[] = {{"secret(", "basic (not a pattern)"}, {"secret\\(", "fast"}};
  for (const auto& c : cases) {
    auto r = search_project_files(root.string(), c.query, {}, nullptr);
    ASSERT_TRUE(r.ok()) << c.search << ": " << r.error().text();
    EXPECT_EQ(group_paths(*r), (std::set<std::string>{"inside.txt"})) << c.search;
    EXPECT_EQ(r->content_match_count, 1u) << c.search;
  }
  for (const char* name : {"id_rsa", "notes", "dangling", "pipe"}) {
    EXPECT_EQ(search(name).filename_match_count, 0u) << name;
    auto basic = basic_search(root, name, {}, nullptr);
    ASSERT_TRUE(basic.ok()) << name;
    EXPECT_EQ(basic->filename_match_count, 0u) << name;
  }
}

// A name that is not valid UTF-8 was listed with U+FFFD and then opened by that text, which
// fails: files are opened by their own bytes, and the reply carries them in the reversible form.
TEST_F(ProjectSearch, NamesThatAreNotUtf8AreSearchedByTheirBytes) {
  const std::string raw = "bad\xFFname.txt";
  write(root / "sub" / raw, "a needle here\n");
  const std::string shown = "sub/bad\xEF\xBF\xBDname.txt";
  const std::string raw_form = base64_encode("sub/" + raw);
  FileSearchResult fast = search("needle");
  auto basic = basic_search(root, "needle", {}, nullptr);
  ASSERT_TRUE(basic.ok());
  for (const FileSearchResult* r : {&fast, &*basic}) {
    ASSERT_EQ(r->content_groups.size(), 1u);
    EXPECT_EQ(r->content_groups[0].path, shown);
    EXPECT_EQ(r->content_groups[0].raw_path, raw_form);
    EXPECT_EQ(r->content_groups[0].name, "bad\xEF\xBF\xBDname.txt");
  }

  FileSearchResult names = search("name");
  ASSERT_EQ(names.filename_matches.size(), 1u);
  EXPECT_EQ(names.filename_matches[0].path, shown);
  EXPECT_EQ(names.filename_matches[0].raw_path, raw_form);
  EXPECT_EQ(requested_path(names.filename_matches[0].path, names.filename_matches[0].raw_path).value(),
            "sub/" + raw);
  // The form is given only where it is needed, right after the path.
  write(root / "plain.txt", "needle\n");
  const std::string json = search("needle").to_json().dump();
  EXPECT_NE(json.find("\"path\":\"" + shown + "\",\"rawPath\":\"" + raw_form + "\",\"name\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"path":"plain.txt","name":"plain.txt","language":"text","matches":[{"line":1,"startColumn":1,"endColumn":7,"preview":"needle","beforeLines":null,"afterLines":null,"previewStartColumn":1}]})"),
            std::string::npos)
      << json;
}

// A literal written as a code escape is the character it codes: "\x41BC" found nothing, as the
// shortcut that passes over files without the pattern's text required "41BC".
TEST_F(ProjectSearch, CodeEscapesAreLiterals) {
  write(root / "a.txt", "ABC\n");
  for (const char* pattern : {"\\x41BC", "\\101BC", "\\x{41}BC", "A\\x42C", "\\x41\\x42\\x43",
                              "AB\\103", "(\\x41BC)", "ABC\\x0a?"})
    EXPECT_EQ(search(pattern).content_match_count, 1u) << pattern;
  struct Case {
    const char* pattern;
    bool ignores_case;
  } cases[] = {{"\\x41", false}, {"\\101", false}, {"\\x61", true}, {"\\x{e9}", true}, {"\\t", true}};
  for (const auto& c : cases) EXPECT_EQ(pattern_ignores_case(c.pattern), c.ignores_case) << c.pattern;
}

}  // namespace project_search_test
}  // namespace corvane::services::project_files
