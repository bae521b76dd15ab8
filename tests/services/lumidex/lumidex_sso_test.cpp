// Sign-on with the Lumidex platform and the records of its lists: the token for a fixed clock,
// user and secret, the sign-on address, how an exchange reply is read, and the lenient project
// and conversation records.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/hash.h"
#include "core/json_write.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/lumidex/config_store.h"
#include "services/lumidex/projects.h"
#include "services/lumidex/sso.h"
#include "support/mock_http_server.h"

namespace corvane::lumidex {
namespace lumidex_sso_test {

using nlohmann::json;

LumidexSsoConfig sso_config(std::string secret) {
  LumidexSsoConfig s;
  s.login_base_url = "https://lumidex.test/sso";
  s.exchange_url = "https://lumidex.test/exchange";
  s.jwt_secret = std::move(secret);
  s.system_id = "corvane-desktop";
  s.token_ttl_secs = 3600;
  s.module = "agent";
  s.mode = "desktop";
  return s;
}

TEST(LumidexEmployeeName, TrailingAsciiParenthesisCut) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"张三(研发部)", "张三"},
      {" 张三 (研发部)", "张三"},
      {"张三 (研发部) ", "张三 (研发部)"},  // ends with a blank, not ")"
      {"(外包)", ""},
      {"abc)", "abc)"},
      {"a(b)c)", "a"},
      {"张三（研发部）", "张三（研发部）"},  // full-width forms are not cut
      {"\u3000李四\u3000", "李四"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(employee_display_name(c.name), c.shown) << c.name;
}

TEST(LumidexSessionToken, FixedVectorWithAKeyLongerThanTheHashBlock) {
  const std::string secret = std::string(70, 'k') + "密钥";  // 76 bytes
  ASSERT_GT(secret.size(), 64u);
  auto token = build_session_token(sso_config(secret), {"zhangsan", "张三"}, 1700000000);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJlbXBsb3llZU5hbWUiOiLlvKDkuIkiLCJleHBUaW1lc3RhbXAiOjE3MDAwMDM2MDAsInN5c3RlbUlkIjoiY29ydmFuZS1kZXNrdG9wIiwidXNlcm5hbWUiOiJ6aGFuZ3NhbiJ9."
            "zHdNMo8wxpwNPnAO7Vn0JXfOydOZPWH03FRfStcHevw");

  // The key longer than the block signs as its digest does.
  auto digest_keyed = build_session_token(sso_config(sha256(secret)), {"zhangsan", "张三"}, 1700000000);
  ASSERT_TRUE(digest_keyed);
  EXPECT_EQ(*digest_keyed, *token);
  // RFC 4231, test case 6 (a 131-byte key).
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(LumidexSessionToken, ClaimsInOrderAndEscaped) {
  auto token = build_session_token(sso_config("s"), {"u\"1", "名\\字"}, 10);
  ASSERT_TRUE(token);
  const auto first = token->find('.');
  const auto second = token->find('.', first + 1);
  auto header = base64url_decode_nopad(token->substr(0, first));
  auto claims = base64url_decode_nopad(token->substr(first + 1, second - first - 1));
  ASSERT_TRUE(header && claims);
  EXPECT_EQ(*header, R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(*claims, R"({"employeeName":"名\\字","expTimestamp":3610,"systemId":"corvane-desktop","username":"u\"1"})");
  EXPECT_EQ(token->find('='), std::string::npos);

  LumidexSsoConfig huge = sso_config("s");
  huge.token_ttl_secs = INT64_MAX;
  EXPECT_FALSE(build_session_token(huge, {"u", "n"}, 10));
}

TEST(LumidexSignOnAddress, SlashesTrimmedAndSettingsEncoded) {
  LumidexSsoConfig s = sso_config("s");
  s.login_base_url = "https://lumidex.test/sso///";
  s.module = "a b/c";
  s.mode = "Az09-._~";
  EXPECT_EQ(sso_login_url(s, "t.k.n"), "https://lumidex.test/sso/?ssoToken=t.k.n&module=a%20b%2Fc&mode=Az09-._~");
  s.login_base_url = "https://lumidex.test";
  s.module = "模块";
  EXPECT_EQ(sso_login_url(s, "x"), "https://lumidex.test/?ssoToken=x&module=%E6%A8%A1%E5%9D%97&mode=Az09-._~");
}

TEST(LumidexExchangeReply, ReadInOrder) {
  const std::string reg = "https://lumidex.prod/";
  const std::string registration =
      "请先到 lumidex 进行注册（https://lumidex.prod/ 企微扫描注册），然后联系团队负责人添加到项目空间即可使用。";
  const struct {
    const char* name;
    int status;
    json reply;
    std::string credential;  // empty: the error below
    std::string error;
  } cases[] = {
      {"not found, capitals, 500", 500, {{"message", "USER NOT FOUND"}}, "", registration},
      {"not found, mixed case, with a token", 200, {{"error", "User Not Found in Lumidex System"}, {"token", "t"}}, "",
       registration},
      {"suspended", 403, {{"message", "Account is suspended"}}, "", std::string(kSsoSuspended)},
      {"suspended, one word", 200, {{"code", "AccountIsSuspended"}}, "", std::string(kSsoSuspended)},
      {"status 199", 199, {{"token", "t"}}, "", "SSO 登录被拒绝（HTTP 199），请检查账号状态和 SSO 服务配置。"},
      {"status 300", 300, {{"token", "t"}}, "", "SSO 登录被拒绝（HTTP 300），请检查账号状态和 SSO 服务配置。"},
      {"success false with a token", 200, {{"success", false}, {"token", "t"}}, "",
       "SSO 登录被拒绝（HTTP 200），请检查账号状态和 SSO 服务配置。"},
      {"201 with a token", 201, {{"token", "t-201"}}, "t-201", ""},
      {"blank token passed over", 200, {{"token", "  "}, {"accessToken", 5}, {"data", {{"token", " c "}}}}, " c ", ""},
      {"data access token", 200, {{"data", {{"accessToken", "d"}}}}, "d", ""},
      {"success only", 200, {{"success", true}}, "",
       "SSO 响应缺少会话凭据（HTTP 200），请检查 Lumidex SSO 交换地址与服务响应；仅返回 success 不代表登录完成。"},
      {"not an object", 200, json::array({"token"}), "",
       "SSO 响应缺少会话凭据（HTTP 200），请检查 Lumidex SSO 交换地址与服务响应；仅返回 success 不代表登录完成。"},
  };
  for (const auto& c : cases) {
    auto r = interpret_sso_failure(c.status, c.reply, reg);
    if (c.credential.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.credential) << c.name;
    }
  }
}

TEST(LumidexExchange, RequestFormRepliesAndTheBound) {
  using namespace std::chrono_literals;
  Runtime rt;
  std::atomic<int> mode{0};
  test::MockServer server([&](const test::MockServer::Request&, test::MockServer::Conn& c) {
    switch (mode.load()) {
      case 0: c.send(test::MockServer::response(200, R"({"data":{"token":"cred"}})")); break;
      case 1: c.send(test::MockServer::response(500, "<html>oops</html>")); break;
      case 2: c.send(test::MockServer::response(200, "")); break;
      default: c.wait_closed(10s);  // a platform that never answers
    }
  });
  HttpClient client(rt.executor());
  Timeouts timeouts;
  timeouts.set(kExchangeTimeoutName, 300ms);
  LumidexSsoConfig sso = sso_config("s");
  sso.exchange_url = server.url("/exchange");
  sso.module = "模块 a";
  auto exchange = [&] {
    return rt.block_on(exchange_session_credential(client, &timeouts, sso, "https://r/", "tok.en.x"));
  };

  auto ok = exchange();
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "cred");
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"mode":"desktop","module":"模块 a","token":"tok.en.x"})");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_FALSE(sent.header("authorization"));

  mode = 1;  // whatever the status, a body that is not JSON is a parse failure
  auto not_json = exchange();
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().text().starts_with(kSsoParseFailed)) << not_json.error().text();
  EXPECT_EQ(not_json.error().text().find("oops"), std::string::npos) << "the body is not echoed";
  mode = 2;
  auto empty = exchange();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with(kSsoParseFailed));

  mode = 3;
  const auto started = std::chrono::steady_clock::now();
  auto hung = exchange();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().text().starts_with(kSsoNetworkFailed)) << hung.error().text();
  EXPECT_NE(hung.error().text().find("timed out"), std::string::npos) << hung.error().text();
  EXPECT_LT(took, 5s);

  sso.exchange_url = "http://127.0.0.1:1/exchange";  // nothing listens there
  mode = 0;
  auto refused = exchange();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(kSsoNetworkFailed)) << refused.error().text();
}

TEST(LumidexRecords, LenientMembers) {
  const json projects = json::parse(R"([
    {"projectId": 7, "projectName": "支付", "projectCode": "PAY"},
    {"projectId": "p2", "projectName": "", "projectCode": null, "status": "active"},
    "not an object"
  ])");
  const std::vector<LumidexProject> want_projects = {
      {"", "支付", "PAY", ""}, {"p2", "", "", "active"}, {"", "", "", ""}};
  EXPECT_EQ(build_lumidex_projects(projects), want_projects);

  const json conversations = json::parse(R"([
    {"conversationId": 42, "id": "c1"},
    {"conversationId": "", "id": "c2", "title": "t", "preview": "p"},
    {"id": 7, "convId": "c3", "firstMessage": "first"},
    {"conversationId": "  ", "initialMessagePreview": "", "title": ""},
    3
  ])");
  const std::vector<LumidexConversation> want_conversations = {
      {"c1", ""}, {"c2", "t"}, {"c3", "first"}, {"  ", ""}, {"", ""}};
  EXPECT_EQ(build_lumidex_conversations(conversations), want_conversations);

  EXPECT_EQ(dump_compact(projects_json({})), "[]");
  EXPECT_EQ(dump_compact(conversations_json(want_conversations).at(1)),
            R"({"conversationId":"c2","initialMessagePreview":"t"})");
  EXPECT_EQ(dump_compact(projects_json(want_projects).at(0)),
            R"({"projectId":"","projectName":"支付","projectCode":"PAY","status":""})");
}

TEST(LumidexRecords, ApiErrorsAndTheConversationPath) {
  EXPECT_EQ(api_error_message(401, json{{"message", "expired"}}), "接口返回错误 401 Unauthorized: expired");
  EXPECT_EQ(api_error_message(500, json{{"message", 5}, {"error", "e"}}),
            R"(接口返回错误 500 Internal Server Error: {"error":"e","message":5})");
  EXPECT_EQ(api_error_message(403, json{{"error", "denied"}}), "接口返回错误 403 Forbidden: denied");
  EXPECT_EQ(api_error_message(599, json::array()), "接口返回错误 599 <unknown status code>: []");
  // A project id never reaches another endpoint of the platform.
  EXPECT_EQ(conversations_path("a/b?c=1#d"), "/agents/projects/a%2Fb%3Fc%3D1%23d/conversations?limit=50");
  EXPECT_EQ(conversations_path("p-1"), "/agents/projects/p-1/conversations?limit=50");
}

TEST(LumidexFrameOrigin, OnlyAConfiguredPlatformAddressIsFramed) {
  const struct {
    const char* address;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://Lumidex.Corp.Test/app/", "https://lumidex.corp.test"},
      {"https://lumidex.corp.test:443/", "https://lumidex.corp.test"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"https://prod.example/", std::nullopt},  // the shipped placeholders
      {"https://example./", std::nullopt},
      {"https://example.com/", "https://example.com"},
      {"ftp://lumidex.corp.test/", std::nullopt},
      {"lumidex.corp.test", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(embeddable_web_origin(c.address), c.origin) << c.address;
}

}  // namespace lumidex_sso_test
}  // namespace corvane::lumidex
