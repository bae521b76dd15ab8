// mcp_server_test through the command table with a real runtime and database: the answer's exact
// text for servers of every transport (the SDK test server over standard I/O, Streamable HTTP
// and legacy SSE), the records it reads (reload flag, built-in Node binding, wrapped and
// damaged specs), the errors that fail the command, and the diagnostic a failed test leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent_transport/mcp_stdio_probe.h"
#include "app/command_test_util.h"
#include "core/source_dir.h"
#include "core/timeouts.h"
#include "platform/process_group.h"
#include "services/db/registry_records.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/lumidex/config_store.h"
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

  // The first server of a wrapped spec in key order, not in the order written.
  save("wrapped", json::parse(R"({"mcpServers":{"beta":{"command":"/srv/beta"},"alpha":{"command":"/srv/alpha"}}})"));
  EXPECT_EQ(test("wrapped"), R"({"success":false,"reloadRequired":false,"error":"command not found: /srv/alpha"})");

  // A spec that fails validation reports no pending reload, whatever the row says.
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

// The capability server is checked with the active environment's credentials, never probed
// from its row: without them the check ends before any request.
TEST_F(McpServerTestCommand, CapabilityServerWithoutCredentials) {
  // The shipped environments carry no external-client token. (Another test of this program may
  // have filled the one store first; it is seeded from the same files.)
  (void)lumidex::LumidexConfigStore::initialize(data.path(), corvane::source_dir() + "/resources");
  save("lumidex-capability", {{"url", "http://127.0.0.1:1/never"}});
  EXPECT_EQ(test("lumidex-capability"),
            R"({"success":false,"reloadRequired":null,"error":"当前环境配置文件缺少 ldec_ 凭证或 X-Project-Id"})");
  // The id is matched exactly: another letter case is an ordinary server.
  EXPECT_EQ(test("Lumidex-Capability"), "error: MCP server not found: Lumidex-Capability");
  auto recorded = failures();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["serverId"], "lumidex-capability");
  EXPECT_EQ(recorded[0]["error"], "当前环境配置文件缺少 ldec_ 凭证或 X-Project-Id");
}

}  // namespace mcp_server_test_command_test
}  // namespace corvane::app::test
