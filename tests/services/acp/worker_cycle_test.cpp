// The agent's own model cycle between prompts, through the worker over the test agent and a
// real SQLite file: it holds the connection's turn while it runs, its events are background
// work, and it is stored once as a background result of the session, unfinished when cut off.
#include <gtest/gtest.h>

#include <fstream>

#include "acp/events/agent_cycle.h"
#include "services/acp/worker_fixture.h"
#include "services/background_results/background_result.h"

namespace corvane::acp::testing {
namespace {

const json kResultUsage = {{"update",
                            {{"sessionUpdate", "usage_update"},
                             {"used", 900},
                             {"size", 200000},
                             {"cost", {{"amount", 0.01}, {"currency", "USD"}}},
                             {"_meta", {{"_claude/model", "claude-sonnet-4-6"}}}}}};

// One prompt answered at once; after it, the agent's own cycle runs `cycle`.
json prompt_then_cycle(json cycle) {
  json detached = json::array({{{"sleepMs", 100}}});
  for (auto& a : cycle) detached.push_back(std::move(a));
  return {{"prompts", json::array({json::array({{{"detach", detached}}, {{"text", "Started."}}})})}};
}

class WorkerCycleTest : public WorkerTest {
 protected:
  void start_cycle(json cycle) {
    add_session("s1");
    start_worker(prompt_then_cycle(std::move(cycle)), [this](worker::WorkerParams& p) {
      p.services.notification_seams.store_agent_cycle = [this](std::string session, json value, json blocks) {
        ++stores_;
        return services::background_results::store_background_result(db_, std::move(session), std::move(value),
                                                                      std::move(blocks));
      };
      p.services.notification_seams.store_background_result = [this](std::string session, json value) {
        return services::background_results::store_background_result(db_, std::move(session), std::move(value));
      };
      p.services.neighbours.agent_cycle_ended = [this] { ++queue_wakes_; };
    });
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(prompt("go").ok());
  }

  std::vector<services::Message> background_messages() {
    auto all = rt_.block_on(db_->get_messages("s1"));
    EXPECT_TRUE(all.ok());
    std::vector<services::Message> out;
    for (auto& m : *all)
      if (m.id.rfind("background:s1:", 0) == 0) out.push_back(std::move(m));
    return out;
  }
  // "type" (and ":stopReason") of each background-work event.
  std::vector<std::string> background_kinds() {
    std::vector<std::string> out;
    for (const json& e : background_events()) {
      std::string kind = e["type"].get<std::string>();
      if (kind == "turn_complete") kind += ":" + e["stopReason"].get<std::string>();
      out.push_back(std::move(kind));
    }
    return out;
  }

  std::atomic<int> stores_{0};
  std::atomic<int> queue_wakes_{0};
};

TEST_F(WorkerCycleTest, AFinishedCycleHoldsTheTurnAndIsStoredOnceWithItsCards) {
  const std::string hold = (dir_.path() / "go-on").string();
  start_cycle(json::array({{{"toolCall", {{"toolCallId", "r1"}, {"title", "Read /p/out.txt"}, {"status", "pending"}}}},
                           {{"toolUpdate", {{"toolCallId", "r1"}, {"status", "completed"}}}},
                           {{"text", "The job finished."}},
                           {{"hold", {{"file", hold}}}},
                           kResultUsage}));
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  // The cycle runs: the turn is the cycle's, so a prompt is refused as during any turn.
  ASSERT_TRUE(wait_until([&] { return background_kinds().size() >= 3; }));
  EXPECT_TRUE(w_.connection->turn_active());
  EXPECT_TRUE(w_.cells->agent_cycle.load()) << "the pool cannot tell the cycle from an unowned turn";
  Status refused = prompt("typed meanwhile");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), worker::kAlreadyStreaming);
  EXPECT_TRUE(background_messages().empty()) << "stored before its end";

  const int wakes = queue_wakes_.load();
  { std::ofstream(hold) << "go"; }
  ASSERT_TRUE(wait_until([&] { return !w_.connection->turn_active(); }));
  EXPECT_EQ(queue_wakes_.load(), wakes + 1) << "the queue is not told that the cycle gave the turn back";
  EXPECT_FALSE(w_.cells->agent_cycle.load());
  EXPECT_EQ(background_kinds(), (std::vector<std::string>{"tool_call", "tool_call_update", "content_delta",
                                                          "turn_complete:end_turn"}));
  auto stored = background_messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "**后台任务结果**\n\nThe job finished.");
  EXPECT_EQ(stored[0].model, "claude-sonnet-4-6");
  ASSERT_TRUE(stored[0].blocks && stored[0].blocks->size() == 3) << stored[0].to_json().dump();
  EXPECT_EQ((*stored[0].blocks)[1]["toolCallId"], "r1");
  EXPECT_EQ((*stored[0].blocks)[1]["status"], "completed");
  auto announced = sink_.payloads(events::kBackgroundResultEvent);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["id"], stored[0].id);
  // Its text was background work only: the window's turn stream holds none of it.
  for (const json& e : acp_events()) EXPECT_NE(e.value("text", ""), "The job finished.") << e.dump();
  ASSERT_TRUE(prompt("after").ok());
  ASSERT_TRUE(wait_until([&] { return recorded_calls("session/prompt").size() == 2; }));
}

// What is kept of a cycle that did not reach its end.
void expect_unfinished(const std::vector<services::Message>& stored) {
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "**后台任务未完成**\n\nWorking on");
  ASSERT_TRUE(stored[0].blocks);
  EXPECT_EQ(stored[0].blocks->back()["message"], events::kCycleInterruptedNotice);
}

TEST_F(WorkerCycleTest, ACycleTheUserStopsIsStoredAsUnfinished) {
  start_cycle(json::array({{{"text", "Working on"}}, {{"awaitCancels", 1}}, {{"text", " and done."}}, kResultUsage}));
  ASSERT_TRUE(wait_until([&] { return background_kinds().size() == 1; }));
  ASSERT_TRUE(await(w_.connection->stop()).ok());
  ASSERT_TRUE(wait_until([&] { return !w_.connection->turn_active(); }));
  // What the agent still sends of the stopped cycle, up to its result, opens no new one. It sends
  // that only once the cancel has reached it: the cycle ends here as soon as the cancel is queued,
  // not when the agent reads it, so the agent's record is read after this.
  ASSERT_TRUE(wait_event("usage_update"));
  EXPECT_EQ(recorded_calls("session/cancel").size(), 1u);
  expect_unfinished(background_messages());
  EXPECT_EQ(background_kinds(), (std::vector<std::string>{"content_delta", "turn_complete:cancelled"}));
  EXPECT_EQ(stores_.load(), 1);
}

TEST_F(WorkerCycleTest, ACycleOfAnAgentThatCrashedIsStoredAsUnfinished) {
  start_cycle(json::array({{{"text", "Working on"}}, {{"sleepMs", 50}}, {{"crash", true}}}));
  EXPECT_TRUE(join_worker().ok());
  expect_unfinished(background_messages());
  EXPECT_EQ(background_kinds().back(), "turn_complete:cancelled");
  EXPECT_FALSE(w_.connection->turn_active());
}

TEST_F(WorkerCycleTest, ACycleTheAgentReportsInCorvanesOwnFormIsStoredOnlyInThatForm) {
  json own_form = {{"v", 1},
                   {"id", "6f9619ff-8b86-4d11-b42d-00c04fc964ff"},
                   {"text", "The job finished."},
                   {"failed", false},
                   {"occurredAtMs", 0}};
  json text = {{"text", "The job finished."}};
  json reported = {{"background", own_form}};
  start_cycle(json::array({text, reported, kResultUsage}));
  ASSERT_TRUE(wait_until([&] { return background_kinds().size() == 2; }));
  ASSERT_TRUE(wait_until([&] { return !w_.connection->turn_active(); }));
  EXPECT_EQ(stores_.load(), 0);
  auto stored = background_messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "background:s1:6f9619ff-8b86-4d11-b42d-00c04fc964ff");
}

}  // namespace
}  // namespace corvane::acp::testing
