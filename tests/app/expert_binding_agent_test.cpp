// A binding change against an agent that never answers `session/new`: the send that starts it
// holds the session's work gate while it waits, so the change is refused meanwhile; once the
// start-up's own limit ends the wait, the gate is given back and the change goes through. And a
// reload while `session/new` is still unanswered: the send's preparation is spoilt, so nothing
// reaches the agent and the gate is given back. The ACP test agent stands in for the installed
// one, which cannot be made to hang there on purpose (it answers `session/new` within its own
// start-up, so the window is a race).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "acp/ledger/pool.h"
#include "agent_turn_fixture.h"
#include "support/pool_test_peer.h"

namespace corvane::app::test {
namespace expert_binding_agent_test {

using nlohmann::json;
using namespace std::chrono_literals;

class ExpertBindingAgent : public AgentTurnTest {
 protected:
  bool gate_held(const std::string& id) {
    auto lock = rt.block_on(state.acp_pool->lock());
    return AcpPoolTestPeer::gate_held(*state.acp_pool, id);
  }
  std::string save_expert() {
    json profile = {{"id", ""},        {"projectPath", ""},          {"name", "Reviewer"}, {"role", "r"},
                    {"skillIds", json::array()}, {"mcpIds", json::array()}, {"rules", "x"},
                    {"endpointId", nullptr}, {"modelId", nullptr}};
    auto saved = call("expert_save", {{"profile", profile}});
    EXPECT_TRUE(saved.ok()) << error_of(saved);
    return saved.ok() ? (*saved)["id"].get<std::string>() : std::string();
  }
};

TEST_F(ExpertBindingAgent, AChangeWaitingOnASessionNewThatNeverAnswersIsAdmittedOnceTheStartUpGivesUp) {
  state.timeouts->set("acp.session_setup", 1500ms);
  agent({{"newSession", {{"stall", true}}}}, installed_init());
  const std::string expert = save_expert();
  ASSERT_FALSE(expert.empty());

  Result<json> sent = Error::plain("not sent");
  std::thread sender([&] { sent = try_send_direct("i1", "hello"); });
  const bool held = eventually([&] { return !received("session/new").empty() && gate_held("s1"); }, 15s);
  if (!held) {
    sender.join();
    FAIL() << "the send never waited on session/new with the gate held: " << error_of(sent);
  }
  auto busy = call("session_set_expert", {{"session_id", "s1"}, {"expert_id", expert}});
  EXPECT_FALSE(busy.ok());
  EXPECT_TRUE(error_of(busy).starts_with("RUN_INPUT_PENDING")) << error_of(busy);
  sender.join();

  // The start-up's limit ends the wait; every road gives the gate back.
  EXPECT_TRUE(eventually([&] { return !gate_held("s1"); }, 20s)) << "the gate stayed held after session/new gave up";
  auto bound = call("session_set_expert", {{"session_id", "s1"}, {"expert_id", expert}});
  ASSERT_TRUE(bound.ok()) << error_of(bound);
  EXPECT_EQ((*bound)["expert"]["id"], expert);
  EXPECT_FALSE(gate_held("s1"));
}

TEST_F(ExpertBindingAgent, AReloadWhileSessionNewIsUnansweredSpoilsTheSendAndGivesTheGateBack) {
  // `session/new` is answered once the test writes this file, on every agent started here.
  const std::filesystem::path release = data.path() / "answer-session-new";
  const json hold = {{"awaitFile", release.string()}};
  agent({{"newSession", json::array({json::array({hold})})}}, installed_init());
  const std::string expert = save_expert();
  ASSERT_FALSE(expert.empty());

  Result<json> sent = Error::plain("not sent");
  std::thread sender([&] { sent = try_send_direct("i1", "hello"); });
  const bool waiting = eventually([&] { return !received("session/new").empty() && gate_held("s1"); }, 15s);
  auto reloaded = waiting ? call("extension_runtime_reload") : Result<json>(Error::plain("never waited"));
  std::ofstream(release) << "go";
  sender.join();
  ASSERT_TRUE(waiting) << "the send never waited on session/new with the gate held: " << error_of(sent);
  ASSERT_TRUE(reloaded.ok()) << error_of(reloaded);

  ASSERT_FALSE(sent.ok()) << sent->dump();
  EXPECT_TRUE(error_of(sent).starts_with("RUN_NOT_SENT: ACP_PREPARATION_INVALIDATED: ")) << error_of(sent);
  EXPECT_TRUE(received("session/prompt").empty()) << "the spoilt input reached the agent";
  EXPECT_TRUE(eventually([&] { return !gate_held("s1"); })) << "the gate stayed held after the spoilt send";
  // The reload then restarts the session's agent; the binding change waits for that, as any would.
  EXPECT_TRUE(eventually([&] {
    auto status = call("chat_runtime_reload_status", {{"session_id", "s1"}});
    return status.ok() && (*status)["status"] == "ready";
  })) << "the reload never settled";

  auto bound = call("session_set_expert", {{"session_id", "s1"}, {"expert_id", expert}});
  ASSERT_TRUE(bound.ok()) << error_of(bound);
  EXPECT_EQ((*bound)["expert"]["id"], expert);

  send_direct("i2", "again");
  EXPECT_EQ(finish_turn("i2"), "closed");
  const std::vector<std::string> prompts = prompt_texts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("again"), std::string::npos) << prompts[0];
}

}  // namespace expert_binding_agent_test
}  // namespace corvane::app::test
