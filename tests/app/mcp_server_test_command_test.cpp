// mcp_server_test through the command table with a real runtime and database: the answer's exact
// text for servers of every transport (the SDK test server over standard I/O, Streamable HTTP
// and legacy SSE), the records it reads (reload flag, built-in Node binding, wrapped and
// damaged configurations), the errors that fail the command, and the diagnostic a failed test leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "agent_transport/mcp_stdio_probe.h"
#include "app/command_test_util.h"
#include "core/source_dir.h"
#include "core/timeouts.h"
#include "platform/process_group.h"
#include "commands/mcp_servers.h"
#include "services/db/registry_records.h"
#include "services/extensions/mcp_http_probe.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/lumidex/capability_mcp.h"
#include "support/capability_gateway.h"
#include "support/node_peer.h"

namespace corvane::app::test {
namespace mcp_server_test_command_test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class McpServerTestCommand : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    state.timeouts = std::make_shared<Timeouts>();
    state.timeouts->set(agent_transport::kProbeExitCheckName, 50ms);
    fs::create_directories(runtime_dir.path());
    ::chmod(runtime_dir.path().c_str(), 0700);
  }

  static json stdio_spec(std::vector<std::string> args = {}) {
    json a = json::array({corvane::source_dir() + "/tests/peers/mcp-test-server.mjs"});
    for (auto& s : args) a.push_back(s);
    auto node = platform::find_program("node");
    return {{"command", node ? node->string() : "node"}, {"args", a}};
  }

  void save(const std::string& id, json spec) {
    services::McpServerConfig config;
    config.id = id;
    config.spec = std::move(spec);
    auto saved = rt.block_on(state.db->upsert_local_mcp_server(config));
    ASSERT_TRUE(saved) << saved.error().text();
  }

  // The answer as the window receives it, or "error: " and the command's failure.
  // The text as it goes to the window (member order included).
  std::string test(const std::string& id) {
    const commands::CommandEntry* entry = commands::find_command(commands::command_table(), "mcp_server_test");
    if (!entry || !entry->text_handler) return "no such command";
    auto r = rt.block_on(entry->text_handler(state, commands::CommandContext{"main"}, {{"server_id", id}}));
    return r ? r->text : "error: " + r.error().text();
  }

  // The operation-error records of failed tests.
  std::vector<json> failures() {
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    std::vector<json> out;
    std::ifstream in(runtime_dir.path() / "corvane" / std::string(services::kAgentDiagnosticLog));
    for (std::string l; std::getline(in, l);) {
      json record = json::parse(l, nullptr, false);
      if (record.is_object() && record.value("kind", "") == "operation_error" &&
          record["fields"].value("source", "") == "mcp")
        out.push_back(record["fields"]);
    }
    return out;
  }

  corvane::test::TempDir runtime_dir;
  corvane::test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
};

const std::string kOk = R"({"success":true,"reloadRequired":false,"error":null})";

TEST_F(McpServerTestCommand, AnswersForEachTransport) {
  corvane::test::NodePeer http{"mcp-test-server.mjs", {"--mode", "http"}};
  ASSERT_TRUE(http.running());
  save("stdio", stdio_spec());
  save("json", {{"url", http.base() + "/json"}});
  save("stream", {{"type", "http"}, {"url", http.base() + "/stream"}});
  save("sse", {{"type", "sse"}, {"url", http.base() + "/sse"}, {"headers", {{"Authorization", "Bearer t"}}}});
  for (const char* id : {"stdio", "json", "stream", "sse"}) EXPECT_EQ(test(id), kOk) << id;
  EXPECT_TRUE(failures().empty());

  // One transport rule with the session: a command wins over a url unless "type" says http.
  save("both", {{"command", stdio_spec()["command"]}, {"args", stdio_spec()["args"]},
                {"url", "http://127.0.0.1:1/none"}});
  EXPECT_EQ(test("both"), kOk);
  save("typed", {{"type", "http"}, {"command", "/no/such/server"}, {"url", http.base() + "/json"}});
  EXPECT_EQ(test("typed"), kOk);
}

TEST_F(McpServerTestCommand, FailedTestsAnswerAndRecord) {
  save("early", stdio_spec({"--mode", "exit", "--code", "2", "--stderr", "missing module"}));
  state.timeouts->set(agent_transport::kProbeExitCheckName, 20s);
  EXPECT_EQ(test("early"),
            R"({"success":false,"reloadRequired":false,"error":"stdio MCP exited before initialize: status=exit code: 2; stderr=missing module"})");
  state.timeouts->set(agent_transport::kProbeExitCheckName, 50ms);

  // A pending reload is reported in failures and successes alike.
  save("pending", {{"command", "/no/such/server"}});
  save("pending-ok", stdio_spec());
  sql("UPDATE mcp_servers SET reload_required = 1 WHERE id IN ('pending', 'pending-ok')");
  EXPECT_EQ(test("pending"),
            R"({"success":false,"reloadRequired":true,"error":"command not found: /no/such/server"})");
  EXPECT_EQ(test("pending-ok"), R"({"success":true,"reloadRequired":true,"error":null})");

  // The first server of a wrapped configuration in key order, not in the order written.
  save("wrapped", json::parse(R"({"mcpServers":{"beta":{"command":"/srv/beta"},"alpha":{"command":"/srv/alpha"}}})"));
  EXPECT_EQ(test("wrapped"), R"({"success":false,"reloadRequired":false,"error":"command not found: /srv/alpha"})");

  // A configuration that fails validation reports no pending reload, whatever the row says.
  save("invalid", stdio_spec());
  sql("UPDATE mcp_servers SET spec_json = '{\"url\":\"  \"}', reload_required = 1 WHERE id = 'invalid'");
  EXPECT_EQ(test("invalid"),
            R"x({"success":false,"reloadRequired":false,"error":"MCP server spec must have either 'command' (stdio) or 'url' (http/sse)"})x");

  auto recorded = failures();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0]["phase"], "test_connection");
  EXPECT_EQ(recorded[0]["serverId"], "early");
  EXPECT_EQ(recorded[0]["error"],
            "stdio MCP exited before initialize: status=exit code: 2; stderr=missing module");
  EXPECT_TRUE(recorded[0]["elapsedMs"].is_number_unsigned());
  EXPECT_EQ(recorded[1]["serverId"], "pending");
  EXPECT_EQ(recorded[2]["serverId"], "wrapped");
  EXPECT_EQ(recorded[3]["serverId"], "invalid");
}

TEST_F(McpServerTestCommand, CommandFailures) {
  EXPECT_EQ(test("nobody"), "error: MCP server not found: nobody");
  // A built-in server's Node command needs the provisioned runtime (none in this state).
  save("bundled", json::parse(R"({"mcpServers":{"bundled":{"command":"/opt/x/NODE.EXE","args":["s.js"]}}})"));
  sql("UPDATE mcp_servers SET source = 'builtIn' WHERE id = 'bundled'");
  EXPECT_EQ(test("bundled"), "error: Corvane Sidecar Node is not ready for built-in MCP bundled");
  // A built-in server that does not run Node is probed as it is.
  save("bundled-npx", json::parse(R"({"mcpServers":{"bundled-npx":{"command":"/no/npx"}}})"));
  sql("UPDATE mcp_servers SET source = 'builtIn' WHERE id = 'bundled-npx'");
  EXPECT_EQ(test("bundled-npx"), R"({"success":false,"reloadRequired":false,"error":"command not found: /no/npx"})");

  auto bad = call("mcp_server_test", json::object());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("server_id"), std::string::npos) << bad.error().text();

  auto recorded = failures();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0]["serverId"], "nobody");
  EXPECT_EQ(recorded[0]["error"], "MCP server not found: nobody");
  EXPECT_EQ(recorded[1]["error"], "Corvane Sidecar Node is not ready for built-in MCP bundled");
}

// The address checks a session start applies too: schemes other than http(s), header values
// that would split the request, and plain http to another machine until the user agrees.
TEST_F(McpServerTestCommand, RefusesAddressesASessionWouldNotGet) {
  const struct {
    const char* id;
    json spec;
    std::string error;
  } cases[] = {
      {"file", {{"url", "file:///etc/passwd"}}, "MCP 服务器地址无效：只支持带主机名的 http 或 https 地址（file）"},
      {"ftp", {{"type", "sse"}, {"url", "ftp://files.example.test/mcp"}},
       "MCP 服务器地址无效：只支持带主机名的 http 或 https 地址（ftp）"},
      {"crlf", {{"url", "http://127.0.0.1:9/x"}, {"headers", {{"X-Token", "a\r\nHost: evil"}}}},
       "MCP 服务器请求头 X-Token 的值含有换行或空字符"},
      {"header-name", {{"url", "https://mcp.example.test/x"}, {"headers", {{"Bad Name", "v"}}}},
       "MCP 服务器请求头名称无效：Bad Name"},
      {"plain", {{"url", "http://192.0.2.1:9/mcp"}, {"headers", {{"Authorization", "Bearer t"}}}},
       "MCP_PLAIN_HTTP_UNCONFIRMED: http://192.0.2.1:9 使用未加密的 http，请求头（常含凭证）会以明文发送；请先在 MCP 页面确认这个地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    save(c.id, c.spec);
    EXPECT_EQ(json::parse(test(c.id)), json({{"success", false}, {"reloadRequired", false}, {"error", c.error}}));
  }

  // The window is told which origin to ask about, for that server only.
  auto listed = call("mcp_server_list", json::object());
  ASSERT_TRUE(listed) << listed.error().text();
  for (const auto& server : *listed)
    EXPECT_EQ(server.value("plainHttpToConfirm", ""), server["id"] == "plain" ? "http://192.0.2.1:9" : "")
        << server["id"];

  auto wrong = call("mcp_server_confirm_plain_http", {{"server_id", "plain"}, {"origin", "http://192.0.2.1:80"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), commands::kPlainHttpNothingToConfirm);
  auto confirmed = call("mcp_server_confirm_plain_http", {{"server_id", "plain"}, {"origin", "http://192.0.2.1:9"}});
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_FALSE(confirmed->contains("plainHttpToConfirm"));
  EXPECT_EQ((*confirmed)["plainHttpOrigin"], "http://192.0.2.1:9");

  // Confirmed, the test goes out to the server (which answers nothing here).
  state.timeouts->set(services::extensions::kProbeHttpName, 200ms);
  const json probed = json::parse(test("plain"));
  EXPECT_FALSE(probed["success"].get<bool>());
  EXPECT_EQ(probed["error"].get<std::string>().find("MCP_PLAIN_HTTP_UNCONFIRMED"), std::string::npos) << probed;

  // Another host is another question; the path is not.
  save("plain", {{"url", "http://192.0.2.1:9/other-path"}});
  EXPECT_EQ(json::parse(test("plain"))["error"].get<std::string>().find("MCP_PLAIN_HTTP_UNCONFIRMED"), std::string::npos);
  save("plain", {{"url", "http://192.0.2.2:9/mcp"}});
  EXPECT_EQ(json::parse(test("plain"))["error"].get<std::string>().rfind("MCP_PLAIN_HTTP_UNCONFIRMED: http://192.0.2.2:9 ", 0), 0u);
}

// A server that writes a lot before it fails: the answer keeps the redacted end of it.
TEST_F(McpServerTestCommand, AFailedTestKeepsABoundedRedactedStderrTail) {
  save("noisy", {{"command", "/bin/sh"},
                 {"args", {"-c", "i=0; while [ $i -lt 40000 ]; do echo \"noise line $i\"; i=$((i+1)); done >&2; "
                                 "echo 'DB_PASSWORD=Hunter2-prod-77 at the end' >&2; exit 3"}}});
  state.timeouts->set(agent_transport::kProbeExitCheckName, 20s);
  const json answer = json::parse(test("noisy"));
  const std::string error = answer["error"].get<std::string>();
  const std::string head = "stdio MCP exited before initialize: status=exit code: 3; stderr=";
  ASSERT_EQ(error.rfind(head, 0), 0u) << error.substr(0, 200);
  const std::string tail = error.substr(head.size());
  EXPECT_EQ(tail.rfind(std::string(agent_transport::kProbeStderrTruncatedMarker) + "\n", 0), 0u);
  EXPECT_LE(tail.size(), agent_transport::kProbeStderrTruncatedMarker.size() + 1 + agent_transport::kProbeStderrTailBytes);
  EXPECT_TRUE(tail.ends_with("DB_PASSWORD=[REDACTED] at the end")) << tail.substr(tail.size() - 100);
  EXPECT_NE(tail.find("noise line 39999"), std::string::npos);
  // The kept part starts at a whole line.
  const std::string first = tail.substr(agent_transport::kProbeStderrTruncatedMarker.size() + 1, 11);
  EXPECT_EQ(first, "noise line ") << tail.substr(0, 120);
}

// The capability server is checked end to end against the program's loopback gateway with the
// active environment's credentials; its registry row plays no part (there is none here).
class CapabilityServerCheck : public McpServerTestCommand {
 protected:
  void SetUp() override {
    McpServerTestCommand::SetUp();
    if (HasFatalFailure()) return;
    gateway = corvane::test::CapabilityGateway::shared();
    ASSERT_NE(gateway, nullptr) << "the program's Lumidex store could not take the gateway's environments";
    sql("INSERT INTO settings (key, value) VALUES ('lumidex_mcp_prod_project_id', ' p-42 '), "
        "('lumidex_mcp_dev_project_id', 'p-dev'), ('lumidex_mcp_test_project_id', 'p-test')");
  }

  static std::string sse(const json& message) {
    return corvane::test::MockServer::response(200, "event: message\r\ndata: " + message.dump() + "\r\n\r\n",
                                               {{"Content-Type", "text/event-stream"}});
  }
  static std::string ok_json(const json& message) {
    return corvane::test::MockServer::response(200, message.dump(), {{"Content-Type", "application/json"}});
  }
  static json answer_of(int id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }
  static json error_of(int id) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "denied"}}}};
  }

  // A gateway that takes only this run's credential and project, answers every step as a
  // working one does, except the steps named in `replies` (method -> the whole HTTP answer).
  void script(std::map<std::string, std::string> replies, bool as_events = false) {
    gateway->answer([replies = std::move(replies), as_events](const corvane::test::MockServer::Request& r,
                                                              corvane::test::MockServer::Conn& c) {
      if (r.header("authorization") != "Bearer ldec_test-token" || r.header("x-project-id") != "p-42") {
        c.send(corvane::test::MockServer::response(401, "who are you"));
        return;
      }
      const json request = json::parse(r.body, nullptr, false);
      const std::string method = request.is_object() ? request.value("method", "") : "";
      if (auto reply = replies.find(method); reply != replies.end()) {
        c.send(reply->second);
        return;
      }
      json message;
      if (method == "initialize")
        message = answer_of(1, {{"protocolVersion", "2025-03-26"}, {"capabilities", {{"tools", json::object()}}},
                                {"serverInfo", {{"name", "gateway"}, {"version", "1"}}}});
      else if (method == "tools/list")
        message = answer_of(2, {{"tools", {{{"name", "ld.other"}}, {{"name", "ld.capability.list"}}}}});
      else if (method == "tools/call")
        message = answer_of(3, {{"content", {{{"type", "text"}, {"text", "[]"}}}}});
      else {
        c.send(corvane::test::MockServer::response(400, "unknown method"));
        return;
      }
      c.send(as_events ? sse(message) : ok_json(message));
    });
  }

  std::vector<std::string> methods_seen() {
    std::vector<std::string> out;
    for (const auto& r : gateway->requests()) out.push_back(json::parse(r.body, nullptr, false).value("method", "?"));
    return out;
  }

  static std::string failed(const std::string& text) {
    return nlohmann::ordered_json{{"success", false}, {"reloadRequired", nullptr}, {"error", text}}.dump();
  }

  corvane::test::CapabilityGateway* gateway = nullptr;
};

const std::string kCapabilityOk = R"({"success":true,"reloadRequired":null,"error":null})";

TEST_F(CapabilityServerCheck, PassesWithTheThreeRequestsAndTheCredentials) {
  script({});
  EXPECT_EQ(test("lumidex-capability"), kCapabilityOk);
  auto requests = gateway->requests();
  ASSERT_EQ(requests.size(), 3u);
  const json expected[] = {
      json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",
                      "capabilities":{},"clientInfo":{"name":"corvane","version":"3.3.4"}}})"),
      json::parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"),
      json::parse(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ld.capability.list","arguments":{}}})"),
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/mcp");
    EXPECT_EQ(json::parse(r.body), expected[i]) << r.body;
    EXPECT_EQ(r.header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The stored values trimmed: the project id was stored with blanks around it.
    EXPECT_EQ(r.header("authorization"), "Bearer ldec_test-token");
    EXPECT_EQ(r.header("x-project-id"), "p-42");
  }

  // The same answers as event streams, the JSON on their "data:" line.
  script({}, true);
  EXPECT_EQ(test("lumidex-capability"), kCapabilityOk);
  EXPECT_EQ(methods_seen(), (std::vector<std::string>{"initialize", "tools/list", "tools/call"}));
  EXPECT_TRUE(failures().empty());
}

TEST_F(CapabilityServerCheck, EachFailedStepAnswersItsTextAndStopsTheCheck) {
  using corvane::test::MockServer;
  const json call_refused = {{"jsonrpc", "2.0"}, {"id", 3},
                             {"result", {{"isError", true}, {"content", {{{"type", "text"}, {"text", "no grant"}}}}}},
                             {"error", {{"code", 1}, {"message", "also"}}}};
  const json no_tool = answer_of(2, {{"tools", {{{"name", "LD.capability.list"}}, {{"title", "ld.capability.list"}}}}});
  const json no_array = answer_of(2, {{"tools", {{"name", "ld.capability.list"}}}});
  const struct {
    const char* name;
    std::map<std::string, std::string> replies;
    std::string error;
    std::vector<std::string> seen;
    std::optional<std::string> recorded = std::nullopt;  // the diagnostic's text when it differs
  } cases[] = {
      {"initialize error", {{"initialize", ok_json(error_of(1))}},
       "MCP initialize 失败: " + error_of(1).dump(), {"initialize"}},
      {"initialize not JSON", {{"initialize", MockServer::response(200, "<html>gateway</html>")}},
       "MCP 响应不是有效 JSON-RPC: <html>gateway</html>", {"initialize"}},
      {"event stream without JSON", {{"initialize", MockServer::response(200, "event: message\ndata:   \n\n")}},
       // The answer is quoted as an excerpt: trimmed, bounded, redacted.
       "MCP 响应不是有效 JSON-RPC: event: message\ndata:", {"initialize"}},
      {"list error", {{"tools/list", sse(error_of(2))}},
       "MCP tools/list 失败: " + error_of(2).dump(), {"initialize", "tools/list"}},
      {"list without the tool", {{"tools/list", ok_json(no_tool)}},
       "MCP tools/list 未返回 ld.capability.list: " + no_tool.dump(), {"initialize", "tools/list"}},
      {"list without a tools array", {{"tools/list", ok_json(no_array)}},
       "MCP tools/list 未返回 ld.capability.list: " + no_array.dump(), {"initialize", "tools/list"}},
      {"list HTTP 500", {{"tools/list", MockServer::response(500, "gateway down")}},
       "HTTP 500 Internal Server Error: gateway down", {"initialize", "tools/list"}},
      {"call refused", {{"tools/call", ok_json(call_refused)}},
       "能力网关拒绝调用: " + call_refused["result"].dump(), {"initialize", "tools/list", "tools/call"},
       // The diagnostic timeline keeps no tool output.
       R"(能力网关拒绝调用: {"isError":true})"},
      {"call error", {{"tools/call", sse(error_of(3))}},
       "能力网关调用失败: " + error_of(3).dump(), {"initialize", "tools/list", "tools/call"}},
      {"call unauthorised, empty body", {{"tools/call", MockServer::response(401, "")}},
       "HTTP 401 Unauthorized: ", {"initialize", "tools/list", "tools/call"}},
  };
  for (const auto& c : cases) {
    script(c.replies);
    EXPECT_EQ(test("lumidex-capability"), failed(c.error)) << c.name;
    EXPECT_EQ(methods_seen(), c.seen) << c.name;
  }
  auto recorded = failures();
  ASSERT_EQ(recorded.size(), std::size(cases));
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i]["phase"], "test_connection");
    EXPECT_EQ(recorded[i]["serverId"], "lumidex-capability");
    EXPECT_EQ(recorded[i]["error"], cases[i].recorded.value_or(cases[i].error)) << cases[i].name;
    EXPECT_TRUE(recorded[i]["elapsedMs"].is_number_unsigned());
  }
}

TEST_F(CapabilityServerCheck, ARequestThatIsNotAnsweredEndsAtItsLimit) {
  state.timeouts->set(lumidex::kCapabilityRequestName, 200ms);
  gateway->answer([](const corvane::test::MockServer::Request&, corvane::test::MockServer::Conn& c) {
    c.wait_closed(20s);  // until the client gives up
  });
  const json answer = json::parse(test("lumidex-capability"));
  EXPECT_EQ(answer["success"], false);
  EXPECT_NE(answer["error"].get<std::string>().find("timed out"), std::string::npos) << answer.dump();
  EXPECT_EQ(gateway->requests().size(), 1u);
}

TEST_F(CapabilityServerCheck, WithoutUsableSettingsNothingIsSent) {
  script({});
  const std::string missing = "当前环境配置文件缺少 ldec_ 凭证或 X-Project-Id";
  {
    corvane::test::LumidexArguments dev({"corvane", "--dev"});  // no token
    EXPECT_EQ(test("lumidex-capability"), failed(missing));
  }
  {
    corvane::test::LumidexArguments other({"corvane", "--test"});  // a token that is no external-client credential
    EXPECT_EQ(test("lumidex-capability"), failed("Corvane 内置 MCP 仅接受 Lumidex 外部接入方凭证（ldec_）"));
  }
  sql("UPDATE settings SET value = '  ' WHERE key = 'lumidex_mcp_prod_project_id'");
  EXPECT_EQ(test("lumidex-capability"), failed(missing));
  EXPECT_TRUE(gateway->requests().empty());

  // The id is matched exactly: another letter case is an ordinary server.
  EXPECT_EQ(test("Lumidex-Capability"), "error: MCP server not found: Lumidex-Capability");
  auto recorded = failures();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0]["serverId"], "lumidex-capability");
  EXPECT_EQ(recorded[0]["error"], missing);
  EXPECT_EQ(recorded[3]["serverId"], "Lumidex-Capability");
}

}  // namespace mcp_server_test_command_test
}  // namespace corvane::app::test
