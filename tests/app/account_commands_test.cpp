// The account commands through /ipc with a real database: the enterprise sign-in against the
// loopback sign-in relay and provisioning service, the provisioned endpoint against the mock
// model API, expiry and sign-out with their revocation, device reports and token uploads
// against the report services.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/http_client.h"
#include "core/timeouts.h"
#include "mock_services.h"
#include "services/auth/auth_state.h"
#include "services/lumidex/inbox.h"
#include "services/account/device_service.h"
#include "services/account/signin.h"
#include "services/account/token_reporter.h"
#include "services/db/account_store.h"
#include "services/endpoints/endpoint_state.h"
#include "services/endpoints/mock_model_api.h"
#include "support/mock_http_server.h"
#include "window_ipc_test.h"

namespace corvane::app::test {
namespace {

using json = nlohmann::json;

// The mock services and the configured addresses are given this same value, so the request the app
// sends can be compared with it.
constexpr const char* kSecret = "client-secret-7c1f";
// The provisioning mock and the model API mock share this key, so an endpoint made from the
// provisioning answer can list its models.
constexpr const char* kModelKey = "provisioned-key-4d2a";

// The pool's side of reloads and revocations, as the endpoint commands hand them over.
class RecordingReloads : public services::endpoints::RuntimeReloads {
 public:
  void request_endpoint_reload(std::string_view endpoint_id, std::string_view source) override {
    // The runtime may record a call while the test reads, so both lists are touched under mu_
    // alone.
    std::lock_guard lock(mu_);
    reloads.push_back(std::string(endpoint_id) + "|" + std::string(source));
  }
  // The arguments are taken by value because a coroutine can start after the caller's strings are
  // gone. It never suspends, so the lock is not held across a wait.
  boost::asio::awaitable<void> revoke_endpoint(std::string endpoint_id, std::string source) override {
    std::lock_guard lock(mu_);
    revocations.push_back(endpoint_id + "|" + source);
    co_return;
  }
  // A copy is returned, so the comparison runs after the lock is released.
  std::vector<std::string> reloads_seen() {
    std::lock_guard lock(mu_);
    return reloads;
  }
  std::vector<std::string> revocations_seen() {
    std::lock_guard lock(mu_);
    return revocations;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reloads, revocations;
};

// Each test gets a real database and command state, with the account services replaced by ones
// that talk to the two mock servers below.
class AccountCommands : public WindowIpcTest {
 protected:
  // The window server is started last, when the state already holds the test's services, so no
  // request can meet the earlier ones.
  void SetUp() override {
    // A fatal failure in a called function only leaves that function, so this wrapper is needed to
    // stop the set-up as well.
    ASSERT_NO_FATAL_FAILURE(CommandTest::SetUp());
    ASSERT_TRUE(services_.running());
    ASSERT_TRUE(models_.running());
    // These limits keep a report that is not answered from holding up the test. One test shortens
    // the device limit further.
    state.timeouts->set("device.report", std::chrono::milliseconds(2000));
    state.timeouts->set("token.report", std::chrono::milliseconds(2000));
    state.auth = std::make_shared<services::AuthService>();
    // The fixture keeps its own pointer to the recorder it hands to the endpoint state, and reads
    // the recorded calls through it.
    reloads_ = std::make_shared<RecordingReloads>();
    state.endpoints = std::make_shared<services::endpoints::EndpointState>(reloads_);
    configure_addresses(true);
    use_device_endpoint(services_.base() + "/api/device/report", std::nullopt);
    use_token_endpoint(services_.base() + "/api/token/report");
    ASSERT_NO_FATAL_FAILURE(start_window_server());
  }

  // Each call starts a new AccountState. With false its addresses stay unset, and auth_login then
  // answers that sign-in is not configured.
  void configure_addresses(bool configured) {
    state.account = std::make_shared<services::AccountState>();
    if (!configured) return;
    auto& a = state.account->addresses;
    // The sign-in page, the relay and the provisioning service are all one mock server, told apart
    // by their paths.
    a.sign_in_page = services::SignInPage{services_.base() + "/wwopen/sso/qrConnect", "ww0123456789abcdef",
                                          "1000002", "https://corvane.example/auth/callback"};
    a.relay_url = services_.base();
    // This base is also what the saved endpoint gets as its url, so its model list is requested at
    // /ai/v1/models.
    a.provision_base_url = services_.base() + "/ai";
    a.provision_client_secret = kSecret;
  }
  void use_device_endpoint(const std::string& url, std::optional<std::string_view> protocol) {
    services::DeviceStartFacts facts;
    facts.launch_time_ms = 1700000000000;
    facts.app_id = "com.corvane.app";
    facts.app_version = "3.3.4";
    services::DeviceServiceLinks links;
    // The result is handed on even when the address or the protocol is refused. The refusal then
    // shows as the error of a report, such as invalid_protocol.
    links.endpoint = services::DeviceReportEndpoint::validate(url, protocol);
    // The client and the runtime are passed as plain pointers, so both must outlive the service.
    links.http = &state.http();
    links.runtime = &rt;
    // The timeouts are shared and not copied out, so a limit changed later reaches a service that
    // already exists.
    links.timeouts = state.timeouts;
    state.device_service = std::make_shared<services::DeviceService>(facts, std::move(links));
  }
  // No value means that no address is set, while a value that breaks the rules is kept as a
  // rejected endpoint. A flush treats the two differently.
  void use_token_endpoint(std::optional<std::string> url) {
    state.token_reporter = std::make_shared<services::TokenReporter>(
        "3.3.4", services::TokenEndpoint::from_value(url), &state.http(), state.timeouts);
  }

  // The page's road: auth_login, the scan on the mock, one poll; the relay's user.
  json scan_and_poll(const json& user = nullptr) {
    json start = ipc("auth_login", json::object());
    EXPECT_EQ(error_of(start), "");
    const std::string key = start.value("loginKey", "");
    EXPECT_TRUE(ipc("auth_poll_login", {{"login_key", key}}).is_null()) << "nobody scanned yet";
    services_.complete(key, user);
    json seen = ipc("auth_poll_login", {{"login_key", key}});
    EXPECT_TRUE(seen.is_object()) << seen.dump();
    last_key_ = key;
    return seen;
  }

  // A query that fails gives -1, so it cannot pass for an expected count of 0.
  std::int64_t count(const std::string& sql_text) {
    auto job = [sql_text](services::db::Connection& c) { return c.query_i64(sql_text); };
    auto r = rt.block_on(state.db->run(std::move(job)));
    return r ? *r : -1;
  }
  // No row gives an empty string and an error gives its message, so a broken query shows up in the
  // failed comparison.
  std::string text(const std::string& sql_text) {
    // The return type is spelled out because the branches return an error and a string, which the
    // compiler could not unify by itself.
    auto job = [sql_text](services::db::Connection& c) -> Result<std::string> {
      auto row = c.query_row<std::string>(sql_text, {}, [](const services::db::Row& r) { return r.text(0); });
      if (!row) return std::move(row).error();
      return row->value_or("");
    };
    auto r = rt.block_on(state.db->run(std::move(job)));
    return r ? *r : r.error().message;
  }
  // Reading up to a marker means that an empty list shows no state change was sent before it,
  // without waiting for a time limit.
  std::vector<json> state_events() {
    std::vector<json> out;
    for (auto& e : events_until_marker(main_))
      if (e["event"] == "auth:state-changed") out.push_back(e["payload"]);
    return out;
  }
  // Each row gets its own second as its timestamp, and tests use that to tell the rows apart and
  // to order them. The seconds are padded, 9 to "09", and n must not pass 60 for one session, or
  // the time is no longer valid.
  void add_usage_rows(int n, const std::string& session = "s1") {
    for (int i = 0; i < n; ++i) {
      services::Message m;
      m.id = session + "-m" + std::to_string(i);
      m.session_id = session;
      m.role = "assistant";
      m.content = "c";
      m.created_at = "2024-05-01T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
      m.model = "sonnet";
      m.usage = services::TokenUsage{10, 20, std::nullopt};
      ASSERT_TRUE(rt.block_on(state.db->record_token_usage(m)).ok());
    }
  }

  // The order of these members matters: members are built as declared, and services_ takes
  // models_.base() in its initializer.
  services::test::MockModelApi models_{kModelKey};
  MockServices services_{kSecret, kModelKey, models_.base()};
  std::shared_ptr<RecordingReloads> reloads_;
  std::string last_key_;
};

TEST_F(AccountCommands, EnterpriseSignInProvisionsTheEndpointOnceAndReportsTheDevice) {
  json start = ipc("auth_login", json::object());
  const std::string key = start.value("loginKey", "");
  // A UUID in its usual text form has 36 characters.
  EXPECT_EQ(key.size(), 36u);
  // A find result of 0 means that the address begins with this text.
  EXPECT_EQ(start["loginUrl"].get<std::string>().find(services_.base() + "/wwopen/sso/qrConnect?appid="), 0u);
  EXPECT_NE(start["loginUrl"].get<std::string>().find("&state=" + key + "&usertype=all"), std::string::npos);
  const auto now = services::unix_now_seconds();
  // The sign-in attempt lasts 300 seconds, with one second allowed either way: if now is 1000,
  // expiresAt may be 1299 to 1301.
  EXPECT_GE(start["expiresAt"].get<std::int64_t>(), now + 299);
  EXPECT_LE(start["expiresAt"].get<std::int64_t>(), now + 301);
  (void)events_until_marker(main_);

  services_.complete(key);
  json user = ipc("auth_poll_login", {{"login_key", key}});
  ASSERT_EQ(user["userid"], "zhangsan") << user.dump();
  json status = ipc("auth_complete_enterprise_login", {{"user_info", user}});
  ASSERT_EQ(error_of(status), "");
  EXPECT_EQ(status["isAuthenticated"], true);
  EXPECT_EQ(status["userInfo"], user);

  // The provisioning request: the user and the secret, nothing else to authenticate it.
  json provision = services_.requests("/ai/api/wecom/provision");
  ASSERT_EQ(provision.size(), 1u);
  // The whole body is compared, so any further field would fail the test too.
  EXPECT_EQ(json::parse(provision[0]["body"].get<std::string>()), (json{{"client_secret", kSecret}, {"user", "zhangsan"}}));
  EXPECT_FALSE(provision[0]["headers"].contains("authorization"));
  EXPECT_FALSE(provision[0]["headers"].contains("x-api-key"));
  bool listed = false;
  // Each model list request overwrites the flag, so it tells whether the last one carried the
  // provisioned key.
  for (auto& r : models_.requests())
    if (r["path"] == "/ai/v1/models") listed = r["headers"].value("x-api-key", "") == kModelKey;
  EXPECT_TRUE(listed) << "discovery used the provisioned key";
  // The provisioning answer gives a key, and the default model is filled in from the models that
  // were listed.
  EXPECT_NE(text("SELECT default_model FROM api_endpoints WHERE id = 'wecom-provision'"), "");

  // Joining the columns checks them with one comparison. If one of them were NULL, the whole
  // joined value would be NULL in SQLite.
  EXPECT_EQ(text("SELECT name || '|' || url || '|' || protocol || '|' || status FROM api_endpoints "
                 "WHERE id = 'wecom-provision'"),
            "Corvane AI|" + services_.base() + "/ai|anthropic|connected");
  const std::string stored_key = text("SELECT encrypted_api_key FROM api_endpoints WHERE id = 'wecom-provision'");
  EXPECT_EQ(stored_key.rfind("cvenc:v2:", 0), 0u) << "the provisioned key is stored encoded";
  // The prefix alone would not show that the key is hidden, so the stored text is also searched
  // for the key itself.
  EXPECT_EQ(stored_key.find(kModelKey), std::string::npos);
  // The complete list is compared: one reload for this endpoint and no second one.
  EXPECT_EQ(reloads_->reloads_seen(), (std::vector<std::string>{"wecom-provision|runtime_mutation"}));
  EXPECT_TRUE(reloads_->revocations_seen().empty());

  auto events = state_events();
  ASSERT_EQ(events.size(), 1u);
  // The event's payload is the same as the command's reply, so the page can use either one.
  EXPECT_EQ(events[0], status);
  // The command's reply does not wait for the device report, so its arrival has to be awaited here
  // before it is read.
  ASSERT_TRUE(corvane::test::eventually([&] { return services_.requests("/api/device/report").size() == 1; }));
  json report = json::parse(services_.requests("/api/device/report")[0]["body"].get<std::string>());
  EXPECT_EQ(report["device"]["userInfo"]["userid"], "zhangsan");
  EXPECT_EQ(state.device_service->reports_requested(),
            (std::vector<services::DeviceReportTrigger>{services::DeviceReportTrigger::login}));

  // The session row holds the token in the credential form; no reply or event carries it.
  EXPECT_EQ(text("SELECT access_token FROM auth_session").rfind("cvenc:", 0), 0u);
  for (auto& e : events) EXPECT_EQ(e.dump().find("enterprise-wechat-"), std::string::npos);

  // One scan signs in once.
  EXPECT_EQ(error_of(ipc("auth_complete_enterprise_login", {{"user_info", user}})),
            services::kAuthLoginNotStarted);
}

TEST_F(AccountCommands, ProvisioningFailuresStillSignIn) {
  // A script gives the mock's answers by path. saved says whether an endpoint row is expected
  // afterwards. The first row carries a key, but with success false the key must not be used.
  struct Case {
    json script;
    bool saved;
    std::string status;
  } cases[] = {
      {json{{"/ai/api/wecom/provision", {{{"body", {{"success", false}, {"data", {{"token_key", "k"}}}}}}}}}, false, ""},
      {json{{"/ai/api/wecom/provision", {{{"status", 500}}}}}, false, ""},
      {json{{"/ai/api/wecom/provision", {{{"body", {{"success", true}, {"data", nullptr}}}}}}}, false, ""},
      // A key whose model list fails: stored, but not as connected, and still reloaded.
      {json{{"/ai/v1/models", {{{"status", 500}}}}}, true, "error"},
  };
  for (const auto& c : cases) {
    // The reset clears the script and the recorded requests of the row before, which would
    // otherwise carry over.
    services_.reset();
    services_.script(c.script);
    // An endpoint left by sign-ins before this one would spoil the count below. Deleting must
    // succeed even if there is none.
    ASSERT_TRUE(rt.block_on(state.db->delete_api_endpoint("wecom-provision")).ok());
    // The recorder is not reset between rows, so the check is on the difference: one more reload
    // if the endpoint was saved, and none if not.
    const auto reloads_before = reloads_->reloads_seen().size();
    json user = scan_and_poll();
    json status = ipc("auth_complete_enterprise_login", {{"user_info", user}});
    EXPECT_EQ(status["isAuthenticated"], true) << c.script.dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM api_endpoints WHERE id = 'wecom-provision'"), c.saved ? 1 : 0);
    EXPECT_EQ(reloads_->reloads_seen().size(), reloads_before + (c.saved ? 1 : 0));
    if (c.saved) {
      // After the failed model list the row reads error|0|[]: no latency was measured and no
      // models are known.
      EXPECT_EQ(text("SELECT status || '|' || latency || '|' || models FROM api_endpoints WHERE id = 'wecom-provision'"),
                c.status + "|0|[]");
    }
  }
  // Without a userid there is nothing to provision for.
  services_.reset();
  // Provisioning goes by userid and does not fall back on id, so this user with the id u-9 signs
  // in without any provisioning request.
  json no_userid = {{"id", "u-9"}, {"name", "李四"}, {"avatar", nullptr}, {"userid", nullptr}, {"department", nullptr}};
  json user = scan_and_poll(no_userid);
  ASSERT_EQ(ipc("auth_complete_enterprise_login", {{"user_info", user}})["isAuthenticated"], true);
  EXPECT_TRUE(services_.requests("/ai/api/wecom/provision").empty());
}

TEST_F(AccountCommands, CompletionIsRefusedWithoutThePendingKeyOrForAnotherUser) {
  json stranger = {{"id", "x"}, {"name", "X"}, {"avatar", nullptr}, {"userid", "x"}, {"department", nullptr}};
  // No sign-in has been started at this point, so there is no pending key at all.
  EXPECT_EQ(error_of(ipc("auth_complete_enterprise_login", {{"user_info", stranger}})),
            services::kAuthLoginNotStarted);
  json start = ipc("auth_login", json::object());
  EXPECT_EQ(error_of(ipc("auth_complete_enterprise_login", {{"user_info", stranger}})),
            services::kAuthLoginNotStarted)
      << "a started sign-in nobody scanned";
  services_.complete(start.value("loginKey", ""));
  json relay_user = ipc("auth_poll_login", {{"login_key", start["loginKey"]}});
  ASSERT_TRUE(relay_user.is_object());
  // The scan is done and the relay's user is known now, so the refusal comes from the comparison
  // of the two users.
  EXPECT_EQ(error_of(ipc("auth_complete_enterprise_login", {{"user_info", stranger}})),
            services::kAuthLoginNotStarted)
      << "another user than the relay's";
  // A well-formed key that was not given out is refused like a sign-in that was not started.
  EXPECT_EQ(error_of(ipc("auth_poll_login", {{"login_key", "0f8fad5b-d9cb-469f-a165-70867728950e"}})),
            services::kAuthLoginNotStarted);
  // None of the refusals above may leave anything behind: no session, no endpoint and no event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_session"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_endpoints"), 0);
  EXPECT_TRUE(state_events().empty());
  // The user may come as an array read by position. Four elements are one too few, and the error
  // speaks of that length and not of the sign-in.
  EXPECT_EQ(error_of(ipc("auth_complete_enterprise_login", {{"user_info", json::array({"a", "b", "c", "d"})}}))
                .find("UserInfo with 5 elements") != std::string::npos,
            true);

  // The relay failing, or not configured at all.
  json second = ipc("auth_login", json::object());
  // The relay is asked under a path that ends in the login key, so this script fails the second
  // sign-in alone.
  services_.script({{"/login/" + second["loginKey"].get<std::string>(), {{{"status", 500}}}}});
  EXPECT_EQ(error_of(ipc("auth_poll_login", {{"login_key", second["loginKey"]}})), services::kAuthRelayFailed);
  configure_addresses(false);
  EXPECT_EQ(error_of(ipc("auth_login", json::object())), services::kAuthNotConfigured);
}

TEST_F(AccountCommands, ExpiryAndSignOutRemoveTheEndpointAndRevokeItOnce) {
  services::UserInfo u{"u1", "A", std::nullopt, std::string("a"), std::nullopt};
  // The key is encoded before saving, because the stored row holds the encoded form. The id is the
  // one provisioning uses, which is what expiry and sign-out look for.
  auto add_endpoint = [&] {
    services::ApiEndpoint e = services::test::one_model_endpoint("wecom-provision", services_.base() + "/ai", "m");
    e.api_key = state.db->credentials().encode(kModelKey);
    ASSERT_TRUE(rt.block_on(state.db->save_endpoint(e)).ok());
  };
  // An expired stored session.
  add_endpoint();
  // The last argument is the time of the sign-in. Put one second more than the lifetime back, it
  // makes a session that ran out a second ago.
  ASSERT_TRUE(rt.block_on(state.db->save_auth_session(services::AuthState::signed_in(
                               "tok", u, services::unix_now_seconds() - services::kSignInLifetimeSeconds - 1)))
                  .ok());
  // The status check itself does the cleaning up: it removes the session and the endpoint and asks
  // for the revocation before it answers.
  json status = ipc("auth_status", json::object());
  EXPECT_EQ(status, json::parse(R"({"isAuthenticated":false,"userInfo":null,"expiresAt":null})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_session"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_endpoints"), 0);
  EXPECT_EQ(reloads_->revocations_seen(), (std::vector<std::string>{"wecom-provision|auth_revoked"}));
  EXPECT_TRUE(ipc("auth_get_user", json::object()).is_null());
  EXPECT_EQ(reloads_->revocations_seen().size(), 1u) << "nothing left to revoke";
  EXPECT_TRUE(state_events().empty()) << "the expiry check emits nothing";

  // A valid stored session comes back into the record.
  ASSERT_TRUE(rt.block_on(state.db->save_auth_session(services::AuthState::signed_in("tok", u))).ok());
  // The record is empty after the expiry, so this answer must have been loaded from the stored
  // session.
  EXPECT_EQ(ipc("auth_get_user", json::object())["userid"], "a");
  EXPECT_EQ(ipc("device_is_user_logged_in", json::object()), true);

  // Sign-out, which also stops the Lumidex inbox the user started.
  add_endpoint();
  // The start answers with the inbox's generation. Sign-out moves it on from 1 to 2, which is how
  // the test sees that the inbox was stopped.
  EXPECT_EQ(ipc("lumidex_notification_start", json::object()), 1);
  EXPECT_TRUE(ipc("auth_logout", json::object()).is_null());
  EXPECT_EQ(state.lumidex_inbox->generation(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_session"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_endpoints"), 0);
  // The count runs on over the test: one revocation from the expiry and one from this sign-out.
  EXPECT_EQ(reloads_->revocations_seen().size(), 2u);
  auto events = state_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json::parse(R"({"isAuthenticated":false,"userInfo":null,"expiresAt":null})"));
  EXPECT_TRUE(ipc("auth_logout", json::object()).is_null()) << "signing out twice is fine";
  EXPECT_EQ(reloads_->revocations_seen().size(), 2u) << "no endpoint, no revocation";
  EXPECT_EQ(ipc("device_is_user_logged_in", json::object()), false);
}

TEST_F(AccountCommands, AStatusCheckDuringASignInWaitsForItAndKeepsTheEndpoint) {
  // The slow provisioning answer keeps the sign-in open long enough for a status check to arrive
  // in the middle.
  services_.script({{"/ai/api/wecom/provision",
                     {{{"delayMs", 400}, {"body", {{"success", true}, {"data", {{"token_key", kModelKey}}}}}}}}});
  json user = scan_and_poll();
  // The sign-in runs on its own thread because the call returns only after provisioning is over.
  auto signing_in = std::async(std::launch::async, [&] {
    return call("auth_complete_enterprise_login", {{"user_info", user}});
  });
  // Waiting for the request makes sure that the sign-in is under way. Without it the check could
  // come first and prove nothing.
  ASSERT_TRUE(corvane::test::eventually([&] { return !services_.requests("/ai/api/wecom/provision").empty(); }));
  auto checked = call("auth_status");
  // The wall clock in milliseconds is used so that the value can be compared with the arrival time
  // the mock notes.
  const auto answered_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  ASSERT_TRUE(checked.ok());
  const auto provision_at = services_.requests("/ai/api/wecom/provision")[0]["at"].get<std::int64_t>();
  // The answer is delayed by 400 ms, and 10 ms are allowed for clock differences.
  EXPECT_GE(answered_at, provision_at + 390) << "the check waited for the provisioning answer";
  EXPECT_EQ((*checked)["isAuthenticated"], true);
  ASSERT_TRUE(signing_in.get().ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_endpoints WHERE id = 'wecom-provision'"), 1);
  // A check that took the unfinished sign-in for a signed-out state would have removed and revoked
  // the endpoint, as it does after an expiry.
  EXPECT_TRUE(reloads_->revocations_seen().empty());
}

TEST_F(AccountCommands, TheDemonstrationSignInExistsOnlyInDevelopmentRuns) {
  EXPECT_EQ(commands::find_command(commands::command_table(), "auth_complete_login"), nullptr);
  EXPECT_EQ(error_of(ipc("auth_complete_login", {{"code", "x"}})), "Command auth_complete_login not found");
  // The handler is fetched from the development table and run directly, since /ipc answers that
  // the command is not found.
  const commands::CommandEntry* dev =
      commands::find_command(commands::development_command_table(), "auth_complete_login");
  ASSERT_NE(dev, nullptr);
  auto run = [&](const json& args) { return rt.block_on(dev->handler(state, commands::CommandContext{"main"}, args)); };
  // Blanks and a tab count as no code.
  auto blank = run({{"code", " \t "}});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message, services::kLoginCodeRequired);
  auto signed_in = run({{"code", " a "}});
  ASSERT_TRUE(signed_in.ok());
  EXPECT_EQ((*signed_in)["userInfo"]["id"], "demo-user");
  const auto expires = (*signed_in)["expiresAt"].get<std::int64_t>();
  // The session lasts 7 days, 7 * 24 * 3600 = 604800 seconds, and 2 seconds are allowed for the
  // time between the two clock readings.
  EXPECT_NEAR(static_cast<double>(expires - services::unix_now_seconds()), 604800.0, 2.0);
  auto record = rt.block_on(state.db->load_auth_session());
  ASSERT_TRUE(record.ok());
  // The code " a " keeps its blanks in the token, so trimming serves the check for an empty code
  // alone. Loading gives the token decoded.
  EXPECT_EQ(record->access_token, "mock-token- a ");
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_endpoints"), 0) << "no provisioning on this road";
}

// ---- device reports ----------------------------------------------------------------------

TEST_F(AccountCommands, DeviceReportsAgainstTheReportService) {
  // The flag passed here is false, yet the first report below goes out with true: the service
  // decides by what it has stored and not by the argument.
  auto send = [&] { return ipc("device_send_report", {{"is_first_install", false}}); };
  // The last attempt is kept as JSON in one settings row, which is read anew on each call.
  auto status = [&] { return json::parse(text("SELECT value FROM settings WHERE key = 'device_reporting_status'")); };

  // A fresh installation: delivered, and the first report is marked.
  EXPECT_EQ(send(), json::parse(R"({"success":true,"error":null})"));
  auto sent = services_.requests("/api/device/report");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["isFirstInstall"], true);
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  json first = status()["lastAttempt"];
  EXPECT_EQ(first["httpStatus"], 204);
  EXPECT_EQ(first["firstReportPersisted"], true);
  EXPECT_EQ(first["trigger"], "manual");
  // Both times come from the same attempt, so they must be equal and not just close.
  EXPECT_EQ(status()["lastTransportSuccessAt"], first["completedAt"]);
  EXPECT_EQ(send()["success"], true);
  // The first delivery was stored, so the second report is no longer a first one, although the
  // argument was the same.
  EXPECT_EQ(json::parse(services_.requests("/api/device/report")[1]["body"].get<std::string>())["isFirstInstall"], false);
  EXPECT_EQ(status()["lastAttempt"]["isFirstInstall"], false);
  EXPECT_EQ(status()["lastAttempt"]["firstReportPersisted"], true);

  // An answer outside the success range keeps its status in the record. A request that is never
  // answered has no status, so null is stored with the error timeout.
  struct Case {
    json answer;
    std::string code;
    json http_status;
  } cases[] = {
      {{{"status", 301}, {"redirect", services_.base() + "/api/token/report"}}, "http_error", 301},
      {{{"status", 500}}, "http_error", 500},
      {{{"never", true}}, "timeout", nullptr},
  };
  // The shorter limit lets the unanswered case end quickly. It applies to the service built during
  // set-up because that shares the timeouts.
  state.timeouts->set("device.report", std::chrono::milliseconds(300));
  for (const auto& c : cases) {
    services_.script({{"/api/device/report", json::array({c.answer})}});
    // The redirect leads to the token path of the same mock, so a redirect that was followed would
    // raise this count.
    const auto before_tokens = services_.requests("/api/token/report").size();
    json result = send();
    EXPECT_EQ(result["error"], c.code) << c.answer.dump();
    EXPECT_EQ(status()["lastAttempt"]["httpStatus"], c.http_status);
    EXPECT_EQ(status()["lastAttempt"]["transportSuccess"], false);
    EXPECT_EQ(services_.requests("/api/token/report").size(), before_tokens) << "no redirect is followed";
  }
  EXPECT_EQ(ipc("device_send_report", json::object()).contains("error"), true) << "the flag is required";
}

TEST_F(AccountCommands, DeviceReportsWithoutAUsableAddressSendNothing) {
  for (auto [url, protocol, code] : {std::tuple<std::string, std::optional<std::string_view>, std::string>{
                                         services_.base() + "/api/device/report", "bogus", "invalid_protocol"},
                                     {"", std::nullopt, "invalid_endpoint"}}) {
    // With an empty url the service is built without any links, neither an endpoint nor a client.
    // It must still answer and record the attempt.
    if (url.empty()) {
      state.device_service = std::make_shared<services::DeviceService>(services::DeviceStartFacts{});
    } else {
      use_device_endpoint(url, protocol);
    }
    json result = ipc("device_send_report", {{"is_first_install", true}});
    EXPECT_EQ(result["error"], code);
    json attempt = json::parse(text("SELECT value FROM settings WHERE key = 'device_reporting_status'"))["lastAttempt"];
    // The refused attempt is written to the settings although nothing was sent. The unknown
    // protocol is recorded as current, and isFirstInstall stays null.
    EXPECT_EQ(attempt["errorCode"], code);
    EXPECT_EQ(attempt["protocol"], "current");
    EXPECT_TRUE(attempt["isFirstInstall"].is_null());
    EXPECT_EQ(attempt["missingFields"], json::array());
  }
  EXPECT_TRUE(services_.requests("/api/device/report").empty());
}

TEST_F(AccountCommands, DeviceReportsNeverOverlap) {
  // The slow answer makes sure that the second report is asked for while the first is still out.
  services_.script({{"/api/device/report", {{{"status", 204}, {"delayMs", 300}}}}});
  // Either thread may get there first, so the checks below do not depend on which of the two
  // reports was sent first.
  auto a = std::async(std::launch::async, [&] {
    return rt.block_on(state.device_service->send_report(state.db, state.auth, services::DeviceReportTrigger::startup));
  });
  auto b = std::async(std::launch::async, [&] { return call("device_send_report", {{"is_first_install", false}}); });
  EXPECT_TRUE(a.get().success);
  ASSERT_TRUE(b.get().ok());
  auto sent = services_.requests("/api/device/report");
  ASSERT_EQ(sent.size(), 2u);
  // The answer takes 300 ms, with 10 ms allowed for timing. Overlapping reports would arrive
  // nearly together.
  EXPECT_GE(sent[1]["at"].get<std::int64_t>() - sent[0]["at"].get<std::int64_t>(), 290)
      << "the second report started after the first was answered";
  // The first-install flag is read and stored inside the same exclusive stretch. If both reports
  // read it before either stored it, both would say true.
  EXPECT_NE(json::parse(sent[0]["body"].get<std::string>())["isFirstInstall"],
            json::parse(sent[1]["body"].get<std::string>())["isFirstInstall"])
      << "the second saw the flag the first set";
}

TEST_F(AccountCommands, DeviceInfoDescribesTheReportWithoutSendingIt) {
  json info = ipc("device_info", json::object());
  EXPECT_EQ(info["appId"], "com.corvane.app");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_TRUE(info["userInfo"].is_null());
  // Both commands must give the same id, so it is stored when first needed and not made anew for
  // each answer.
  EXPECT_EQ(info["installId"], ipc("device_install_id", json::object()));
  EXPECT_EQ(info["installId"].get<std::string>().size(), 36u);
  EXPECT_TRUE(ipc("device_user_info", json::object()).is_null());
  EXPECT_TRUE(services_.requests("/api/device/report").empty());
  // Several commands have asked for the id by now, and there is still a single row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_config"), 1);
}

// ---- token usage -------------------------------------------------------------------------

TEST_F(AccountCommands, TokenUploadsSendEachRowOnceInBatchesOfTen) {
  // Two more rows than one flush takes: the first flush sends 10 and leaves 2, the second sends
  // those 2.
  add_usage_rows(12);
  json first = ipc("usage_flush", json::object());
  EXPECT_EQ(first, json::parse(R"({"success":true,"uploadedCount":10,"remainingCount":2,"error":null})"));
  EXPECT_EQ(ipc("usage_flush", json::object())["uploadedCount"], 2);
  auto sent = services_.requests("/api/token/report");
  // Each row is a request of its own. The limit of ten applies to a flush and does not put rows
  // together in one body.
  ASSERT_EQ(sent.size(), 12u);
  json body = json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["deviceName"], "linux");
  EXPECT_TRUE(body["userId"].is_null());
  EXPECT_EQ(body["installId"], ipc("device_install_id", json::object()));
  EXPECT_EQ(ipc("usage_status", json::object()), json::parse(R"({"unsentCount":0,"uploading":false,"lastError":null})"));
  // A flush with nothing to send is a success with a count of 0, and as the next check shows it
  // makes no request.
  EXPECT_EQ(ipc("usage_flush", json::object()),
            json::parse(R"({"success":true,"uploadedCount":0,"remainingCount":0,"error":null})"));
  EXPECT_EQ(services_.requests("/api/token/report").size(), 12u);
}

TEST_F(AccountCommands, TokenUploadFailuresMarkTheRowAndTryThreeTimes) {
  add_usage_rows(1);
  // The single scripted answer serves all three tries of the row.
  services_.script({{"/api/token/report", {{{"status", 500}}}}});
  json failed = ipc("usage_flush", json::object());
  EXPECT_EQ(failed, json::parse(R"({"success":false,"uploadedCount":0,"remainingCount":1,)"
                                R"("error":"HTTP 500 Internal Server Error"})"));
  EXPECT_EQ(services_.requests("/api/token/report").size(), 3u);
  // upload_attempts counts flushes and not requests: three requests were made, but the row stands
  // at 1.
  EXPECT_EQ(text("SELECT upload_status || '|' || upload_attempts || '|' || last_error FROM token_usage"),
            "failed|1|HTTP 500 Internal Server Error");
  EXPECT_EQ(ipc("usage_status", json::object())["lastError"], "HTTP 500 Internal Server Error");
  services_.script({{"/api/token/report", {{{"status", 302}, {"redirect", services_.base() + "/api/device/report"}}}}});
  // The failed row is taken up again by the next flush, and a redirect counts as a failure like
  // the 500.
  EXPECT_EQ(ipc("usage_flush", json::object())["error"], "HTTP 302 Found");
  EXPECT_TRUE(services_.requests("/api/device/report").empty()) << "no redirect is followed";
  services_.script({{"/api/token/report", {{{"status", 201}}}}});
  EXPECT_EQ(ipc("usage_flush", json::object())["uploadedCount"], 1);
  // The 500 made the attempts 1 and the 302 made them 2. The successful flush does not add to
  // them.
  EXPECT_EQ(text("SELECT upload_status || '|' || upload_attempts FROM token_usage"), "uploaded|2");
}

TEST_F(AccountCommands, AFlushThatEndsEarlyStillMarksTheRowsItSent) {
  add_usage_rows(2);
  // The first report is accepted and the second fails, so the flush has one row to mark uploaded
  // before it tries to mark one failed.
  services_.script({{"/api/token/report", {{{"status", 200}}, {{"status", 500}}}}});
  // Marking a row failed is refused by the database: the flush ends there.
  sql("CREATE TRIGGER refuse_failed BEFORE UPDATE OF upload_status ON token_usage "
      "WHEN NEW.upload_status = 'failed' BEGIN SELECT RAISE(ABORT, 'marking refused'); END;");
  EXPECT_NE(error_of(ipc("usage_flush", json::object())).find("marking refused"), std::string::npos);
  // The inner query fixes the order, so the first word belongs to the first row. The refused
  // update leaves the second row pending as it was.
  EXPECT_EQ(text("SELECT group_concat(upload_status, ',') FROM (SELECT upload_status FROM token_usage ORDER BY timestamp)"),
            "uploaded,pending")
      << "the row that went out is not sent again";
}

// The process dies while the second report is on its way (the flush is cut there): the next
// start's flush sends that one again, and only that one.
TEST_F(AccountCommands, AFlushKilledMidwayResendsOnlyTheReportInFlight) {
  add_usage_rows(3);
  // The mock server runs the handler on its own threads, so the list shared with the test needs a
  // lock and a signal.
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::int64_t> reported;  // each report's row, by its timestamp
  corvane::test::MockServer reports([&](const corvane::test::MockServer::Request& r,
                                        corvane::test::MockServer::Conn& c) {
    // The position is taken under the lock and kept, since the list may grow before it is used
    // below.
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      reported.push_back(json::parse(r.body)["timestamp"].get<std::int64_t>());
      n = reported.size();
    }
    arrived.notify_all();
    if (n == 2) {
      // Returning when the client closes frees the handler soon after the abort. The 5 seconds are
      // a limit in case it does not close.
      c.wait_closed(std::chrono::seconds(5));  // never answered: the flush dies waiting
      return;
    }
    c.send(corvane::test::MockServer::response(200, "{}"));
  });
  use_token_endpoint(reports.url("/api/token/report"));
  // The flush is spawned as a task and not sent through a command, because the test needs a handle
  // to abort it.
  auto flush = spawn(rt.executor(), state.token_reporter->flush(services::AuthStatus{}, state.db));
  {
    std::unique_lock lock(mu);
    // The predicate covers a report that arrived before the wait began and wake-ups without cause.
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return reported.size() == 2; }));
  }
  flush.abort();
  // An aborted task joins with an error. Joining before the database is read also makes sure that
  // the flush no longer writes to it.
  EXPECT_FALSE(rt.block_on(flush.join()).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM token_usage WHERE upload_status = 'uploaded'"), 1)
      << "the acknowledged report's row is marked at once";

  use_token_endpoint(reports.url("/api/token/report"));  // the next run's reporter
  // Two rows are left: the one whose report was cut off and the third, which had not been sent.
  EXPECT_EQ(ipc("usage_flush", json::object()),
            json::parse(R"({"success":true,"uploadedCount":2,"remainingCount":0,"error":null})"));
  std::lock_guard lock(mu);
  // Three rows and one repeat make four reports. With rows A, B and C the list is A, B, B, C.
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_EQ(std::set<std::int64_t>(reported.begin(), reported.end()).size(), 3u) << "every row reported";
  EXPECT_EQ(reported[2], reported[1]) << "only the report in flight goes again";
  // Together with the three different timestamps above, this shows that the last report is the
  // third row and not the first one again.
  EXPECT_NE(reported[3], reported[0]);
}

TEST_F(AccountCommands, ConcurrentFlushesSendEachRowExactlyOnce) {
  add_usage_rows(10);
  // The short delay keeps a flush busy long enough for the three to overlap, and ten rows fit into
  // one flush.
  services_.script({{"/api/token/report", {{{"status", 200}, {"delayMs", 20}}}}});
  // Two callers flush only if no other flush is running, and the command flushes in any case, so
  // both ways of starting one are mixed.
  auto loop = std::async(std::launch::async, [&] {
    rt.block_on(state.token_reporter->flush_if_idle(services::AuthStatus{}, state.db));
  });
  auto saved = std::async(std::launch::async, [&] {
    rt.block_on(state.token_reporter->flush_if_idle(services::AuthStatus{}, state.db));
  });
  auto command = std::async(std::launch::async, [&] { return call("usage_flush"); });
  loop.get();
  saved.get();
  ASSERT_TRUE(command.get().ok());
  auto sent = services_.requests("/api/token/report");
  // The timestamp stands for the row here. Ten requests with ten different timestamps mean that no
  // row was sent twice and none was left out.
  std::set<std::string> timestamps;
  for (auto& r : sent) timestamps.insert(std::to_string(json::parse(r["body"].get<std::string>())["timestamp"].get<std::int64_t>()));
  EXPECT_EQ(sent.size(), 10u);
  EXPECT_EQ(timestamps.size(), 10u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM token_usage WHERE upload_status = 'uploaded'"), 10);
}

TEST_F(AccountCommands, TokenUploadsWithoutAnAddressWaitAndARejectedOneFailsTheRows) {
  add_usage_rows(2);
  // Without an address the rows are not touched: they stay pending with no attempt counted, so
  // they can go out once an address is set.
  use_token_endpoint(std::nullopt);
  json off = ipc("usage_flush", json::object());
  EXPECT_EQ(off["uploadedCount"], 0);
  EXPECT_EQ(off["error"], services::kTokenEndpointUnset);
  EXPECT_EQ(ipc("usage_status", json::object())["lastError"], services::kTokenEndpointUnset);
  EXPECT_EQ(count("SELECT COUNT(*) FROM token_usage WHERE upload_status = 'pending' AND upload_attempts = 0"), 2);

  // Plain http to a host that is not loopback breaks the address rule. Unlike a missing address
  // this marks the rows failed, still without a request.
  use_token_endpoint("http://reports.example/api/token/report");
  json rejected = ipc("usage_flush", json::object());
  EXPECT_EQ(rejected["error"], "TOKEN_REPORTING_ENDPOINT must use https, or http on a loopback host");
  EXPECT_EQ(count("SELECT COUNT(*) FROM token_usage WHERE upload_status = 'failed'"), 2);
  EXPECT_TRUE(services_.requests("/api/token/report").empty());
}

}  // namespace
}  // namespace corvane::app::test
