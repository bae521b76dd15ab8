// A binding change against an agent that never answers `session/new`: the send that starts it
// holds the session's work gate while it waits, so the change is refused meanwhile; once the
// start-up's own limit ends the wait, the gate is given back and the change goes through. The
// ACP test agent stands in for the installed one, which cannot be made to hang there on purpose.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "acp/ledger/pool.h"
#include "agent_turn_fixture.h"

namespace corvane::app::test {
namespace expert_binding_agent_test {

using nlohmann::json;
using namespace std::chrono_literals;

class ExpertBindingAgent : public AgentTurnTest {
 protected:
  bool gate_held(const std::string& id) {
    auto lock = rt.block_on(state.acp_pool->lock());
    return state.acp_pool->gate_held(id);
  }
};

TEST_F(ExpertBindingAgent, AChangeWaitingOnASessionNewThatNeverAnswersIsAdmittedOnceTheStartUpGivesUp) {
  state.timeouts->set("acp.session_setup", 1500ms);
  agent({{"newSession", {{"stall", true}}}}, installed_init());
  json profile = {{"id", ""},        {"projectPath", ""},          {"name", "Reviewer"}, {"role", "r"},
                  {"skillIds", json::array()}, {"mcpIds", json::array()}, {"rules", "x"},
                  {"endpointId", nullptr}, {"modelId", nullptr}};
  auto saved = call("expert_save", {{"profile", profile}});
  ASSERT_TRUE(saved.ok()) << error_of(saved);
  const std::string expert = (*saved)["id"].get<std::string>();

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

}  // namespace expert_binding_agent_test
}  // namespace corvane::app::test
