// The registered MCP servers reach a starting agent: the launch prepares its runtime from a
// real database through the application's extension registry, and the ACP test agent records
// the session/new it receives. Enabled servers arrive in listing order in their session
// shapes; a disabled one does not; a damaged row is left out while the others arrive.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <fstream>

#include "acp/connection/connection_task.h"
#include "acp/connection/launch_preparation.h"
#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "acp/runtime_prep/runtime_preparation.h"
#include "app/runtime_credentials.h"
#include "app/runtime_extensions.h"
#include "command_test_util.h"
#include "core/logging.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/db/db_test_util.h"
#include "services/db/registry_store.h"
#include "services/sidecar/sidecar_service.h"
#include "services/db/credential_codec.h"
#include "services/tfs_client/config_row.h"
#include "support/agent_pool_setup.h"
#include "support/agent_runtime_layout.h"
#include "support/recording_sink.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace mcp_launch_test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class McpLaunch : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    res_ = data.path() / "resources";
    if (!corvane::test::use_machine_agent_runtime(state, res_, data.path() / "home"))
      GTEST_SKIP() << "no node on this machine";
    const std::string node = corvane::test::machine_node();
    state.events = std::make_unique<corvane::test::RecordingSink>();

    // The preparation of a normal launch, with the application's extension registry.
    acp::PreparationServices prep;
    prep.db = state.db;
    prep.runtime = &rt;
    prep.claude_dir = data.path() / "home" / ".corvane" / ".claude";
    prep.node_program = [node]() -> std::optional<fs::path> { return fs::path(node); };
    prep.extensions = std::make_shared<AppRuntimeExtensions>(state.db, rt, state.timeouts, prep.claude_dir, nullptr);
    prep.credentials = std::make_shared<AppRuntimeCredentials>(state.db);
    prep.projects = std::make_shared<acp::ProjectPreparations>(rt.executor(), prep.extensions->project_consumer(),
                                                              state.timeouts);
    ASSERT_TRUE(corvane::test::install_agent_pool(rt, state, res_, {},
                                                  acp::snapshot_runtime_preparer(std::move(prep)))
                    .ok());

    // A session of the project folder on an endpoint that nothing ever reaches: the agent
    // only starts.
    sql("INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) VALUES ('s1', 'mcp', '" +
        data.path().string() + "', 'sonnet', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
    ASSERT_TRUE(corvane::test::save_mock_endpoint(rt, state, "http://127.0.0.1:9").ok());
  }

  void TearDown() override {
    if (state.acp_launcher) (void)rt.block_on(timeout(10s, state.acp_launcher->dispose_all(5s)));
  }

  // Starts the session's agent up to ready; the servers of the session/new it received.
  json launched_servers(const std::string& session = "s1") {
    const json init = {{"result",
                        {{"protocolVersion", 1},
                         {"agentCapabilities", json::object()},
                         {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};
    const fs::path record = data.path() / (session + "-record.jsonl");
    corvane::test::install_test_agent(res_, {{"initialize", init}}, record);
    auto r = call("chat_preheat", {{"session_id", session}, {"project_path", data.path().string()}});
    EXPECT_TRUE(r.ok()) << r.error().text();
    acp::AcpRuntimeHandlePtr h;
    {
      auto lock = rt.block_on(state.acp_pool->lock());
      h = AcpPoolTestPeer::manager(state.acp_pool).connection(session);
    }
    if (!h) {
      ADD_FAILURE() << "no connection";
      return nullptr;
    }
    auto ready = rt.block_on(acp::await_connection_ready({}, *h->ready, "send", *state.timeouts));
    EXPECT_TRUE(ready.ok()) << ready.error().text();
    // The agent answered session/new before the connection was ready, so it has recorded it.
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      json m = json::parse(line, nullptr, false);
      if (m.is_object() && m.value("method", "") == "session/new") return m["params"]["mcpServers"];
    }
    ADD_FAILURE() << "no session/new recorded";
    return nullptr;
  }

  fs::path res_;
};

TEST_F(McpLaunch, EnabledServersArriveInListingOrderAndTheRestStayOut) {
  sql(R"(INSERT INTO mcp_servers (id, source, spec_json, enabled) VALUES
      ('b-http', 'local', '{"type":"http","url":"https://mcp.example.test/x","headers":{"Authorization":"Bearer t"}}', 1),
      ('a-stdio', 'local', '{"mcpServers":{"a-stdio":{"command":"/bin/sh","args":["-c","x"],"env":{"K":"v"}}}}', 1),
      ('c-off', 'local', '{"command":"/bin/sh"}', 0),
      ('d-damaged', 'local', '{"command":', 1),
      ('e-sse', 'local', '{"type":"sse","url":"http://127.0.0.1:9/sse"}', 1),
      ('f-url-only', 'local', '{"url":"http://127.0.0.1:9/mcp"}', 1))");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  auto logger = log_target("corvane::acp::connection");
  logger->sinks().push_back(sink);
  const json servers = launched_servers();
  logger->sinks().pop_back();
  bool warned = false;
  for (const auto& line : sink->last_formatted())
    warned = warned || (line.find("MCP server spec is damaged; skipping mcp=d-damaged") != std::string::npos);
  EXPECT_TRUE(warned) << "the damaged row is left out with a warning";
  const json expected = json::parse(R"([
      {"name":"a-stdio","command":"/bin/sh","args":["-c","x"],"env":[{"name":"K","value":"v"}]},
      {"type":"http","name":"b-http","url":"https://mcp.example.test/x","headers":[{"name":"Authorization","value":"Bearer t"}]},
      {"type":"sse","name":"e-sse","url":"http://127.0.0.1:9/sse","headers":[]},
      {"type":"http","name":"f-url-only","url":"http://127.0.0.1:9/mcp","headers":[]}])");
  EXPECT_EQ(servers, expected);
}

// The server test's address checks hold for the session too: what the test refuses, the agent
// never receives, and a plain-http origin on another machine only once the user confirmed it.
TEST_F(McpLaunch, AddressesTheTestRefusesStayOut) {
  sql(R"(INSERT INTO mcp_servers (id, source, spec_json, enabled, plain_http_origin) VALUES
      ('a-file', 'local', '{"url":"file:///etc/passwd"}', 1, NULL),
      ('b-ftp', 'local', '{"type":"sse","url":"ftp://files.example.test/mcp"}', 1, NULL),
      ('c-crlf', 'local', '{"url":"http://127.0.0.1:9/x","headers":{"X-Token":"a\r\nHost: evil"}}', 1, NULL),
      ('d-plain', 'local', '{"url":"http://mcp.example.test/x","headers":{"Authorization":"Bearer t"}}', 1, NULL),
      ('e-plain-elsewhere', 'local', '{"url":"http://mcp.example.test:8080/x"}', 1, 'http://mcp.example.test:80'),
      ('f-confirmed', 'local', '{"url":"http://MCP.example.test/y"}', 1, 'http://mcp.example.test:80'),
      ('g-loopback', 'local', '{"url":"http://localhost:9/mcp"}', 1, NULL))");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  auto logger = log_target("corvane::acp::connection");
  logger->sinks().push_back(sink);
  const json servers = launched_servers();
  logger->sinks().pop_back();
  std::string warnings;
  for (const auto& line : sink->last_formatted())
    if (line.find("MCP server refused before the session start") != std::string::npos) warnings += line;
  for (const char* id : {"a-file", "b-ftp", "c-crlf", "d-plain", "e-plain-elsewhere"})
    EXPECT_NE(warnings.find(std::string("mcp=") + id + " "), std::string::npos) << id;
  EXPECT_EQ(servers, json::parse(R"([
      {"type":"http","name":"f-confirmed","url":"http://MCP.example.test/y","headers":[]},
      {"type":"http","name":"g-loopback","url":"http://localhost:9/mcp","headers":[]}])"));
}

// The saved TFS connection reaches the TFS package's servers at every start: the decoded token
// and the chosen collection fill their placeholders; another server with the same env, or a
// start without a saved token, keeps them as written.
TEST_F(McpLaunch, TheSavedTfsTokenReachesOnlyTheTfsServers) {
  sql(R"(INSERT INTO mcp_servers (id, source, spec_json, enabled) VALUES
      ('a-tfs', 'tfsBuiltin', '{"command":"/bin/sh","env":{"TFS_PAT":"${TFS_KEY}","TFS_DEFAULT_COLLECTION":"${TFS_DEFAULT_COLLECTION}"}}', 1),
      ('b-local', 'local', '{"command":"/bin/sh","env":{"TFS_PAT":"${TFS_KEY}","TFS_DEFAULT_COLLECTION":"${TFS_DEFAULT_COLLECTION}"}}', 1))");
  const json placeholders = json::parse(
      R"([{"name":"TFS_DEFAULT_COLLECTION","value":"${TFS_DEFAULT_COLLECTION}"},{"name":"TFS_PAT","value":"${TFS_KEY}"}])");
  json servers = launched_servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["env"], placeholders) << "nothing saved yet";
  EXPECT_EQ(servers[1]["env"], placeholders);

  services::tfs::TfsConfigRow row;
  row.server_url = "http://tfs.invalid/tfs";
  row.encrypted_pat = state.db->credentials().encode("pat-for-agents-0001");
  row.collections = {{"Closed", false}, {"Open", true}, {"Chosen", true}};
  row.selected_collection = "Chosen";
  Status written = rt.block_on(state.db->run([row](services::db::Connection& c) {
    return services::tfs::write_tfs_config_row(c, row);
  }));
  ASSERT_TRUE(written.ok());
  sql("INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) VALUES ('s2', 'mcp', '" +
      data.path().string() + "', 'sonnet', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
  servers = launched_servers("s2");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["env"], json::parse(
      R"([{"name":"TFS_DEFAULT_COLLECTION","value":"Chosen"},{"name":"TFS_PAT","value":"pat-for-agents-0001"}])"));
  EXPECT_EQ(servers[1]["env"], placeholders) << "a local server never gets the token";
}

TEST_F(McpLaunch, NoServersGiveAnEmptyList) {
  EXPECT_EQ(launched_servers(), json::array());
}

}  // namespace mcp_launch_test
}  // namespace corvane::app
