// Device identity, report status, token usage, sign-in rows, legacy import state and the TFS
// row in the store.
#include "services/db/db_test_util.h"
#include "services/db/account_store.h"
#include "services/tfs_client/config_row.h"

namespace corvane::services::test {
namespace {

class AccountStore : public DbTest {};

TEST_F(AccountStore, DeviceIdentityIsCreatedOnceAndAnEmptyIdIsAnError) {
  auto first = await(db->ensure_device_identity());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->install_id.size(), 36u);
  EXPECT_FALSE(first->first_report_sent);
  auto again = await(db->ensure_device_identity());
  EXPECT_EQ(again->install_id, first->install_id);
  ASSERT_TRUE(await(db->mark_first_report_sent()).ok());
  EXPECT_TRUE(await(db->ensure_device_identity())->first_report_sent);
  sql("UPDATE device_config SET install_id = ''");
  EXPECT_EQ(await(db->ensure_device_identity()).error().message, "device_identity_empty");
}

TEST_F(AccountStore, ReportStatusKeepsTheLatestAttemptAndSuccess) {
  auto attempt = [](std::int64_t completed, bool success) {
    nlohmann::ordered_json a = nlohmann::ordered_json::object();
    a["trigger"] = "startup";
    a["completedAt"] = completed;
    a["transportSuccess"] = success;
    return a;
  };
  auto status = [&] {
    return nlohmann::json::parse(
        sql_text("SELECT value FROM settings WHERE key = 'device_reporting_status'"));
  };
  ASSERT_TRUE(await(db->record_device_report_attempt(attempt(100, false))).ok());
  EXPECT_TRUE(status()["lastTransportSuccessAt"].is_null());
  ASSERT_TRUE(await(db->record_device_report_attempt(attempt(200, true))).ok());
  EXPECT_EQ(status()["lastTransportSuccessAt"], 200);
  ASSERT_TRUE(await(db->record_device_report_attempt(attempt(150, true))).ok());
  EXPECT_EQ(status()["lastTransportSuccessAt"], 200) << "an older success does not move it back";
  EXPECT_EQ(status()["lastAttempt"]["completedAt"], 200);
  auto tie = attempt(200, false);
  tie["trigger"] = "login";
  ASSERT_TRUE(await(db->record_device_report_attempt(tie)).ok());
  EXPECT_EQ(status()["lastAttempt"]["trigger"], "login") << "equal times: the later record wins";
  sql("UPDATE settings SET value = 'garbage' WHERE key = 'device_reporting_status'");
  ASSERT_TRUE(await(db->record_device_report_attempt(attempt(1, false))).ok());
  EXPECT_EQ(status()["lastAttempt"]["completedAt"], 1);
}

TEST_F(AccountStore, TokenUsageRowsAreRecordedOnceAndMarkedInOneGo) {
  add_session("s", "2024-05-01 08:00:00", "2024-05-01 08:00:00", "t", "/proj");
  Message m;
  m.id = "a1";
  m.session_id = "s";
  m.role = "assistant";
  m.content = "c";
  m.created_at = "2024-05-01 10:00:00";
  m.model = "openai/gpt";
  m.usage = TokenUsage{-5, 7, 3};
  ASSERT_TRUE(await(db->record_token_usage(m)).ok());
  ASSERT_TRUE(await(db->record_token_usage(m)).ok());
  Message no_usage = m;
  no_usage.id = "a2";
  no_usage.usage.reset();
  ASSERT_TRUE(await(db->record_token_usage(no_usage)).ok());
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM token_usage"), 1);
  EXPECT_EQ(sql_text("SELECT provider || '|' || model || '|' || project_id || '|' || "
                     "input_tokens || '|' || total_tokens || '|' || timestamp FROM token_usage"),
            "openai|openai/gpt|/proj|0|10|1714557600000");

  Message second = m;
  second.id = "a3";
  second.model.reset();
  ASSERT_TRUE(await(db->record_token_usage(second)).ok());
  auto rows = *await(db->pending_token_usage(10));
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(await(db->mark_token_usage_failed(rows[0].id, "boom")).ok());
  auto status = *await(db->token_usage_status());
  EXPECT_EQ(status.unsent, 2);
  EXPECT_EQ(status.latest_error, "boom");
  ASSERT_TRUE(await(db->mark_token_usage_uploaded({rows[0].id, rows[1].id})).ok());
  EXPECT_EQ(*await(db->count_pending_token_usage()), 0);
  EXPECT_EQ(sql_i64("SELECT COUNT(DISTINCT uploaded_at) FROM token_usage"), 1);
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM token_usage WHERE last_error IS NULL"), 2);
  EXPECT_TRUE(await(db->mark_token_usage_uploaded({})).ok());
}

TEST_F(AccountStore, SignInRowStoresTheTokenEncryptedAndReadsOlderForms) {
  EXPECT_EQ(*await(db->load_auth_session()), AuthState{});
  UserInfo user{"u1", "A", std::nullopt, "wecom-1", std::nullopt};
  AuthState signed_in = AuthState::signed_in("token-123", user, 1000);
  ASSERT_TRUE(await(db->save_auth_session(signed_in)).ok());
  const std::string stored = sql_text("SELECT access_token FROM auth_session");
  EXPECT_TRUE(stored.starts_with("cvenc:v2:")) << "never in clear";
  EXPECT_EQ(sql_text("SELECT user_info FROM auth_session"),
            R"({"id":"u1","name":"A","avatar":null,"userid":"wecom-1","department":null})");
  EXPECT_EQ(*await(db->load_auth_session()), signed_in);
  ASSERT_TRUE(await(db->save_auth_session(AuthState::signed_in("second", user, 2000))).ok());
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM auth_session"), 1);

  sql("UPDATE auth_session SET access_token = 'legacy-plain'");
  EXPECT_EQ(await(db->load_auth_session())->access_token, "legacy-plain");
  sql("UPDATE auth_session SET access_token = '" + CredentialCodec::encode_v1("v1-token") + "'");
  EXPECT_EQ(await(db->load_auth_session())->access_token, "v1-token");
  sql("UPDATE auth_session SET access_token = 'cvenc:v2:AAAA'");
  auto undecodable = *await(db->load_auth_session());
  EXPECT_FALSE(undecodable.access_token.has_value());
  EXPECT_FALSE(undecodable.snapshot(0).is_authenticated);

  sql("UPDATE auth_session SET user_info = '[\"u1\",\"A\",null,null]'");
  auto bad = await(db->load_auth_session());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("struct UserInfo with 5 elements"), std::string::npos)
      << bad.error().message;

  AuthState incomplete = signed_in;
  incomplete.expires_at.reset();
  ASSERT_TRUE(await(db->save_auth_session(incomplete)).ok());
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM auth_session"), 0) << "an incomplete state deletes";
  ASSERT_TRUE(await(db->clear_auth_session()).ok());
}

TEST_F(AccountStore, LegacyDecisionsAndSessionsBeforeTheDeviceIdentity) {
  EXPECT_FALSE(*await(db->has_sessions_before_device_identity()));
  ASSERT_TRUE(await(db->save_legacy_sync_decision("fp1", "pending", std::nullopt)).ok());
  EXPECT_FALSE(await(db->latest_legacy_sync_decision())->has_value());
  ASSERT_TRUE(await(db->save_legacy_sync_decision("fp1", "completed", "note")).ok());
  auto row = *await(db->get_legacy_sync_state("fp1"));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->decision, "completed");
  EXPECT_EQ(row->last_error, "note");
  EXPECT_EQ((*await(db->latest_legacy_sync_decision()))->source_fingerprint, "fp1");
  ASSERT_TRUE(await(db->reset_legacy_sync_state()).ok());
  EXPECT_FALSE(await(db->get_legacy_sync_state("fp1"))->has_value());

  // Identity made at 2024-05-01 10:00:00.700 UTC; a session in that same second, in either
  // stored form, is not before it.
  sql("INSERT INTO device_config (id, install_id, created_at) VALUES (1, 'x', 1714557600700)");
  add_session("same-second", "2024-05-01T10:00:00.300+00:00", "x");
  EXPECT_FALSE(*await(db->has_sessions_before_device_identity()));
  add_session("earlier", "2024-05-01 09:59:59", "x");
  EXPECT_TRUE(*await(db->has_sessions_before_device_identity()));
}

TEST_F(AccountStore, TfsConfigDefaultsAndReadsADamagedCollectionListAsEmpty) {
  auto read = [&] {
    return await(db->run([](db::Connection& c) { return tfs::read_tfs_config_row(c); }));
  };
  auto empty = read();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->row.status, "unverified");
  EXPECT_TRUE(empty->row.collections.empty());
  EXPECT_FALSE(empty->collections_damaged);
  sql("INSERT INTO tfs_config (id, server_url, collections) VALUES (1, 'https://tfs', "
      "'[[\"A\",true],{\"name\":\"B\",\"accessible\":false}]')");
  EXPECT_EQ(read()->row.collections.size(), 2u);
  sql("UPDATE tfs_config SET collections = '[broken'");
  auto damaged = read();
  ASSERT_TRUE(damaged.ok());
  EXPECT_TRUE(damaged->collections_damaged);
  EXPECT_TRUE(damaged->row.collections.empty());
  EXPECT_EQ(damaged->row.server_url, "https://tfs");
  ASSERT_TRUE(await(db->delete_gateway_binding("none")).ok());
}

}  // namespace
}  // namespace corvane::services::test

namespace corvane::services::test {
namespace {

// The project only labels a usage row and the latest error only decorates the count: neither
// read failing may lose the row or the count.
TEST_F(AccountStore, TokenUsageSurvivesFailingSideReads) {
  add_session("s", "2024-05-01 08:00:00", "2024-05-01 08:00:00", "t", "/proj");
  sql("ALTER TABLE sessions RENAME COLUMN project_path TO project_path_moved");
  Message m;
  m.id = "a1";
  m.session_id = "s";
  m.role = "assistant";
  m.content = "c";
  m.created_at = "2024-05-01T10:00:00+08:00";
  m.usage = TokenUsage{1, 2, std::nullopt};
  auto recorded = await(db->record_token_usage(m));
  ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM token_usage WHERE project_id IS NULL"), 1);
  EXPECT_EQ(sql_text("SELECT provider || '|' || model || '|' || timestamp FROM token_usage"),
            "claude|unknown|1714528800000");

  auto rows = *await(db->pending_token_usage(10));
  ASSERT_TRUE(await(db->mark_token_usage_failed(rows[0].id, "boom")).ok());
  sql("ALTER TABLE token_usage RENAME COLUMN last_error TO last_error_moved");
  auto status = await(db->token_usage_status());
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->unsent, 1);
  EXPECT_FALSE(status->latest_error.has_value());
}

}  // namespace
}  // namespace corvane::services::test
