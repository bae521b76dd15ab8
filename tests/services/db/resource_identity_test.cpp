// Which resource ids can name a view folder, case variants, and the identity check of the
// registry's local install.
#include "services/db/db_test_util.h"
#include "services/db/registry_store.h"
#include "services/db/resource_identity.h"

namespace corvane::services::test {
namespace {

using db::runtime_ids_equal_ignore_case;
using db::validate_runtime_resource_id;

TEST(RuntimeResourceId, AcceptsPlainFolderNamesAndRefusesWhatCannotBeOne) {
  for (std::string_view id : {"my-skill", "My Skill.beta", "COM0", "COM10", "CONOUT$x", "con-x",
                              "a..b", "Äpfel", "LPT"})
    EXPECT_TRUE(validate_runtime_resource_id(id).ok()) << id;
  for (std::string_view id : {"", "  ", "...", ". .", "my skill.", "trailing ", "a/b", "a\\b",
                              "c:x", "con", "Con.txt", "LPT\u00b9", "nul .md", "tab\there",
                              "CONOUT$", "conin$", "com1", "a<b", "a|b", "q?", "st*r",
                              "quo\"te", "..", "."})
    EXPECT_FALSE(validate_runtime_resource_id(id).ok()) << id;
  EXPECT_FALSE(validate_runtime_resource_id(std::string("nul\0x", 5)).ok());
}

TEST(RuntimeResourceId, TheRefusalNamesTheIdByItsLabel) {
  auto refused = validate_runtime_resource_id("my skill.");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "RUNTIME_RESOURCE_INVALID_ID: 资源 ID \"my skill.\" 不是本平台可安全映射的目录名 (safe "
            "directory name)；请通过资源管理修正来源清单后重新导入，或明确停用该历史资源");
  EXPECT_EQ(db::mapping_conflict_error("skill", "review", "Review").text(),
            "RUNTIME_RESOURCE_MAPPING_CONFLICT: skill 资源 ID \"review\" 与 \"Review\" "
            "映射到同一目录；未更改或略过资源。请在资源管理中明确停用其中一项，再重新准备会话");
}

TEST(RuntimeResourceId, CaseVariantsCompareBySimpleCaseMapping) {
  EXPECT_TRUE(runtime_ids_equal_ignore_case("PDF-Tools", "pdf-tools"));
  EXPECT_TRUE(runtime_ids_equal_ignore_case("\u00c4", "\u00e4"));  // Ä, ä
  EXPECT_FALSE(runtime_ids_equal_ignore_case("\u00df", "SS"));    // ß has no simple upper case
  EXPECT_FALSE(runtime_ids_equal_ignore_case("ab", "abc"));
}

class RuntimeIdentityStore : public DbTest {
 protected:
  Status install(const std::string& id, const std::string& kind) {
    LocalResourceRecord r;
    r.id = id;
    r.kind = kind;
    r.name = id;
    r.manifest_json = "{}";
    return await(db->run([r](db::Connection& conn) { return db::upsert_local_resource(conn, r); }));
  }
};

TEST_F(RuntimeIdentityStore, InstallRefusesACaseVariantOfItsKindAndWritesNothing) {
  ASSERT_TRUE(install("review", "skill").ok());
  ASSERT_TRUE(await(db->set_extension_enabled("review", false)).ok());
  auto refused = install("Review", "skill");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().text().starts_with(
      "RUNTIME_RESOURCE_MAPPING_CONFLICT: skill 资源 ID \"review\" 与 \"Review\""))
      << refused.error().text();
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM extension_resources WHERE id = 'Review'"), 0);
  EXPECT_TRUE(install("Review", "plugin").ok());
  EXPECT_TRUE(install("bad/id", "skill").error().is("RUNTIME_RESOURCE_INVALID_ID"));
}

TEST_F(RuntimeIdentityStore, ReinstallUpdatesInPlaceAndKeepsEnabledAndInstallTime) {
  ASSERT_TRUE(install("keep", "skill").ok());
  ASSERT_TRUE(await(db->set_extension_enabled("keep", false)).ok());
  sql("UPDATE extension_resources SET installed_at = '2001-01-01 00:00:00', "
      "validation_errors = '[\"x\"]' WHERE id = 'keep'");
  ASSERT_TRUE(install("keep", "skill").ok());
  EXPECT_EQ(sql_text("SELECT installed_at FROM extension_resources WHERE id = 'keep'"),
            "2001-01-01 00:00:00");
  EXPECT_EQ(sql_i64("SELECT enabled FROM extension_resources WHERE id = 'keep'"), 0);
  EXPECT_EQ(sql_text("SELECT validation_errors FROM extension_resources WHERE id = 'keep'"), "[]");
}

}  // namespace
}  // namespace corvane::services::test
