// Chat links and composer drops on real trees: absolute and relative links with their codes,
// references, dropped files inside and outside the project, links, folders and SKILL.md files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "services/project_files/chat_paths.h"
#include "services/project_files/composer_drops.h"
#include "support/test_util.h"

namespace corvane::services::project_files {
namespace chat_links_test {

using corvane::test::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto write = corvane::test::write_file_in_new_folders;

class ChatLinks : public ::testing::Test {
 protected:
  // canonical needs an existing path, so it is applied to the temporary folder and "Demo" is
  // appended. Without it, a temporary folder reached through a link would differ from the resolved
  // paths the tests compare as text.
  void SetUp() override {
    root = fs::canonical(tmp.path()) / "Demo";
    write(root / "src" / "main.rs", "fn main() {}");
    outside = fs::canonical(other.path());
    write(outside / "notes.txt", "n");
  }
  // A success and a failure fold into one string, so the table can hold both: the path with its
  // kind, or the error text.
  std::string chat(const std::string& link) {
    auto r = resolve_chat_path(root.string(), link);
    return r ? r->path.string() + (r->is_dir ? " dir" : " file") : r.error().text();
  }
  // A success is a JSON object and a failure a JSON string, so a test can compare the result
  // directly with an error text.
  json drop(const std::string& path, const std::vector<SkillCandidate>& c = {}) {
    auto r = resolve_composer_drop(root.string(), path, c, views.path());
    return r ? *r : json(r.error().text());
  }
  TempDir tmp, other, views;
  fs::path root, outside;
};

TEST_F(ChatLinks, ResolvesAbsoluteAndRelativeLinks) {
  // The link makes out/notes.txt look like a project path although it leads outside, which the
  // resolver must notice.
  fs::create_directory_symlink(outside, root / "out");
  struct Case {
    // Relative links fail with short codes, absolute ones mostly with messages for the user. An
    // absolute path comes back as it was written, with its "..", while "../Demo/src/main.rs" is
    // refused although it leads back into the project. A bare "main.rs" is not searched for in
    // subfolders.
    std::string link, want;
  } cases[] = {
      {"src/main.rs", (root / "src/main.rs").string() + " file"},
      {"src", (root / "src").string() + " dir"},
      {(root / "src/../src/main.rs").string(), (root / "src/../src/main.rs").string() + " file"},
      {" src/main.rs", "invalid_path"},
      {"", "invalid_path"},
      {"src/\tx", "invalid_path"},
      {"../Demo/src/main.rs", "invalid_path"},
      {"out/notes.txt", "invalid_path"},
      {"src/none.rs", "not_found"},
      {"/no/such/file", "not_found"},
      {"main.rs", "not_found"},
      {"/tmp/a\tb", "请使用完整的本地文件或目录路径"},
      {"//./PhysicalDrive0", "不支持设备路径"},
      {"/dev/null", "只能定位普通文件或目录"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat(c.link), c.want) << c.link;
  EXPECT_EQ(resolve_absolute_chat_path("relative/x").error().text(), "请使用完整的本地文件或目录路径");
  // A drive-letter path gets the same refusal as a relative one here.
  EXPECT_EQ(resolve_absolute_chat_path("C:\\x").error().text(), "请使用完整的本地文件或目录路径");
}

TEST_F(ChatLinks, ReferencesAndDrops) {
  json ref = *build_chat_reference(root.string(), "src/main.rs");
  EXPECT_EQ(ref, (json{{"type", "projectFile"}, {"projectRoot", root.string()},
                       {"path", "src/main.rs"}, {"name", "main.rs"}}));
  // An empty link refers to the project folder itself, and the name then comes from the folder.
  EXPECT_EQ(build_chat_reference(root.string(), "")->at("name"), "Demo");
  EXPECT_EQ(build_chat_reference(root.string(), "../x").error().text(),
            "Project path resolves outside project root");

  // A dropped path is trimmed, unlike a chat link, where the leading space alone made the link
  // invalid.
  json inside = drop("  " + (root / "src/main.rs").string() + " ");
  EXPECT_EQ(inside["type"], "projectFile");
  EXPECT_EQ(inside["path"], "src/main.rs");
  EXPECT_TRUE(inside["notice"].is_null());
  json ext = drop((outside / "notes.txt").string());
  EXPECT_EQ(ext["type"], "externalFile");
  EXPECT_EQ(ext["path"], (outside / "notes.txt").string());
  // The link lies inside the project but its target does not, and the target decides the type.
  fs::create_symlink(outside / "notes.txt", root / "link.txt");
  EXPECT_EQ(drop((root / "link.txt").string())["type"], "externalFile") << "by where it leads";
  EXPECT_EQ(drop((root / "src").string()), "暂不支持拖入目录，请选择普通文件");
  EXPECT_EQ(drop((root / "none").string()), "拖入路径无效或不存在");
  EXPECT_EQ(drop("   "), "拖入路径无效或不存在");
  EXPECT_EQ(drop("/dev/null"), "拖入路径不是可引用的文件");
  // The dropped file itself exists, so the error can only come from the project root.
  auto bad_root = resolve_composer_drop("/no/root", (root / "src/main.rs").string(), {}, views.path());
  EXPECT_EQ(bad_root.error().text(), "当前会话项目路径无效");
}

TEST_F(ChatLinks, DroppedSkillFiles) {
  write(root / ".claude/skills/review/SKILL.md", "---\nname: review\ndescription: d\n---\n");
  json project_skill = drop((root / ".claude/skills/review/SKILL.md").string());
  // A recognised project skill is returned by name alone, with no path or notice.
  EXPECT_EQ(project_skill, (json{{"type", "skill"}, {"skillName", "review"}}));
  // The first skill folder holding the file decides; a SKILL.md there without a valid name is
  // a plain file with the notice.
  write(root / ".agents/skills/Bad_Name/SKILL.md", "---\nname: Bad_Name\ndescription: d\n---\n");
  json invalid = drop((root / ".agents/skills/Bad_Name/SKILL.md").string());
  EXPECT_EQ(invalid["type"], "projectFile");
  EXPECT_EQ(invalid["path"], ".agents/skills/Bad_Name/SKILL.md");
  EXPECT_FALSE(invalid["notice"].is_null());

  TempDir store;
  const fs::path installed = fs::canonical(store.path()) / "lint";
  // The installed file has no header with a name, so the skill name in the result must come from
  // the candidate.
  write(installed / "SKILL.md", "lint skill");
  std::vector<SkillCandidate> one{{"lint-id", "lint", installed.string()}};
  EXPECT_EQ(drop((installed / "SKILL.md").string(), one)["skillName"], "lint");
  // Both candidates point to the same folder, so the file fits two skills. Neither is picked: the
  // drop falls back to a plain file, and the notice tells the user why.
  std::vector<SkillCandidate> two{{"a", "lint", installed.string()}, {"b", "lint2", installed.string()}};
  json ambiguous = drop((installed / "SKILL.md").string(), two);
  EXPECT_EQ(ambiguous["type"], "externalFile");
  EXPECT_EQ(ambiguous["notice"],
            "该 SKILL.md 匹配到多个已安装且启用 Skill，未执行 Skill，已作为普通外部文件添加");

  // A runtime view's copy: same id, same bytes.
  const fs::path copy = fs::canonical(views.path()) / "view1" / ".claude" / "skills" / "LINT-ID" / "SKILL.md";
  // The folder is called LINT-ID while the candidate's id is lint-id, so the comparison ignores
  // case. The content must equal the installed file's.
  write(copy, "lint skill");
  EXPECT_EQ(drop(copy.string(), one)["skillName"], "lint");
  write(copy, "lint skill!");
  // A changed copy may no longer be the installed skill, so it is treated as any file outside the
  // project.
  EXPECT_EQ(drop(copy.string(), one)["type"], "externalFile") << "one byte differs";

  // The lower-case file name still counts as a skill file and earns the notice, although the docs
  // folder is no skill folder and no candidates are passed.
  write(root / "docs" / "skill.md", "x");
  json plain = drop((root / "docs" / "skill.md").string());
  EXPECT_EQ(plain["type"], "projectFile");
  EXPECT_EQ(plain["notice"],
            "该 SKILL.md 不是合法项目 Skill，且未匹配到唯一的已安装启用 Skill，已作为普通文件添加");
}

}  // namespace chat_links_test
}  // namespace corvane::services::project_files
