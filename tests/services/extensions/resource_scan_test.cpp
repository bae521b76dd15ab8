// Skills found in a user's skill folder, registered over a real registry: a folder that reads as
// no valid skill is skipped with its own error, and the skills beside it are still registered.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/text.h"
#include "services/db/db_test_util.h"
#include "services/extensions/manifests.h"
#include "services/extensions/resource_scan.h"

namespace corvane::services::test {
namespace {

namespace fs = std::filesystem;
using namespace extensions;

void write_skill_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  corvane::test::write_file(path, text);
}

class SkillRootSync : public DbTest {
 protected:
  fs::path root = dir.path() / "claude" / "skills";

  std::string column(const std::string& id, const std::string& name) {
    return sql_text("SELECT CAST(" + name + " AS TEXT) FROM extension_resources WHERE id = '" + id + "'");
  }
};

TEST_F(SkillRootSync, ABadFolderIsSkippedWithItsOwnErrorAndTheSkillsBesideItAreRegistered) {
  // Sorted between the good ones, so a stop at the first failure would lose the later skill.
  write_skill_file(root / "a-first" / "SKILL.md", "---\nname: a-first\ndescription: first\n---\n");
  write_skill_file(root / "b-broken" / "skill.json", "{not json");
  write_skill_file(root / "b-unnamed" / "skill.json", R"({"id":"b-unnamed","name":"","version":"1","tags":[]})");
  write_skill_file(root / "c-last" / "skill.json", R"({"id":"c-last","name":"Last","version":"1","tags":[]})");
  write_skill_file(root / "c-last" / "SKILL.md", "---\nname: c-last\n---\n");

  Status synced = await(sync_skill_roots(rt, *db, {root}, {"claude"}));

  EXPECT_EQ(column("a-first", "storage_path"), (root / "a-first").string());
  EXPECT_EQ(column("c-last", "storage_path"), (root / "c-last").string());
  EXPECT_EQ(column("b-broken", "id"), "<none>");
  EXPECT_EQ(column("b-unnamed", "id"), "<none>");
  ASSERT_FALSE(synced.ok());
  const std::string text = synced.error().text();
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  struct Expected {
    std::string folder, why;
  };
  const Expected expected[] = {
      {"b-broken", std::string(kInvalidSkillManifest) + (root / "b-broken" / "skill.json").string()},
      {"b-unnamed", std::string(kSkillNameRequired)},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].folder);
    EXPECT_EQ(std::string(lines[i]),
              std::string(kSkillFolderSkipped) + (root / expected[i].folder).string() + "：" + expected[i].why);
  }
}

}  // namespace
}  // namespace corvane::services::test
