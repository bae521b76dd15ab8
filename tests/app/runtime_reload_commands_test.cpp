// The reload status and retry commands on the real connection pool, and the reload requests
// that endpoint edits make through it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "acp/ledger/pool.h"
#include "command_test_util.h"
#include "services/endpoints/endpoint_state.h"
#include "support/test_util.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace runtime_reload_commands_test {

using nlohmann::json;

class ReloadCommands : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    // As set-up wires it: one pool behind the run commands and the endpoint state.
    state.acp_pool = acp::AcpPool::create(rt.executor());
    state.execution_pool = state.acp_pool;
    state.endpoints = std::make_shared<services::endpoints::EndpointState>(state.acp_pool,
                                                                           state.acp_pool->selection_pool());
    auto lock = rt.block_on(state.acp_pool->lock());
    ASSERT_TRUE(state.acp_pool->reconcile_startup_reservations({}, {}).ok());
  }

  template <class F>
  auto with_pool(F f) {
    auto lock = rt.block_on(state.acp_pool->lock());
    return f(AcpPoolTestPeer::manager(state.acp_pool));
  }
  // The answer as compact JSON (the command answers are written with sorted keys).
  std::string status(const std::string& session) {
    auto r = call("chat_runtime_reload_status", {{"session_id", session}});
    return r.ok() ? r->dump() : r.error().text();
  }
  static std::string reload_state(std::uint64_t generation, const char* status, json error = nullptr) {
    return json{{"generation", generation}, {"status", status}, {"error", std::move(error)}}.dump();
  }
  std::string retry(const std::string& session) {
    auto r = call("chat_runtime_reload_retry", {{"session_id", session}});
    return r.ok() ? r->dump() : r.error().text();
  }
  template <class P>
  bool eventually(P pred) {
    return ::corvane::test::eventually(std::move(pred));
  }
  std::string save(json endpoint) {
    auto r = call("endpoint_save", {{"endpoint", std::move(endpoint)}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? (*r)["id"].get<std::string>() : "";
  }
  static json endpoint(const std::string& id, const std::string& model) {
    return {{"id", id},
            {"name", "E"},
            {"url", "http://127.0.0.1:9"},
            {"apiKey", "k"},
            {"status", "unverified"},
            {"models", json::array({{{"id", model}, {"name", model}, {"contextWindow", 200000}, {"isActive", true}}})},
            {"defaultModel", model},
            {"defaultSubagentModel", ""}};
  }
};

TEST_F(ReloadCommands, StatusAndRetryOfSessionsThePoolKnowsOrNot) {
  EXPECT_EQ(status("never-seen"), reload_state(0, "ready"));
  EXPECT_EQ(retry("never-seen"), "ACP_RELOAD_NOT_REQUIRED: 当前会话无待恢复配置");

  with_pool([](acp::AcpConnectionManager& m) {
    m.request_runtime_reload(acp::ReloadScope::session("gone"), "test");
    m.settle_reload("gone");
    // Started now, the runtime is started for the session's generation.
    auto started = std::make_shared<acp::AcpRuntimeHandle>();
    started->generation = m.reload_generation_for("live");
    return m.store_connection("live", started);
  });
  EXPECT_EQ(status("live"), reload_state(1, "ready")) << "its runtime's generation";
  EXPECT_EQ(status("never-seen"), reload_state(1, "ready"));

  with_pool([](acp::AcpConnectionManager& m) {
    AcpPoolTestPeer::put_reload_state(m, "live", acp::SessionReloadState{acp::SessionReloadPhase::failed, 1,
                                                       std::string("ACP_RELOAD_READY_FAILED: x")});
    AcpPoolTestPeer::put_switch(m, "live", 1);
    return 0;
  });
  EXPECT_EQ(status("live"), reload_state(1, "failed", json("ACP_RELOAD_READY_FAILED: x")));
  EXPECT_EQ(retry("live"), "null") << "a switch under way answers success";
  EXPECT_EQ(status("live"), reload_state(1, "failed", json("ACP_RELOAD_READY_FAILED: x")));
  with_pool([](acp::AcpConnectionManager& m) {
    AcpPoolTestPeer::forget_switch(m, "live");
    return 0;
  });
  EXPECT_EQ(retry("live"), "null");
  EXPECT_EQ(status("live"), reload_state(1, "pending"));
  EXPECT_EQ(call("chat_runtime_reload_status", json::object()).error().text(),
            "invalid args `session_id` for command `chat_runtime_reload_status`: command "
            "chat_runtime_reload_status missing required key session_id");
}

TEST_F(ReloadCommands, EndpointEditsRequestReloadsOfTheirSessions) {
  const std::string id = save(endpoint("", "m1"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return with_pool([](auto& m) { return m.reloads().record().desired_generation; }) == 1u; }))
      << "a new endpoint is a runtime change";
  std::atomic<int> disposed{0};
  with_pool([&](acp::AcpConnectionManager& m) {
    auto live = std::make_shared<acp::AcpRuntimeHandle>();
    live->dispose = [&]() -> Task<void> {
      ++disposed;
      co_return;
    };
    m.store_connection("live", live);
    m.set_session_endpoint("live", id);
    m.set_session_endpoint("idle", id);
    m.set_session_endpoint("other", "elsewhere");
    AcpPoolTestPeer::put_reload_state(m, "idle", acp::SessionReloadState{});
    return 0;
  });
  // An edit of the model list: the runtime on this endpoint owes a reload; the session without
  // a runtime is settled for its next start, so it can still send.
  ASSERT_TRUE(call("endpoint_add_model",
                   {{"id", id}, {"model", {{"id", "m2"}, {"name", "m2"}, {"contextWindow", 100000}, {"isActive", true}}}})
                  .ok());
  ASSERT_TRUE(eventually([&] { return status("live") == reload_state(2, "pending"); }))
      << status("live");
  EXPECT_TRUE(eventually([&] { return status("idle") == reload_state(2, "ready"); }))
      << status("idle");
  EXPECT_EQ(status("other"), reload_state(2, "ready")) << "not on this endpoint";
  auto admitted = with_pool([](acp::AcpConnectionManager& m) { return m.admit_session_work("idle"); });
  EXPECT_TRUE(admitted.ok());

  // Deleting the endpoint shuts its runtimes down; nothing is left to reload them onto, so their
  // sessions are told the endpoint is gone rather than that a reload is owed or failed.
  ASSERT_TRUE(call("endpoint_delete", {{"id", id}}).ok());
  EXPECT_EQ(disposed, 1);
  EXPECT_EQ(status("live"), reload_state(3, "ready"));
  EXPECT_EQ(call("chat_current_endpoint", {{"session_id", "live"}}).error().text(),
            std::string(services::endpoints::kBoundEndpointGone));
}

}  // namespace runtime_reload_commands_test
}  // namespace corvane::app
