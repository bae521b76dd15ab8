// The stock ACP adapter that the build installs, run with the provisioned Node and native
// agent: its answer to `initialize` read by this client, and a whole launch through the
// connection launcher up to a ready connection. Skipped when the agent runtime packages are not
// in the test download cache (tests/services/sidecar/real_registry_test.cpp fills it, checked
// against the manifest); the runtime is then provisioned from that cache by the provisioning
// service itself, through the road it takes from the registry.
#include <gtest/gtest.h>

#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "acp/protocol/client.h"
#include "agent_transport/agent_process.h"
#include "core/runtime.h"
#include "core/source_dir.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/db/registry_store.h"
#include "services/sidecar/peer_support.h"
#include "services/sidecar/sidecar_service.h"
#include "support/pool_test_peer.h"

namespace corvane::acp {
namespace acp_real_agent_test {

using namespace corvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

fs::path build_dir() {
  if (const char* dir = std::getenv("CORVANE_TEST_BINARY_DIR")) return dir;
  // The test program lives in <build>/tests.
  return fs::canonical("/proc/self/exe").parent_path().parent_path();
}

// The value of `name` in the environment of process `pid`; empty when it has none. The agent
// leads its process group, so its group id names it (another test's agent may run the same
// adapter at the same time).
std::string agent_environment_value(std::uint32_t pid, const std::string& name) {
  const std::string env = read_file(fs::path("/proc") / std::to_string(pid) / "environ");
  const std::string key = name + "=";
  for (std::size_t at = 0; at < env.size();) {
    const std::size_t end = std::min(env.find('\0', at), env.size());
    if (env.compare(at, key.size(), key) == 0) return env.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return "";
}

// The build's resource folder (laid out as an installed program: the executable's folder), the
// adapter's package folder in it, and Node and the native agent provisioned from the cache.
class RealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path resources = fs::path(corvane::source_dir()) / "resources";
    auto shipped = sidecar::parse_sidecar_manifest(read_file(resources / "sidecar-manifest.json"));
    ASSERT_TRUE(shipped.ok()) << shipped.error().message;
    json routes = json::object();
    for (const auto& [name, spec] : shipped->packages) {
      const fs::path cached = test_download_cache() / (name + "-" + spec.version + "-linux-x64.tgz");
      if (!cached_copy_ok(cached, spec.checksums.at("linux-x64")))
        GTEST_SKIP() << "agent runtime package not cached: " << cached;
      auto url = sidecar::package_download_url(name, spec, "linux-x64", shipped->sources);
      ASSERT_TRUE(url.ok()) << url.error().message;
      auto path = url->substr(url->find('/', url->find("//") + 2));
      routes[path] = {{"file", cached.string()}};
    }
    ASSERT_TRUE(fs::is_regular_file(build_dir() / "sidecar-manifest.json"))
        << "the build lays its resource files beside the executable";
    script_ = build_dir() / "bin" / "claude-agent-acp" / "dist" / "index.js";
    ASSERT_TRUE(fs::is_regular_file(script_))
        << script_ << " is missing: the build installs it (target corvane_acp_adapter)";

    server_ = std::make_unique<PackageServer>(dir_.path() / "routes.json");
    ASSERT_TRUE(server_->running());
    server_->set_routes(routes);
    json manifest = json::parse(read_file(resources / "sidecar-manifest.json"));
    manifest["npm_registry"] = server_->base();
    write_file(dir_.path() / "resources" / "sidecar-manifest.json", manifest.dump());
    sidecar::SidecarServiceOptions so;
    so.home_dir = home();
    so.progress_line = [](std::string_view) {};
    auto service = sidecar::SidecarService::create(dir_.path() / "resources", so);
    ASSERT_TRUE(service.ok()) << service.error().message;
    service_ = std::move(*service);
    RecordingSink sink;
    auto ready = rt_.block_on(service_->ensure_ready(rt_, sink));
    ASSERT_TRUE(ready.ok()) << ready.error().message;
  }

  fs::path home() const { return dir_.path() / "home"; }

  test::TempDir dir_;
  Runtime rt_;
  fs::path script_;
  std::unique_ptr<PackageServer> server_;
  std::unique_ptr<sidecar::SidecarService> service_;
};

TEST_F(RealAgent, StockAdapterAnswersInitializeWithoutTheCorvaneCapabilities) {
  auto node = service_->binary_path("node");
  auto claude = service_->binary_path("claude");
  ASSERT_TRUE(node.ok() && claude.ok());

  agent_transport::AgentLaunch launch;
  launch.name = "claude-agent-acp";
  launch.command = *node;
  launch.args = {script_.string()};
  launch.env = {{"CLAUDE_CODE_EXECUTABLE", claude->string()}, {"HOME", home().string()}};
  launch.working_dir = dir_.path();
  agent_transport::TransportOptions to;
  to.stderr_log_name.clear();
  auto process = rt_.block_on(agent_transport::AgentProcess::launch(rt_, std::move(launch), to));
  ASSERT_TRUE(process.ok()) << process.error().message;
  auto client = protocol::AcpClient::start(rt_.executor(), *process, {});

  auto init = rt_.block_on(timeout(60s, client->initialize(true)));
  ASSERT_TRUE(init.ok()) << init.error().message;
  ASSERT_TRUE(init->ok()) << init->error().text() << "\nstderr: " << (*process)->stderr_text();
  const auto& r = **init;
  EXPECT_EQ(r.protocol_version, 1);
  EXPECT_TRUE(r.agent_capabilities.load_session);
  EXPECT_TRUE(r.offers_auth_method("gateway")) << r.raw;
  // The stock adapter announces none of the Corvane capabilities: the client says so plainly.
  EXPECT_FALSE(r.agent_capabilities.corvane.steering);
  EXPECT_FALSE(r.agent_capabilities.corvane.input_ack);
  EXPECT_FALSE(r.agent_capabilities.corvane.compaction);
  EXPECT_EQ(r.agent_capabilities.corvane.missing_text(),
            "none of corvaneSteering, corvaneInputAck, corvaneCompaction");

  client->close();
  EXPECT_TRUE(rt_.block_on((*process)->close()).ok());
}

// The production road: the adapter found by the production rule in the build's resource folder,
// run by the provisioned Node with the provisioned native agent, up to a ready connection; its
// removal leaves no process of its tree.
TEST_F(RealAgent, TheInstalledAdapterLaunchesUpToAReadyConnection) {
  fs::create_directories(dir_.path() / "data");
  fs::create_directories(dir_.path() / "project");
  services::DatabaseOptions options;
  options.credentials = services::test::test_codec();
  auto opened = rt_.block_on(services::Database::open(dir_.path() / "data", std::move(options)));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::shared_ptr<services::Database> db = std::move(*opened);
  const auto e = services::test::one_model_endpoint("e1", "http://127.0.0.1:9", "claude-sonnet-4-5");
  auto saved = rt_.block_on(db->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); }));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  // A new chat: the agent opens a new session.
  auto row = rt_.block_on(db->run([](services::db::Connection& c) -> Status {
    auto r = c.execute(
        "INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) "
        "VALUES ('s1', 't', NULL, 'claude-sonnet-4-5', '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
    if (!r) return std::move(r).error();
    return {};
  }));
  ASSERT_TRUE(row.ok()) << row.error().text();
  // The agent's own configuration goes to the test's home, not the user's.
  auto iso = rt_.block_on(db->set_setting("isolatedCliHome", home().string()));
  ASSERT_TRUE(iso.ok());

  auto timeouts = std::make_shared<Timeouts>();
  timeouts->set(kReadyTimeoutName, 90s);
  auto pool = AcpPool::create(rt_.executor());
  pool->set_timeouts(timeouts);
  rt_.block_on([](std::shared_ptr<AcpPool> p) -> Task<void> {
    auto lock = co_await p->lock();
    AcpPoolTestPeer::manager(p).startup_recovery_pending = false;
    AcpPoolTestPeer::manager(p).set_session_endpoint("s1", "e1");
  }(pool));
  LaunchServices s;
  s.runtime = &rt_;
  s.db = db;
  s.sidecar = service_.get();
  s.resource_root = build_dir();
  s.timeouts = timeouts;
  auto launcher = ConnectionLauncher::create(pool, std::move(s));

  auto created = rt_.block_on(launcher->create_connection(
      "s1", ProjectPath{(dir_.path() / "project").string(), false}, std::nullopt));
  ASSERT_TRUE(created.ok()) << created.error().text();
  const AcpRuntimeHandlePtr h = *created;
  auto ready = rt_.block_on(await_connection_ready(
      services::DiagnosticContext{std::nullopt, h->instance_id, h->generation}, *h->ready, "send", *timeouts));
  ASSERT_TRUE(ready.ok()) << ready.error().text();
  EXPECT_TRUE(h->accepts_control());
  EXPECT_FALSE(rt_.block_on(h->control->read_agent_session_id()).empty());
  // The adapter runs the provisioned native agent, not one of its own.
  auto claude = service_->binary_path("claude");
  ASSERT_TRUE(claude.ok());
  const auto group = h->control->process_group();
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(agent_environment_value(group->pgid, "CLAUDE_CODE_EXECUTABLE"), claude->string());

  auto report = rt_.block_on(launcher->remove_session_and_dispose("s1"));
  ASSERT_TRUE(report && *report);
  EXPECT_TRUE((*report)->errors.empty());
  auto rest = rt_.block_on(timeout(10s, launcher->dispose_all(5s)));
  EXPECT_TRUE(rest.ok());
}

}  // namespace acp_real_agent_test
}  // namespace corvane::acp
