// The endpoint test and the model list against the mock model API over real HTTP: statuses,
// delays past the time-out, malformed bodies, what headers went where, and where the key must
// not go.
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "services/endpoints/api_client.h"
#include "services/endpoints/mock_model_api.h"

namespace corvane::services::endpoints {
namespace {

using nlohmann::json;

class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(api.running()) << "node mock-model-api.mjs did not start"; }
  void TearDown() override { http.reset(); }

  ApiClient client() {
    ApiClientLimits limits;
    limits.connect = std::chrono::milliseconds(500);
    limits.total = std::chrono::milliseconds(300);
    return ApiClient(*http, limits);
  }
  Result<std::uint64_t> test(std::string url, std::string key, std::string protocol,
                             std::optional<std::string> model = std::nullopt) {
    auto c = client();
    return rt.block_on(c.test_connection(std::move(url), std::move(key), std::move(protocol), model));
  }
  Result<std::vector<ProviderModelEntry>> list(std::string url, std::string key, std::string protocol) {
    auto c = client();
    return rt.block_on(c.list_models(std::move(url), std::move(key), std::move(protocol)));
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : api.requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  test::MockModelApi api;
  Runtime rt;
  std::unique_ptr<HttpClient> http = std::make_unique<HttpClient>(rt.executor());
};

TEST_F(ApiClientTest, ListsInBothStylesWithTheirHeaders) {
  auto a = list(api.base() + "//", "test-key", "anthropic");
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_EQ(a->size(), 2u);  // the numeric id is skipped
  EXPECT_EQ((*a)[1].context_window, 200000u);
  auto o = list(api.base(), "test-key", "openai");
  ASSERT_TRUE(o.ok()) << o.error().message;
  ASSERT_EQ(o->size(), 2u);
  EXPECT_EQ((*o)[1].context_window, 64000u);

  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/v1/models");  // both trailing slashes gone
  EXPECT_EQ(reqs[0]["headers"]["x-api-key"], "test-key");
  EXPECT_EQ(reqs[0]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer test-key");
  EXPECT_FALSE(reqs[1]["headers"].contains("x-api-key"));
}

TEST_F(ApiClientTest, ListFailuresCarryStatusOrReaderText) {
  struct Case {
    json script;
    std::string starts;
  } cases[] = {
      {{{"status", 401}}, "API returned status 401 Unauthorized"},
      {{{"status", 404}}, "API returned status 404 Not Found"},
      {{{"status", 429}}, "API returned status 429 Too Many Requests"},
      {{{"status", 500}}, "API returned status 500 Internal Server Error"},
      {{{"body", "{not json"}}, "error decoding response body"},
      {{{"delayMs", 1500}}, ""},  // past the total time-out
  };
  for (const auto& c : cases) {
    api.script({{"/v1/models", c.script}});
    auto r = list(api.base(), "test-key", "anthropic");
    ASSERT_FALSE(r.ok()) << c.script.dump();
    if (c.starts.empty()) {
      EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
    } else {
      EXPECT_TRUE(r.error().text().starts_with(c.starts)) << r.error().text();
    }
  }
  api.script({{"/v1/models", {{"json", {{"data", "none"}}}}}});
  auto empty = list(api.base(), "test-key", "anthropic");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(ApiClientTest, ConnectionTestNeedsProofOfTheKey) {
  // The key opens the list and the list is closed without it: proven by the list alone.
  auto ok = test(api.base(), "test-key", "anthropic");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/models", "GET /v1/models"}));
  EXPECT_FALSE(api.requests()[1]["headers"].contains("x-api-key"));
  api.reset();

  // A list that answers without a key proves nothing: the completion decides.
  api.script({{"/v1/models", {{"open", true}}}});
  auto wrong = test(api.base(), "wrong-key", "anthropic");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "HTTP 401 Unauthorized");
  api.reset();

  // No list (404) but the completion works: success, with the completion's round trip.
  api.script({{"/v1/models", {{"status", 404}, {"delayMs", 200}}}});
  auto gateway = test(api.base() + "/", "test-key", "anthropic");
  ASSERT_TRUE(gateway.ok()) << gateway.error().message;
  EXPECT_LT(*gateway, 200u);
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["path"], "/v1/messages");
  EXPECT_EQ(reqs[1]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_EQ(reqs[1]["body"],
            R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"claude-sonnet-4-20250514"})");
  api.reset();

  api.script({{"/v1/models", {{"status", 500}}}});
  ASSERT_TRUE(test(api.base(), "test-key", "openai").ok());
  reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["path"], "/v1/chat/completions");
  EXPECT_NE(reqs[1]["body"].get<std::string>().find("\"model\":\"gpt-4o-mini\""), std::string::npos);
  api.reset();

  const std::pair<int, const char*> statuses[] = {
      {401, "HTTP 401 Unauthorized"}, {429, "HTTP 429 Too Many Requests"},
      {500, "HTTP 500 Internal Server Error"}, {599, "HTTP 599 <unknown status code>"}};
  for (const auto& [status, text] : statuses) {
    api.script({{"/v1/models", {{"status", status}}}, {"/v1/messages", {{"status", status}}}});
    auto r = test(api.base(), "test-key", "something-else", "my-model");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), text);
    EXPECT_NE(api.requests()[1]["body"].get<std::string>().find("my-model"), std::string::npos);
  }
  api.script({{"/v1/models", {{"status", 500}}}, {"/v1/messages", {{"delayMs", 1500}}}});
  auto slow = test(api.base(), "test-key", "anthropic");
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().text().find("timed out"), std::string::npos);
}

TEST_F(ApiClientTest, KeyNeverLeavesItsHostOrPlainHttp) {
  test::MockModelApi other;
  ASSERT_TRUE(other.running());
  api.script({{"/r/v1/models", {{"redirect", other.base() + "/v1/models"}}},
              {"/r/v1/messages", {{"redirect", other.base() + "/v1/messages"}}}});
  EXPECT_FALSE(list(api.base() + "/r", "test-key", "anthropic").ok());
  EXPECT_FALSE(test(api.base() + "/r", "test-key", "anthropic").ok());
  EXPECT_TRUE(other.requests().empty());

  for (const char* url : {"http://203.0.113.9:9", "http://example.test"}) {
    auto r = list(url, "test-key", "anthropic");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), kKeyNeedsHttps);
    auto t = test(url, "test-key", "openai");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), kKeyNeedsHttps);
  }
}

}  // namespace
}  // namespace corvane::services::endpoints
