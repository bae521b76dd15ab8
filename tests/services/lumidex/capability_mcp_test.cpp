// One JSON-RPC request to the capability server: how an answer body is read (a JSON body or the
// first JSON "data:" line of an event stream), and where the credential may not go.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/http_client.h"
#include "core/runtime.h"
#include "services/lumidex/capability_mcp.h"
#include "support/mock_http_server.h"

namespace corvane::lumidex {
namespace capability_mcp_test {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(CapabilityAnswerBody, AJsonBodyOrTheFirstJsonDataLine) {
  const struct {
    const char* name;
    std::string body;
    std::optional<json> value;
  } cases[] = {
      {"whole body", R"( {"id":1,"result":{}} )", json::parse(R"({"id":1,"result":{}})")},
      {"any JSON value", "[1,2]", json::array({1, 2})},
      {"event then data", "event: message\ndata: {\"a\":1}\n\n", json{{"a", 1}}},
      {"CR LF lines, value trimmed", "event: message\r\ndata:\t{\"a\":2}  \r\n\r\n", json{{"a", 2}}},
      {"first line that parses", "data: not json\ndata: {\"a\":3}\ndata: {\"a\":4}\n", json{{"a", 3}}},
      {"no blank needed", "data:7", json(7)},
      {"data of blanks only", "data:   \n", std::nullopt},
      {"bare data", "data:\n", std::nullopt},
      {"data not at the line start", " data: {\"a\":1}\n", std::nullopt},
      {"one event split over lines", "data: {\"a\":\ndata: 1}\n", std::nullopt},
      {"html", "<html>down</html>", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_jsonrpc_body(c.body), c.value) << c.name;
}

TEST(CapabilityRequest, TheCredentialGoesOnlyToHttpsOrLoopback) {
  Runtime rt;
  test::MockServer server([](const test::MockServer::Request&, test::MockServer::Conn& c) {
    c.send(test::MockServer::response(299, "{\"jsonrpc\":\"2.0\"}"));
  });
  HttpClient client(rt.executor());
  const CapabilityMcpSettings settings{"ldec_secret", "p"};
  auto post = [&](std::string url) {
    return rt.block_on(post_capability_mcp(client, std::move(url), settings, json{{"id", 1}}, 5000ms));
  };
  for (const char* url : {"http://gateway.example/mcp", "ftp://127.0.0.1/mcp", "not a url"}) {
    auto r = post(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text(), kCapabilityUrlNotHttps) << url;
  }
  EXPECT_TRUE(server.requests().empty());

  // Loopback over plain http is allowed; any 2xx status is an answer.
  auto r = post(server.url("/mcp"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, json::parse(R"({"jsonrpc":"2.0"})"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer ldec_secret");
}

}  // namespace capability_mcp_test
}  // namespace corvane::lumidex
