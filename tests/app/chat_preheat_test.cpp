// chat_preheat on a session with an endpoint: the agent (the ACP test agent laid out as the
// production adapter, run by a provisioned Node) becomes a ready runtime and the window sees its
// start-up from "connecting" to "ready", and that state again when the pooled session is
// preheated once more; without an agent program the command answers the start-up failure text.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "command_test_util.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/db/db_test_util.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/sidecar/sidecar_service.h"
#include "support/agent_pool_setup.h"
#include "support/agent_runtime_layout.h"
#include "support/recording_sink.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace chat_preheat_test {

using nlohmann::json;
using namespace std::chrono_literals;

class PreheatCommand : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string node = corvane::test::machine_node();
    if (node.empty()) GTEST_SKIP() << "no node on this machine";
    res_ = data.path() / "resources";
    state.sidecar = corvane::test::install_machine_node(res_, data.path() / "home", node);
    ASSERT_TRUE(state.sidecar);
    state.resource_root = res_;
    state.timeouts = std::make_shared<Timeouts>();
    state.timeouts->set(acp::kTaskStopName, 500ms);
    auto sink = std::make_unique<corvane::test::RecordingSink>();
    sink_ = sink.get();
    state.events = std::move(sink);
    ASSERT_TRUE(corvane::test::install_agent_pool(rt, state, res_).ok());

    sql("INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) VALUES "
        "('s1', 't', NULL, 'm', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
    const auto e = services::test::one_model_endpoint("e1", "http://127.0.0.1:9", "sonnet");
    auto saved = rt.block_on(state.db->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); }));
    ASSERT_TRUE(saved.ok()) << saved.error().text();
  }

  void TearDown() override {
    if (state.acp_launcher) (void)rt.block_on(timeout(10s, state.acp_launcher->dispose_all(5s)));
  }

  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& [name, e] : sink_->events())
      if (name == acp::kStartupEventName) out.push_back(e["status"]["phase"].get<std::string>());
    return out;
  }

  json last_startup() {
    json out;
    for (const auto& [name, e] : sink_->events())
      if (name == acp::kStartupEventName) out = e;
    return out;
  }

  std::filesystem::path res_;
  corvane::test::RecordingSink* sink_ = nullptr;
};

TEST_F(PreheatCommand, SessionWithAnEndpointGetsAReadyRuntime) {
  const json init = {{"result",
                      {{"protocolVersion", 1},
                       {"agentCapabilities", json::object()},
                       {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};
  corvane::test::install_test_agent(res_, {{"initialize", init}}, data.path() / "record.jsonl");
  auto r = call("chat_preheat", {{"session_id", "s1"}, {"project_path", data.path().string()}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->is_null());

  acp::AcpRuntimeHandlePtr h;
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    h = AcpPoolTestPeer::manager(state.acp_pool).connection("s1");
    EXPECT_EQ(AcpPoolTestPeer::manager(state.acp_pool).session_endpoint("s1"), "e1");
  }
  ASSERT_TRUE(h);
  auto ready = rt.block_on(acp::await_connection_ready({}, *h->ready, "send", *state.timeouts));
  ASSERT_TRUE(ready.ok()) << ready.error().text();
  auto seen = phases();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "connecting");
  EXPECT_EQ(seen.back(), "ready");

  const json before = last_startup();

  // Again: the pooled runtime is kept, nothing new starts, and its start-up state goes out once
  // more (a reloaded window has no other way to learn that the agent is up), numbered after the
  // earlier events so that a window holding them takes it as what it already has.
  ASSERT_TRUE(call("chat_preheat", {{"session_id", "s1"}, {"project_path", data.path().string()}}).ok());
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    EXPECT_EQ(AcpPoolTestPeer::manager(state.acp_pool).connection("s1")->instance_id, h->instance_id);
  }
  const json again = last_startup();
  EXPECT_EQ(phases().size(), seen.size() + 1);
  EXPECT_EQ(again["status"], before["status"]);
  EXPECT_EQ(again["instance_id"], h->instance_id);
  EXPECT_EQ(again["session_id"], "s1");
  EXPECT_EQ(again["sequence"].get<std::uint64_t>(), before["sequence"].get<std::uint64_t>() + 1);
}

TEST_F(PreheatCommand, WithoutAnAgentProgramItAnswersTheStartupFailure) {
  auto r = call("chat_preheat", {{"session_id", "s1"}, {"project_path", data.path().string()}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), acp::kAgentNotFound);
  auto lock = rt.block_on(state.acp_pool->lock());
  EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).connection("s1"));
}

// An expert session belongs to its project folder, and it works only with a real agent.
TEST_F(PreheatCommand, AnExpertSessionNeedsItsProjectAndARealRuntime) {
  const auto bound = std::filesystem::weakly_canonical(data.path() / "bound");
  const auto other = data.path() / "other";
  std::filesystem::create_directories(bound);
  std::filesystem::create_directories(other);
  const json snapshot = {{"id", "x1"},      {"projectPath", bound.string()}, {"name", "n"}, {"role", ""},
                         {"skillIds", json::array()}, {"mcpIds", json::array()}, {"rules", ""}};
  sql("UPDATE sessions SET expert_profile_id = 'x1', expert_snapshot_json = '" + snapshot.dump() +
      "', project_path = '" + bound.string() + "' WHERE id = 's1'");

  auto mismatch = call("chat_preheat", {{"session_id", "s1"}, {"project_path", other.string()}});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().text(), "专家会话项目不匹配");
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).session_endpoint("s1")) << "nothing reaches the pool";
    EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).connection("s1"));
  }

  // Its own folder (spelled with a "." step) with a stand-in connection pooled.
  auto stand_in = std::make_shared<acp::AcpRuntimeHandle>();
  stand_in->kind = acp::AcpRuntimeHandle::Kind::mock;
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    ASSERT_TRUE(AcpPoolTestPeer::manager(state.acp_pool).store_connection("s1", stand_in));
  }
  auto refused = call("chat_preheat", {{"session_id", "s1"}, {"project_path", (bound / ".").string()}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "专家模式需要真实 ACP 运行时，请检查 Sidecar 安装");
  auto lock = rt.block_on(state.acp_pool->lock());
  EXPECT_EQ(AcpPoolTestPeer::manager(state.acp_pool).connection("s1"), stand_in) << "the connection stays pooled";
}

}  // namespace chat_preheat_test
}  // namespace corvane::app
