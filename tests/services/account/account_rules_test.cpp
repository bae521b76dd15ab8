// The account services' pure rules: address checks, the sign-in URL and its pending keys, the
// provisioning reply, the device report documents and the token report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/json_write.h"
#include "core/text.h"
#include "services/account/device_report.h"
#include "services/account/device_service.h"
#include "services/account/provisioning.h"
#include "services/account/service_addresses.h"
#include "services/account/signin.h"
#include "services/account/token_reporter.h"
#include "services/db/account_store.h"
#include "support/test_util.h"

namespace corvane::services {
namespace {

TEST(AccountAddresses, VariableCheckGivesEachRuleItsMessage) {
  const std::string n = "TOKEN_REPORTING_ENDPOINT";
  struct Case {
    std::string value;
    std::string result;  // the accepted text, or the error
  } cases[] = {
      {"http://127.0.0.1:4312/api/token/report", "http://127.0.0.1:4312/api/token/report"},
      {"http://127.9.9.9/api/token/report", "http://127.9.9.9/api/token/report"},
      {"http://[::1]:80/api/token/report", "http://[::1]:80/api/token/report"},
      {"http://LOCALHOST/api/token/report", "http://LOCALHOST/api/token/report"},
      {"  https://usage.example/api/token/report \t", "https://usage.example/api/token/report"},
      {"https://usage.example/a/../api/token/report", "https://usage.example/a/../api/token/report"},
      {"http://usage.example/api/token/report", n + " must use https, or http on a loopback host"},
      {"http://[::ffff:127.0.0.1]/r", n + " must use https, or http on a loopback host"},
      {"http://127.0.0.1.evil.example/r", "Invalid " + n},
      {"ftp://usage.example/r", n + " must use https, or http on a loopback host"},
      {"https://user:pw@usage.example/r", n + " must not contain credentials, query parameters, or fragments"},
      {"https://usage.example/r?", n + " must not contain credentials, query parameters, or fragments"},
      {"https://usage.example/r?a=1", n + " must not contain credentials, query parameters, or fragments"},
      {"https://usage.example/r#f", n + " must not contain credentials, query parameters, or fragments"},
      {"", n + " cannot be empty when set"},
      {"   ", n + " cannot be empty when set"},
      {"usage.example/api", "Invalid " + n},
      {"/api/token/report", "Invalid " + n},
      {std::string("https://usage.example/\xff"), n + " must contain valid Unicode"},
  };
  for (const auto& c : cases) {
    auto r = check_address_variable(n, c.value);
    EXPECT_EQ(r ? *r : r.error().message, c.result) << c.value;
  }
}

TEST(AccountAddresses, DeviceEndpointCodes) {
  using P = std::optional<std::string_view>;
  struct Case {
    P endpoint, protocol;
    std::string result;  // "current"/"legacy" with "+loopback", or the code
  } cases[] = {
      {std::nullopt, std::nullopt, "invalid_endpoint"},  // nothing is built in
      {std::nullopt, P("legacy"), "invalid_endpoint"},
      {P("http://127.0.0.1:9/api/device/report"), P("legacy"), "legacy+loopback"},
      {P("http://localhost:9/api/device/report"), std::nullopt, "current+loopback"},
      {P("http://[::1]:9/api/device/report"), P("current"), "current+loopback"},
      {P("https://reports.example./api/device/report"), P("legacy"), "legacy"},
      {P("http://reports.example/api/device/report"), std::nullopt, "invalid_endpoint"},
      {P("https://a:b@reports.example/api/device/report"), std::nullopt, "invalid_endpoint"},
      {P("https://reports.example/api/device/report?"), std::nullopt, "invalid_endpoint"},
      {P("https://reports.example/api/device/report#x"), std::nullopt, "invalid_endpoint"},
      {P("reports"), std::nullopt, "invalid_endpoint"},
      {P(""), std::nullopt, "invalid_endpoint"},
      {P("http://[::ffff:127.0.0.1]/r"), std::nullopt, "invalid_endpoint"},
      {P("https://reports.example/r"), P("Legacy"), "invalid_protocol"},
      {P("https://reports.example/r"), P(" legacy"), "invalid_protocol"},
      {P("https://reports.example/r"), P(""), "invalid_protocol"},
  };
  for (const auto& c : cases) {
    auto r = DeviceReportEndpoint::validate(c.endpoint, c.protocol);
    std::string got = r ? std::string(protocol_name(r->protocol)) + (r->loopback ? "+loopback" : "")
                        : r.error().message;
    EXPECT_EQ(got, c.result) << c.endpoint.value_or("<unset>") << " " << c.protocol.value_or("<unset>");
  }
}

ServiceAddresses::Lookup lookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AccountAddresses, UnsetIsOffAndTheSecretFileMustBeTheOwnersAlone) {
  corvane::test::TempDir dir;
  ServiceAddresses none = ServiceAddresses::read(lookup({}), dir.path());
  EXPECT_FALSE(none.sign_in_configured());
  EXPECT_FALSE(none.provision_url());
  EXPECT_FALSE(none.provision_client_secret);
  EXPECT_TRUE(none.problems.empty());

  std::map<std::string, std::string> vars = {
      {"CORVANE_SSO_QR_CONNECT_URL", "https://sso.example/wwopen/sso/qrConnect"},
      {"CORVANE_SSO_CORP_ID", "ww0123456789abcdef"},
      {"CORVANE_SSO_AGENT_ID", "1000002"},
      {"CORVANE_SSO_REDIRECT_URI", "https://corvane.example/auth/callback"},
      {"CORVANE_PROVISION_BASE_URL", "https://models.example/ai/"},
  };
  ServiceAddresses no_relay = ServiceAddresses::read(lookup(vars), dir.path());
  EXPECT_FALSE(no_relay.sign_in_configured()) << "the page alone cannot finish a sign-in";
  EXPECT_EQ(no_relay.provision_url(), "https://models.example/ai/api/wecom/provision");
  vars["CORVANE_SIGNIN_RELAY_URL"] = "http://evil.example/relay";
  ServiceAddresses bad_relay = ServiceAddresses::read(lookup(vars), dir.path());
  EXPECT_FALSE(bad_relay.sign_in_configured());
  ASSERT_EQ(bad_relay.problems.size(), 1u);
  EXPECT_EQ(bad_relay.problems[0], "CORVANE_SIGNIN_RELAY_URL must use https, or http on a loopback host");
  vars["CORVANE_SIGNIN_RELAY_URL"] = "http://127.0.0.1:1/relay";
  EXPECT_TRUE(ServiceAddresses::read(lookup(vars), dir.path()).sign_in_configured());

  const auto file = dir.path() / "provision-client-secret";
  std::ofstream(file) << "file-secret-value\n";
  ::chmod(file.c_str(), 0644);
  ServiceAddresses open_file = ServiceAddresses::read(lookup(vars), dir.path());
  EXPECT_FALSE(open_file.provision_client_secret);
  ASSERT_EQ(open_file.problems.size(), 1u);
  EXPECT_EQ(open_file.problems[0].find("file-secret-value"), std::string::npos);
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(ServiceAddresses::read(lookup(vars), dir.path()).provision_client_secret, "file-secret-value");
  vars["CORVANE_PROVISION_CLIENT_SECRET"] = "env-secret";
  EXPECT_EQ(ServiceAddresses::read(lookup(vars), dir.path()).provision_client_secret, "env-secret");
}

TEST(EnterpriseSignIn, LoginUrlEncodesEachValueInTheFixedOrder) {
  SignInPage page{"https://sso.example/wwopen/sso/qrConnect", "ww0123456789abcdef", "1000002",
                  "https://corvane.example/auth/callback"};
  const std::string key = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(build_login_url(page, key),
            "https://sso.example/wwopen/sso/qrConnect?appid=ww0123456789abcdef&agentid=1000002&"
            "redirect_uri=https%3A%2F%2Fcorvane.example%2Fauth%2Fcallback&response_type=code&"
            "state=0f8fad5b-d9cb-469f-a165-70867728950e&usertype=all");
  EXPECT_EQ(percent_encode("a b/~._-Z9é"), "a%20b%2F~._-Z9%C3%A9");
  const std::string other = build_login_url(page, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(other.substr(0, other.find("state=")), build_login_url(page, key).substr(0, other.find("state=")));
}

TEST(EnterpriseSignIn, TokenAndStyleScript) {
  UserInfo u{"id-1", "N", std::nullopt, std::string("zs"), std::nullopt};
  EXPECT_EQ(enterprise_access_token(u), "enterprise-wechat-zs");
  u.userid = "";
  EXPECT_EQ(enterprise_access_token(u), "enterprise-wechat-");
  u.userid.reset();
  EXPECT_EQ(enterprise_access_token(u), "enterprise-wechat-id-1");
  const std::string script = enterprise_auth_style_script();
  EXPECT_NE(script.find(nlohmann::json(std::string(kEnterpriseAuthCss)).dump()), std::string::npos);
  EXPECT_NE(script.find("document.head||document.documentElement"), std::string::npos);
  // Only a finished load of the sign-in window is styled.
  struct Load {
    std::string_view label;
    bool finished;
    bool styled;
  };
  for (const Load& l : {Load{"enterprise-auth", true, true}, Load{"enterprise-auth", false, false},
                        Load{"main", true, false}, Load{"Enterprise-Auth", true, false},
                        Load{"enterprise-auth ", true, false}, Load{"", true, false}})
    EXPECT_EQ(style_enterprise_auth_page(l.label, l.finished), l.styled ? script : "")
        << l.label << " " << l.finished;
}

TEST(EnterpriseSignIn, OnlyTheRelaysUserForAPendingKeyCompletes) {
  PendingSignIns pending;
  UserInfo relay_user{"u1", "A", std::nullopt, std::string("a"), std::nullopt};
  UserInfo other = relay_user;
  other.userid = "b";
  pending.issue("k1", 1300);
  EXPECT_TRUE(pending.pending("k1", 1000));
  EXPECT_FALSE(pending.consume(relay_user, 1000)) << "no relay answer yet";
  pending.record_user("k1", relay_user, 1000);
  EXPECT_FALSE(pending.consume(other, 1000)) << "another user than the relay's";
  EXPECT_TRUE(pending.consume(relay_user, 1000));
  EXPECT_FALSE(pending.consume(relay_user, 1000)) << "a key completes once";

  pending.issue("k2", 1300);
  pending.record_user("k2", relay_user, 1000);
  EXPECT_FALSE(pending.consume(relay_user, 1300)) << "expired at its expiry second";
  EXPECT_FALSE(pending.pending("k2", 1300));

  for (int i = 0; i < 10; ++i) pending.issue("n" + std::to_string(i), 5000);
  EXPECT_FALSE(pending.pending("n0", 1000)) << "only the newest few are kept";
  EXPECT_TRUE(pending.pending("n9", 1000));
}

TEST(ProvisionReply, Table) {
  struct Case {
    int status;
    const char* body;
    std::string result;
  } cases[] = {
      {200, R"({"success":true,"data":{"token_key":"k"}})", "key k"},
      {200, R"([true,["k"]])", "key k"},
      {200, R"({"success":true,"data":{"token_key":"k","x":1},"extra":2})", "key k"},
      {200, R"({"success":true,"data":null})", "provision response missing token_key"},
      {200, R"({"success":true})", "provision response missing token_key"},
      {200, R"({"success":true,"data":{"token_key":""}})", "provision response missing token_key"},
      {200, R"({"success":false,"data":{"token_key":"k"}})", "provision returned success=false"},
      {201, R"({"success":true,"data":{"token_key":"k"}})", "key k"},
      {500, R"({"success":true,"data":{"token_key":"k"}})", "provision returned status 500 Internal Server Error"},
      {302, "", "provision returned status 302 Found"},
  };
  for (const auto& c : cases) {
    auto r = read_provision_reply(c.status, c.body);
    EXPECT_EQ(r ? "key " + *r : r.error().message, c.result) << c.body;
  }
  for (const char* unreadable : {R"({"success":true,"data":{}})", R"({"success":true,"success":true})", "{",
                                 R"({"data":{"token_key":"k"}})"}) {
    auto r = read_provision_reply(200, unreadable);
    EXPECT_FALSE(r.ok()) << unreadable;
    if (!r) EXPECT_EQ(r.error().message.find("provision"), std::string::npos) << r.error().message;
  }
}

extensions::DeviceInfo all_facts() {
  extensions::DeviceInfo info;
  info.total_memory = 17179869184ull;
  info.scale_factor = 1.25;
  info.screen_resolution = "2560x1440";
  info.os_version = "Debian GNU/Linux 12; 6.1.0";
  info.locale = "zh-CN";
  info.timezone = "Asia/Shanghai";
  info.cpu_model = "Test CPU";
  info.cpu_cores = 8;
  return info;
}

DeviceReportInput input_of(const extensions::DeviceInfo& info, std::optional<UserInfo> user) {
  return device_report_input("com.corvane.app", "3.3.4", "iid", 1700000000000, info, std::move(user));
}

TEST(DeviceReport, PayloadGoldens) {
  const auto facts = all_facts();
  EXPECT_EQ(dump_compact(build_device_report_payload(input_of(facts, std::nullopt), DeviceReportProtocol::current, true)),
            R"({"device":{"appId":"com.corvane.app","appVersion":"3.3.4","arch":"x86_64","cpuCores":8,)"
            R"("cpuModel":"Test CPU","installId":"iid","launchTime":1700000000000,"locale":"zh-CN",)"
            R"("osVersion":"Debian GNU/Linux 12; 6.1.0","platform":"linux","scaleFactor":1.25,)"
            R"("screenResolution":"2560x1440","timezone":"Asia/Shanghai","totalMemory":16,"userInfo":null},)"
            R"("isFirstInstall":true})");
  UserInfo user{"u1", "张三", std::string("https://a/p.png"), std::string("zs"), std::string(" 研发部 ")};
  EXPECT_EQ(dump_compact(build_device_report_payload(input_of(facts, user), DeviceReportProtocol::current, false)
                             ["device"]["userInfo"]),
            R"({"avatar":"https://a/p.png","department":" 研发部 ","id":"u1","name":"张三","userid":"zs"})");

  auto small = facts;
  small.total_memory = 8053063680ull;  // 7.5 GiB
  small.cpu_model.reset();
  small.scale_factor.reset();
  UserInfo legacy_user{"u1", "张三", std::nullopt, std::string(""), std::string(" 研发部 ")};
  EXPECT_EQ(dump_compact(build_device_report_payload(input_of(small, legacy_user), DeviceReportProtocol::legacy, false)),
            R"({"device":{"appId":"com.corvane.app","arch":"x64","cpuCores":8,"installId":"iid",)"
            R"("launchTime":1700000000000,"locale":"zh-CN","osVersion":"Debian GNU/Linux 12; 6.1.0",)"
            R"("platform":"linux","screenResolution":"2560x1440","timezone":"Asia/Shanghai","totalMemory":8,)"
            R"("userInfo":{"department":[{"id":0,"name":" 研发部 "}],"name":"张三","userid":"u1"},)"
            R"("version":"3.3.4"},"isFirstInstall":false})");
  legacy_user.department = "  ";
  legacy_user.avatar = "";
  EXPECT_EQ(dump_compact(build_device_report_payload(input_of(small, legacy_user), DeviceReportProtocol::legacy, false)
                             ["device"]["userInfo"]),
            R"({"avatar":"","name":"张三","userid":"u1"})");
  EXPECT_FALSE(build_device_report_payload(input_of(small, std::nullopt), DeviceReportProtocol::legacy, true)["device"]
                   .contains("userInfo"));
  EXPECT_EQ(memory_gib(0), 0u);
  EXPECT_EQ(memory_gib(1610612736ull), 2u) << "1.5 GiB rounds away from zero";
}

TEST(DeviceReport, InputAndMissingFields) {
  auto facts = all_facts();
  EXPECT_TRUE(missing_device_fields(facts).empty());
  auto fallback = fallback_device_info(std::nullopt, std::string("1920x1080"));
  EXPECT_EQ(missing_device_fields(fallback),
            (std::vector<std::string>{"cpuModel", "cpuCores", "totalMemory", "scaleFactor", "osVersion", "locale",
                                      "timezone"}));
  EXPECT_EQ(dump_compact(input_of(fallback, std::nullopt).to_ordered_json()),
            R"({"appId":"com.corvane.app","appVersion":"3.3.4","installId":"iid","platform":"linux",)"
            R"("arch":"x86_64","osVersion":"unknown","locale":"unknown","timezone":"unknown",)"
            R"("launchTime":1700000000000,"userInfo":null,"screenResolution":"1920x1080"})");
}

TEST(DeviceReport, AttemptRecordAndTransportCodes) {
  ReportAttempt a;
  a.trigger = "startup";
  a.protocol = "current";
  a.set_error("invalid_protocol");
  EXPECT_EQ(dump_compact(a.to_ordered_json()),
            R"({"trigger":"startup","protocol":"current","startedAt":0,"completedAt":0,"durationMs":0,)"
            R"("isFirstInstall":null,"transportSuccess":false,"httpStatus":null,"firstReportPersisted":false,)"
            R"("errorCode":"invalid_protocol","missingFields":[]})");
  EXPECT_EQ(transport_error_code("timed out: Operation timed out after 50 milliseconds"), "timeout");
  EXPECT_EQ(transport_error_code("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"),
            "connection_failed");
  EXPECT_EQ(transport_error_code("Recv failure: Connection reset by peer"), "transport_failed");
  EXPECT_EQ(transport_error_code("Empty reply from server"), "transport_failed");
}

TEST(TokenReport, GoldenWithAndWithoutUser) {
  TokenUsageRow row;
  row.id = "row-id";
  row.message_id = "msg-id";
  row.session_id = "s1";
  row.project_id = "/work/p";
  row.provider = "claude";
  row.model = "sonnet";
  row.input_tokens = 1;
  row.output_tokens = 2;
  row.cache_tokens = 3;
  row.total_tokens = 6;
  row.timestamp = 1714557600000;
  UserInfo user{"u1", "张三", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(dump_compact(token_report(row, "iid", user, "3.3.4")),
            R"({"installId":"iid","deviceName":"linux","userId":"u1","userName":"张三","sessionId":"s1",)"
            R"("projectId":"/work/p","provider":"claude","model":"sonnet","inputTokens":1,"outputTokens":2,)"
            R"("cacheTokens":3,"totalTokens":6,"timestamp":1714557600000,"appVersion":"3.3.4","platform":"linux"})");
  row.project_id.reset();
  user.userid = "zs";
  auto with_userid = token_report(row, "iid", user, "v");
  EXPECT_EQ(with_userid["userId"], "zs");
  EXPECT_TRUE(with_userid["projectId"].is_null());
  auto nobody = token_report(row, "iid", std::nullopt, "v");
  EXPECT_TRUE(nobody["userId"].is_null());
  EXPECT_TRUE(nobody["userName"].is_null());
  EXPECT_EQ(dump_compact(nobody).find("msg-id"), std::string::npos);
}

}  // namespace
}  // namespace corvane::services
