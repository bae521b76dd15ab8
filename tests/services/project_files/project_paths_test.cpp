// The path checks of project files on real temporary trees: links that leave the project,
// missing ancestors, names with white space, and the Windows spellings the window may send.
#include "services/project_files/project_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "services/db/project_identity.h"
#include "support/test_util.h"

namespace corvane::services::project_files {
namespace project_paths_test {

using corvane::test::TempDir;

// Builds one tree for the tests that need real entries: a project with a file, a link to that
// file, a link to a folder outside and a link to nothing. Demo2 stands beside Demo, so its path
// begins with the same characters without lying inside it.
class ProjectPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root is canonical because the functions under test return resolved paths, which are compared
    // with it directly.
    root = std::filesystem::canonical(tmp.path()) / "Demo";
    fs::create_directories(root / "src");
    std::ofstream(root / "src" / "lib.rs") << "fn main() {}";
    fs::create_directories(tmp.path() / "outside");
    std::ofstream(tmp.path() / "outside" / "secret.txt") << "s";
    fs::create_directory_symlink(tmp.path() / "outside", root / "out_link");
    fs::create_symlink(root / "src" / "lib.rs", root / "inner_link");
    fs::create_symlink(root / "missing", root / "dangling");
    fs::create_directories(tmp.path() / "Demo2");
  }
  TempDir tmp;
  fs::path root;
};

// Flattens a result into one string, the path or "error: " and its message, so that a single table
// column can hold both outcomes.
std::string text(const Result<fs::path>& r) { return r ? r->string() : "error: " + r.error().text(); }

// These cases need no files. Backslashes count as separators and outer white space is trimmed. A
// ".." is refused rather than collapsed: "a/../b" fails although it would end inside the project.
TEST(ProjectPathsPure, NormalisesRelativePaths) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {".", ""},
      {"./", ""},
      {"a/./b", "a/b"},
      {"a\\b", "a/b"},
      {"  src/main.rs \t", "src/main.rs"},
      {"a//b/", "a/b"},
      {"a/../b", "error: Project path resolves outside project root"},
      {"..", "error: Project path resolves outside project root"},
      {"C:foo", "error: Project path must be relative"},
      {"c:", "error: Project path must be relative"},
      {"/etc", "error: Project path must be relative"},
      {"\\x", "error: Project path must be relative"},
      {"\\\\srv\\share", "error: Project path must be relative"},
      {"1:x", "1:x"},  // only a letter makes a drive
  };
  for (const auto& c : cases) EXPECT_EQ(text(normalize_relative_project_path(c.in)), c.want) << c.in;
}

TEST(ProjectPathsPure, ContainmentComparesComponents) {
  EXPECT_TRUE(lies_within("/w/Demo", "/w/Demo"));
  EXPECT_TRUE(lies_within("/w/Demo", "/w/Demo/a/b"));
  // A plain string prefix test would accept this one, since "/w/Demo2" starts with "/w/Demo".
  EXPECT_FALSE(lies_within("/w/Demo", "/w/Demo2"));
  EXPECT_FALSE(lies_within("/w/Demo", "/w/demo/a")) << "letter case counts";
  EXPECT_FALSE(lies_within("/w/Demo", "/w"));
  EXPECT_EQ(ensure_within_project_root("/w/Demo", "/w/Demo2/x").error().text(),
            "Project path resolves outside project root");
  // The root's own relative path is empty, and resolve_project_path turns an empty path back into
  // the root.
  EXPECT_EQ(*project_relative_path("/w/Demo", "/w/Demo"), "");
  EXPECT_EQ(*project_relative_path("/w/Demo", "/w/Demo/src/lib.rs"), "src/lib.rs");
  EXPECT_EQ(project_relative_path("/w/Demo", "/w/Other").error().text(),
            "Project path resolves outside project root");
}

// Expected values join folder and name with "|". A bare name has an empty folder, a file directly
// under the root has "/", and a trailing slash is ignored, so "/dir/sub/" gives "/dir|sub". The
// byte \xff is never valid UTF-8, and wherever it stands the message is the one about the file
// name.
TEST(ProjectPathsPure, SplitsCheckedFilePaths) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/dir/ name.txt", "error: Unsupported file name"},
      {"/dir/name.txt ", "error: Unsupported file name"},
      {"/dir /a.txt", "error: Unsupported directory name"},
      {"/", "error: Missing parent"},
      {"", "error: Missing parent"},
      {"/dir/..", "error: Unsupported file name"},
      {"a.txt", "|a.txt"},
      {"/dir/a.txt", "/dir|a.txt"},
      {"/a.txt", "/|a.txt"},
      {"/dir/sub/", "/dir|sub"},
      {"/dir/\xff.txt", "error: Unsupported file name"},
      {"/d\xff/a.txt", "error: Unsupported file name"},
  };
  for (const auto& c : cases) {
    auto r = split_checked_file_path(c.in);
    EXPECT_EQ(r ? r->first + "|" + r->second : "error: " + r.error().text(), c.want) << c.in;
  }
}

// "a\b" and "a/b" are two folders here: neither one's key names the other.
TEST_F(ProjectPaths, AFolderWithABackslashInItsNameKeepsItsOwnKey) {
  std::filesystem::create_directories(root / "a" / "b");
  // On this file system a backslash is an ordinary character in a name, so this creates one
  // folder, not two nested ones.
  std::filesystem::create_directories(root / "a\\b");
  const std::string slash = *project_key_for_dir((root / "a" / "b").string());
  const std::string backslash = *project_key_for_dir((root / "a\\b").string());
  EXPECT_EQ(slash, root.string() + "/a/b");
  EXPECT_EQ(backslash, root.string() + "/a\\b");
  // Only the trailing slash is dropped; the backslash must survive, or the key would name the
  // other folder.
  EXPECT_EQ(*validate_project_dir((root / "a\\b").string() + "/"), backslash);
  EXPECT_EQ(project_key(backslash + "/"), backslash);
}

TEST_F(ProjectPaths, CanonicalRootsAndProjectFolders) {
  // White space around the root is trimmed here, unlike in canonical_project_dir below.
  EXPECT_EQ(*canonical_project_root("  " + root.string() + "\n"), root);
  EXPECT_EQ(*canonical_project_root((root / "src" / "..").string()), root);
  EXPECT_EQ(canonical_project_root((root / "nope").string()).error().text(),
            "No such file or directory (os error 2)");
  // An empty root gives the same error as a missing folder; it does not fall back to the current
  // directory.
  EXPECT_EQ(canonical_project_root("").error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(canonical_project_root((root / "src" / "lib.rs").string()).error().text(),
            "Project root is not a directory");
  // The root itself may be a link, and the result is its target. The same link is refused below
  // when it is an entry inside a project.
  EXPECT_EQ(canonical_project_root((root / "out_link").string()).value(),
            std::filesystem::canonical(tmp.path() / "outside"));

  // canonical_project_dir gives one message for a missing path and for a file, whereas
  // validate_project_dir tells the two apart.
  EXPECT_EQ(canonical_project_dir(root / "nope").error().text(), "当前项目路径无效");
  EXPECT_EQ(canonical_project_dir(root / "src" / "lib.rs").error().text(), "当前项目路径无效");
  EXPECT_EQ(canonical_project_dir(" " + root.string()).error().text(), "当前项目路径无效")
      << "not trimmed";

  EXPECT_EQ(*validate_project_dir(root.string() + "/"), root.string());
  EXPECT_EQ(validate_project_dir((root / "src" / "lib.rs").string()).error().text(),
            "请选择项目目录");
  EXPECT_EQ(validate_project_dir("").error().text(), "项目目录不存在");
  EXPECT_EQ(*project_key_for_dir((root / "src" / "..").string()), root.string());
  EXPECT_EQ(project_key_for_dir((root / "nope").string()).error().text(), "项目目录不存在");
}

TEST_F(ProjectPaths, ResolvesExistingEntriesInsideTheRoot) {
  EXPECT_EQ(*resolve_project_path(root, "src/lib.rs"), root / "src" / "lib.rs");
  EXPECT_EQ(*resolve_project_path(root, ""), root);
  // The result is the link's target, not the path of the link.
  EXPECT_EQ(*resolve_project_path(root, "inner_link"), root / "src" / "lib.rs");
  EXPECT_EQ(resolve_project_path(root, "src/none.rs").error().text(),
            "No such file or directory (os error 2)");
  // The target would lie inside the root, so the error is that it is missing, not that it is
  // outside.
  EXPECT_EQ(resolve_project_path(root, "dangling").error().text(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(resolve_project_path(root, "out_link/secret.txt").error().text(),
            "Project path resolves outside project root");
  // The link is refused by itself, even when nothing below it is asked for.
  EXPECT_EQ(resolve_project_path(root, "out_link").error().text(),
            "Project path resolves outside project root");
  // Demo2 exists, so this refusal comes from leaving the root and not from a missing entry.
  EXPECT_EQ(resolve_project_path(root, "../Demo2").error().text(),
            "Project path resolves outside project root");
  EXPECT_EQ(resolve_project_path(root, "SRC/lib.rs").error().text(),
            "No such file or directory (os error 2)")
      << "no case folding";
}

TEST_F(ProjectPaths, FindsContainedFoldersOnly) {
  // The return value has two layers: a result holding an optional. A file, a missing name and a
  // link out all succeed with an empty optional rather than an error, so callers must check both
  // layers.
  EXPECT_EQ(resolve_contained_existing_path(root, "src")->value(), root / "src");
  EXPECT_FALSE(resolve_contained_existing_path(root, "src/lib.rs")->has_value());
  EXPECT_FALSE(resolve_contained_existing_path(root, "none")->has_value());
  EXPECT_FALSE(resolve_contained_existing_path(root, "out_link")->has_value());
  // The check follows links: one to a real file exists, one to nothing does not, although the link
  // itself is there.
  EXPECT_TRUE(path_exists(root / "inner_link"));
  EXPECT_FALSE(path_exists(root / "dangling"));
}

}  // namespace project_paths_test
}  // namespace corvane::services::project_files
