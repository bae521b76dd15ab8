// The project skill scan on real temporary trees: which SKILL.md files are skills, which one
// of two with the same name wins, the order of the list, the plugin test, and the front
// matter forms.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "services/project_files/project_skill_scan.h"
#include "support/test_util.h"

namespace corvane::services::project_files {
namespace project_skill_scan_test {

using corvane::test::TempDir;
namespace fs = std::filesystem;

constexpr auto write = corvane::test::write_file_in_new_folders;

// Both values go in unquoted and unescaped, so an argument with a line break or outer quotes would
// change the front matter itself. Cases that need such forms write their text out by hand.
std::string skill_md(const std::string& name, const std::string& description) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n";
}

// "name|description|relativePath" per skill, or the error text.
std::vector<std::string> listing(const fs::path& root) {
  // A failure comes back as a one-element list holding the error text. An empty result therefore
  // means the scan succeeded and found no skills, which the `empty()` checks below rely on.
  auto r = list_project_skills(root.string());
  if (!r) return {r.error().text()};
  std::vector<std::string> out;
  for (const ProjectSkill& s : *r) out.push_back(s.name + "|" + s.description + "|" + s.relative_path);
  return out;
}

TEST(ProjectSkillScan, ListsTheSkillFoldersInOrderFirstNameWins) {
  TempDir tmp, elsewhere;
  const fs::path root = fs::canonical(tmp.path());
  EXPECT_TRUE(listing(root).empty()) << "no skill folders";

  // The same names are placed in several skills folders to show which folder wins. `review` is
  // taken from `.agents` and `lint` from `.codex`, each over `.claude`, although the `.claude`
  // copy of `review` is written first. The folder `Review` also shows that a folder name may
  // differ from the skill name in ASCII case.
  write(root / ".claude/skills/review/SKILL.md", skill_md("review", "from claude"));
  write(root / ".agents/skills/Review/SKILL.md", skill_md("review", "from agents"));
  write(root / ".codex/skills/lint/SKILL.md", skill_md("lint", "from codex"));
  write(root / ".claude/skills/lint/SKILL.md", skill_md("lint", "from claude"));
  write(root / ".claude/skills/alpha/SKILL.md", skill_md("alpha", "a"));
  // Two folders of one skills folder whose names fold alike: the first by name wins.
  write(root / ".codex/skills/dup/SKILL.md", skill_md("dup", "lower"));
  // `DUP` wins because uppercase letters sort before lowercase ones by byte value. This needs a
  // case-sensitive file system, as otherwise both writes would land in one folder.
  write(root / ".codex/skills/DUP/SKILL.md", skill_md("dup", "upper"));
  // Not skills: an invalid name, a name unlike its folder, no description, not UTF-8, a link
  // out of the project, a SKILL.md below a nested folder, a skill folder that is a file.
  write(root / ".claude/skills/bad_name/SKILL.md", skill_md("bad_name", "x"));
  // Folder and name agree here, so the uppercase letter in the name is the only ground for leaving
  // it out, unlike `Review` above, whose front matter name is lowercase.
  write(root / ".claude/skills/Upper/SKILL.md", skill_md("Upper", "x"));
  write(root / ".claude/skills/other/SKILL.md", skill_md("mismatch", "x"));
  write(root / ".claude/skills/nodesc/SKILL.md", "---\nname: nodesc\n---\n");
  write(root / ".claude/skills/latin/SKILL.md", "---\nname: latin\ndescription: caf\xe9\n---\n");
  write(fs::canonical(elsewhere.path()) / "far/SKILL.md", skill_md("far", "x"));
  fs::create_directory_symlink(fs::canonical(elsewhere.path()) / "far", root / ".claude/skills/far");
  write(root / ".claude/skills/deep/inner/SKILL.md", skill_md("inner", "x"));
  write(root / ".claude/skills/plainfile", "x");
  // One past the 1 MiB an expert's skill may hold, and one at it.
  write(root / ".claude/skills/huge/SKILL.md", skill_md("huge", "x") + std::string(1u << 20, 'x'));
  const std::string full = skill_md("full", "f");
  // The padding follows the closing line, so the front matter stays intact. With 39 bytes of text,
  // 1,048,537 more make exactly 1,048,576, which is still accepted; `huge` has the whole 1,048,576
  // added to its text and is dropped.
  write(root / ".claude/skills/full/SKILL.md", full + std::string((1u << 20) - full.size(), 'x'));

  // Comparing vectors pins the order too: entries are sorted by skill name, not grouped by the
  // folder they came from.
  EXPECT_EQ(listing(root), (std::vector<std::string>{
                               "alpha|a|.claude/skills/alpha/SKILL.md",
                               "dup|upper|.codex/skills/DUP/SKILL.md",
                               "full|f|.claude/skills/full/SKILL.md",
                               "lint|from codex|.codex/skills/lint/SKILL.md",
                               "review|from agents|.agents/skills/Review/SKILL.md",
                           }));
}

TEST(ProjectSkillScan, SkillsFolderLeavingTheProjectIsSkippedAndBadRootsFail) {
  TempDir tmp, elsewhere;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path out = fs::canonical(elsewhere.path());
  write(out / "skills/away/SKILL.md", skill_md("away", "x"));
  fs::create_directories(root / ".claude");
  // Here the skills folder itself is the link, while `.claude` is a real folder. `away` is
  // otherwise a valid skill, so the empty list can only come from the link leading outside the
  // root.
  fs::create_directory_symlink(out / "skills", root / ".claude/skills");
  EXPECT_TRUE(listing(root).empty());

  write(root / "file.txt", "x");
  // An unusable root must give an error, not an empty list, and the empty path counts as one.
  for (const fs::path& bad : {root / "missing", root / "file.txt", fs::path()})
    EXPECT_EQ(listing(bad), std::vector<std::string>{"当前项目路径无效"}) << bad;
}

TEST(ProjectSkillScan, ReadsOneCandidate) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path skills = root / ".claude/skills";
  write(skills / "Review/SKILL.md", skill_md("review", "d"));
  auto ok = read_project_skill(root, skills, skills / "Review/SKILL.md");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->relative_path, ".claude/skills/Review/SKILL.md");
  EXPECT_TRUE(read_project_skill(root, root / ".CLAUDE/Skills", skills / "Review/SKILL.md"))
      << "the skills folder compares without ASCII case";
  // The candidate is the same valid file as before; it is refused because it does not lie under
  // the skills folder passed in.
  EXPECT_FALSE(read_project_skill(root, root / ".codex/skills", skills / "Review/SKILL.md"));
  EXPECT_FALSE(read_project_skill(root / "sub", skills, skills / "Review/SKILL.md"))
      << "outside the root";
  EXPECT_FALSE(read_project_skill(root, skills, skills / "Review")) << "not a regular file";
  const fs::path odd = skills / std::string("r\xff") / "SKILL.md";
  // The name `r` and the file's text are valid, which leaves the folder's name as the cause of the
  // refusal.
  write(odd, skill_md("r", "d"));
  EXPECT_FALSE(read_project_skill(root, skills, odd)) << "folder name not UTF-8";
}

TEST(ProjectSkillScan, StandaloneUnlessAClaudePluginEntryStandsBeside) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  write(root / ".claude/skills/a/SKILL.md", skill_md("a", "d"));
  write(root / ".claude/skills/b/SKILL.md", skill_md("b", "d"));
  write(root / ".claude/skills/c/SKILL.md", skill_md("c", "d"));
  // An empty folder is enough, since the entry's presence counts and not its kind or contents.
  fs::create_directories(root / ".claude/skills/b/.claude-plugin");
  write(root / ".claude/skills/c/.claude-plugin", "{}");
  auto skills = list_project_skills(root.string());
  ASSERT_TRUE(skills);
  // Stops before the indexing below if an entry is missing. The list is sorted by name, so indexes
  // 0, 1 and 2 are `a`, `b` and `c`; a plugin entry does not keep a skill out of the list.
  ASSERT_EQ(skills->size(), 3u);
  EXPECT_TRUE(skill_is_standalone(root.string(), (*skills)[0]));
  EXPECT_FALSE(skill_is_standalone(root.string(), (*skills)[1])) << "a folder";
  EXPECT_FALSE(skill_is_standalone(root.string(), (*skills)[2])) << "a file";
  EXPECT_TRUE(skill_is_standalone("/no/such/root", (*skills)[2])) << "nothing to examine";
}

// The block must open on the very first line and be closed. The closing line may lack a line
// break, and `----` closes it as well. CRLF line ends and indented keys are accepted.
TEST(ProjectSkillScan, FrontMatterForms) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  // Quotes are stripped from each end on their own, so `it's "q"` loses just its last character.
  // `>` joins its lines with spaces and `|-` keeps line breaks, blank lines included, while `|+`
  // is taken as the plain value. A later `name` replaces an earlier one unless it is empty.
  struct Case {
    std::string text;
    Pair want;
  } cases[] = {
      {"---\nname: a\ndescription: d\n---\n", Pair({"a", "d"})},
      {"---\r\nname: a\r\ndescription: d\r\n---\r\n", Pair({"a", "d"})},
      {"---\nname: \"a\"\ndescription: '\"d\"'\n---", Pair({"a", "d"})},
      {"---\nname: a\ndescription: it's \"q\"\n---\n", Pair({"a", "it's \"q"})},
      {"---\nname: a\ndescription: >\n  one\n  two\nx: y\n---\n", Pair({"a", "one two"})},
      {"---\nname: a\ndescription: |-\n  one\n\n  two\n---\n", Pair({"a", "one\n\ntwo"})},
      {"---\nname: a\ndescription: |+\n  one\n---\n", Pair({"a", "|+"})},
      {"---\n  name: a\ndescription: d\nname:\n----\n", Pair({"a", "d"})},
      {"---\nname: a\ndescription: d\nname: b\n---\n", Pair({"b", "d"})},
      {"---\nname: a\n---\n", std::nullopt},
      {"\n---\nname: a\ndescription: d\n---\n", std::nullopt},
      {"---\nname: a\ndescription: d\n", std::nullopt},
      {"---", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_skill_frontmatter(c.text), c.want) << c.text;
}

TEST(ProjectSkillScan, SkillNamesAndPathsCompared) {
  for (std::string_view ok : {"a", "review", "a-1", "0-9"})
    EXPECT_TRUE(is_valid_skill_name(ok)) << ok;
  // Hyphens may stand only between other characters, and uppercase, underscore, space and
  // non-ASCII letters are all refused.
  for (std::string_view bad : {"", "-a", "a-", "A", "a_b", "a b", "é"})
    EXPECT_FALSE(is_valid_skill_name(bad)) << bad;
  EXPECT_TRUE(is_valid_skill_name(std::string(64, 'a')));
  // The longest valid name is 64 characters.
  EXPECT_FALSE(is_valid_skill_name(std::string(65, 'a')));
  EXPECT_TRUE(path_eq_ignore_case("/W/Skills", "/w/skills"));
  // Paths are compared as text with no normalising, so a trailing slash makes them differ.
  EXPECT_FALSE(path_eq_ignore_case("/w/skills/", "/w/skills"));
  EXPECT_FALSE(path_eq_ignore_case("/w/É", "/w/é")) << "ASCII letters only";
}

}  // namespace project_skill_scan_test
}  // namespace corvane::services::project_files
