// Whether the older data is offered: the two evaluation passes over real legacy files and the
// decisions stored in a real current database, and the masking of the status's error.
#include <gtest/gtest.h>

#include "services/db/account_store.h"
#include "services/db/db_test_util.h"
#include "services/legacy_import/legacy_status.h"
#include "support/legacy_files.h"

namespace corvane::services::legacy_import {
namespace {

namespace fs = std::filesystem;
using corvane::test::write_file;

TEST(LegacyMasking, SecretsAndWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"failed PASSWORD=hunter2 here", "failed password=[REDACTED] here"},
      {"Authorization: Bearer abc.def", "Authorization: [REDACTED] [REDACTED] [REDACTED]"},
      {"line one\nline\t two  ", "line one line two"},
      {"secrets=keep", "secrets=keep"},
      {"pat:xyz token=1 Secret:2", "PAT: [REDACTED] token=[REDACTED] secret: [REDACTED]"},
      {"bearer", "[REDACTED]"},
      {"no such table: chat_sessions", "no such table: chat_sessions"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_legacy_secrets(c.in), c.out) << c.in;
}

TEST(LegacyDecision, ExactTextsOnly) {
  EXPECT_EQ(parse_legacy_decision("completed"), LegacySyncDecision::completed);
  EXPECT_EQ(parse_legacy_decision("skipped"), LegacySyncDecision::skipped);
  EXPECT_EQ(parse_legacy_decision("failed"), LegacySyncDecision::failed);
  EXPECT_EQ(parse_legacy_decision("Completed"), LegacySyncDecision::pending);
  EXPECT_EQ(parse_legacy_decision(""), LegacySyncDecision::pending);
}

class LegacyStatus : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    scope.roots.include_installed_mcp_files = false;
  }
  void legacy_db(const fs::path& file, const std::string& sql) { corvane::test::write_legacy_db(file, sql); }
  LegacySyncStatus status() {
    auto s = await(build_legacy_sync_status(rt, *db, scope));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    return s.ok() ? *s : LegacySyncStatus{};
  }
  fs::path legacy_root() { return legacy_dir.path() / "old"; }

  corvane::test::TempDir legacy_dir;
  LegacySourceScope scope;
};

TEST_F(LegacyStatus, NothingAnywhere) {
  scope.roots.roots = {legacy_root()};
  EXPECT_EQ(status().to_json_text(),
            R"({"available":false,"prompt":false,"synced":false,"sourceFingerprint":"",)"
            R"("summary":{"sessions":0,"messages":0,"projects":0,"mcpServers":0,"tfsConfigured":false,)"
            R"("onlineDocuments":0},"error":null})");
}

TEST_F(LegacyStatus, FailedInspectionIsAMaskedErrorUnlessALaterSourceHasData) {
  const auto bad = legacy_dir.path() / "bad";
  fs::create_directories(bad);
  write_file(bad / "chat.db", "token=abc this is not a database at all, padded to a page........");
  scope.roots.roots = {bad};
  auto s = status();
  EXPECT_FALSE(s.available);
  ASSERT_TRUE(s.error.has_value());
  EXPECT_NE(s.error->find("not a database"), std::string::npos) << *s.error;

  legacy_db(legacy_root() / "chat.db", "CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('a');");
  scope.roots.roots = {bad, legacy_root()};
  s = status();
  EXPECT_TRUE(s.available);
  EXPECT_FALSE(s.error.has_value());
  EXPECT_TRUE(s.source_fingerprint.starts_with((legacy_root() / "chat.db").string() + ":"));
}

TEST_F(LegacyStatus, DecisionsAndTheOlderSessionsRule) {
  legacy_db(legacy_root() / "chat.db",
            "CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('a');"
            "CREATE TABLE messages (id TEXT); INSERT INTO messages VALUES ('m');");
  scope.roots.roots = {legacy_root()};
  ASSERT_TRUE(await(db->ensure_device_identity()).ok());

  // Data, no decision, no older sessions: offered, and nothing written.
  auto s = status();
  EXPECT_TRUE(s.available);
  EXPECT_TRUE(s.prompt);
  EXPECT_FALSE(s.synced);
  EXPECT_EQ(s.summary.messages, 1);
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM legacy_sync_state"), 0);

  // Declined: not offered any more, also after the legacy data changed.
  ASSERT_TRUE(await(db->save_legacy_sync_decision(s.source_fingerprint, "skipped", std::nullopt)).ok());
  EXPECT_FALSE(status().prompt);
  legacy_db(legacy_root() / "chat.db", "INSERT INTO messages VALUES ('m2');");
  s = status();
  EXPECT_EQ(s.summary.messages, 2);
  EXPECT_FALSE(s.prompt);
  EXPECT_FALSE(s.synced);

  // A decision text in another letter case is pending.
  sql("UPDATE legacy_sync_state SET decision = 'Completed'");
  ASSERT_TRUE(await(db->save_legacy_sync_decision(s.source_fingerprint, "Completed", std::nullopt)).ok());
  s = status();
  EXPECT_TRUE(s.prompt);
  EXPECT_FALSE(s.synced);

  // After a reset, sessions older than the device identity close the offer as imported.
  ASSERT_TRUE(await(db->reset_legacy_sync_state()).ok());
  add_session("old", "2000-01-01 00:00:00", "2000-01-01 00:00:00");
  s = status();
  EXPECT_FALSE(s.prompt);
  EXPECT_TRUE(s.synced);
  EXPECT_EQ(sql_text("SELECT decision FROM legacy_sync_state WHERE source_fingerprint = '" +
                     s.source_fingerprint + "'"),
            "completed");
}

TEST_F(LegacyStatus, AFailingSaveOfTheAutomaticDecisionIsIgnored) {
  legacy_db(legacy_root() / "chat.db", "CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('a');");
  scope.roots.roots = {legacy_root()};
  ASSERT_TRUE(await(db->ensure_device_identity()).ok());
  add_session("old", "2000-01-01 00:00:00", "2000-01-01 00:00:00");
  sql("CREATE TRIGGER no_save BEFORE INSERT ON legacy_sync_state BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto s = status();
  EXPECT_TRUE(s.synced);
  EXPECT_FALSE(s.prompt);
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM legacy_sync_state"), 0);
}

}  // namespace
}  // namespace corvane::services::legacy_import
