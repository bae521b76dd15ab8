// The session queue end to end: the queue commands of the real dispatcher, the queue dispatcher
// starting queued turns through chat dispatch, the ACP test agent as a real child (one that
// confirms each queued input, and one shaped as the installed agent, which confirms none), a
// real database file and the mock model API as the endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "agent_turn_fixture.h"

namespace corvane::app {
namespace session_queue_test {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kQ1 = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kQ2 = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* kQ3 = "aaaaaaaa-0000-4000-8000-000000000003";

// An agent that takes the gateway's credentials and confirms the delivery of queued inputs.
json confirming_init() {
  return {{"result",
           {{"protocolVersion", 1},
            {"agentCapabilities", {{"loadSession", true}, {"_meta", {{"corvaneInputAck", {{"v", 1}}}}}}},
            {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};
}

class SessionQueue : public test::AgentTurnTest {
 protected:
  void agent(json scenario, json init = confirming_init()) { AgentTurnTest::agent(std::move(scenario), std::move(init)); }

  Result<json> enqueue(const std::string& id, const std::string& content, const std::string& session = "s1") {
    return call("chat_queue_enqueue", {{"request", request(id, content, session)}});
  }
  json queue(const std::string& session = "s1") {
    auto q = call("chat_queue_list", {{"session_id", session}});
    EXPECT_TRUE(q.ok()) << error_of(q);
    return q.ok() ? *q : json();
  }
  static json input_of(const json& q, const std::string& id) {
    for (const json& in : q["inputs"])
      if (in["draft"]["inputId"] == id) return in;
    return json();
  }

  // The queue goes on (not paused) and each of `ids` was delivered, settled, by a run of its own.
  static void expect_delivered_each_in_its_own_run(const json& q, std::initializer_list<const char*> ids) {
    EXPECT_FALSE(q["paused"].get<bool>()) << q.dump();
    std::set<std::string> runs;
    for (const char* id : ids) {
      json in = input_of(q, id);
      EXPECT_EQ(in["status"], "delivered") << in.dump();
      EXPECT_FALSE(in["unsettled"].get<bool>());
      if (in["runId"].is_string()) runs.insert(in["runId"].get<std::string>());
    }
    EXPECT_EQ(runs.size(), ids.size());
  }
};

const json kAckThenAnswer = json::array({{{"ackInput", true}}, {{"text", "ok"}}, {{"stopReason", "end_turn"}}});

TEST_F(SessionQueue, InputsQueuedDuringATurnAreDeliveredInOrderEachAsItsOwnRun) {
  agent({{"prompts", {{{{"hold", {{"file", hold_.string()}}}}, {{"stopReason", "end_turn"}}}, kAckThenAnswer,
                      kAckThenAnswer, kAckThenAnswer}}});
  send_direct("d0d0d0d0-0000-4000-8000-000000000000", "first turn");
  for (auto [id, text] : {std::pair{kQ1, "one"}, {kQ2, "two"}, {kQ3, "three"}}) {
    auto q = enqueue(id, text);
    ASSERT_TRUE(q.ok()) << error_of(q);
  }
  // Edit and cancel in place while they wait: the edit keeps its place, the cancel is final.
  json q = queue();
  ASSERT_EQ(q["inputs"].size(), 3u);
  EXPECT_TRUE(call("chat_queue_edit", {{"session_id", "s1"}, {"input_id", kQ2}, {"revision", 0}, {"content", "TWO"}})
                  .ok());
  auto stale = call("chat_queue_edit", {{"session_id", "s1"}, {"input_id", kQ2}, {"revision", 0}, {"content", "x"}});
  EXPECT_EQ(error_of(stale), "QUEUE_INPUT_STALE: 输入已更新，请重新查看");
  // A repeat of a queued input answers the stored queue and stores nothing.
  auto repeat = enqueue(kQ1, "one");
  ASSERT_TRUE(repeat.ok());
  EXPECT_EQ((*repeat)["inputs"].size(), 3u);

  std::ofstream(hold_) << "go";
  EXPECT_EQ(finish_turn("d0d0d0d0-0000-4000-8000-000000000000"), "closed");
  for (const char* id : {kQ1, kQ2, kQ3}) EXPECT_EQ(finish_turn(id), "closed") << id;

  EXPECT_EQ(prompt_texts(), (std::vector<std::string>{"first turn", "one", "TWO", "three"}));
  q = queue();
  expect_delivered_each_in_its_own_run(q, {kQ1, kQ2, kQ3});
  // Each queued turn was announced with its run, input and message.
  auto started = events_->payloads("chat://queue-started");
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0]["message"]["id"], kQ1);
  EXPECT_EQ(started[0]["run"]["inputId"], kQ1);
  EXPECT_TRUE(started[0]["review"].is_null()) << "the project is no git repository";
}

TEST_F(SessionQueue, AnAgentThatConfirmsNothingGetsEachQueuedInputAsAnOrdinaryTurn) {
  const json answer = json::array({{{"text", "ok"}}, {{"stopReason", "end_turn"}}});
  agent({{"prompts", {{{{"hold", {{"file", hold_.string()}}}}, {{"stopReason", "end_turn"}}}, answer, answer, answer}}},
        installed_init());
  send_direct("d0d0d0d0-0000-4000-8000-000000000000", "first turn");
  for (auto [id, text] : {std::pair{kQ1, "one"}, {kQ2, "two"}, {kQ3, "three"}}) {
    auto q = enqueue(id, text);
    ASSERT_TRUE(q.ok()) << error_of(q);
  }
  std::ofstream(hold_) << "go";
  EXPECT_EQ(finish_turn("d0d0d0d0-0000-4000-8000-000000000000"), "closed");
  for (const char* id : {kQ1, kQ2, kQ3}) EXPECT_EQ(finish_turn(id), "closed") << id;

  EXPECT_EQ(prompt_texts(), (std::vector<std::string>{"first turn", "one", "two", "three"}));
  expect_delivered_each_in_its_own_run(queue(), {kQ1, kQ2, kQ3});
  EXPECT_TRUE(events_->payloads("chat://queue-error").empty());
}

// Without confirmations an answered prompt, a cancelled one included, is the proof of delivery;
// a prompt the agent never answered proves nothing and leaves the input for review.
TEST_F(SessionQueue, AnAgentThatConfirmsNothingHasAQueuedInputSettledOnlyByItsAnswer) {
  agent({{"prompts",
          {{{{"hold", json::object()}}},
           {{{"text", "partial"}}, {{"hold", {{"file", hold_.string()}}}}, {{"crash", true}}}}}},
        installed_init());
  ASSERT_TRUE(enqueue(kQ1, "one").ok());
  ASSERT_TRUE(eventually([&] { return prompt_texts().size() == 1; }));
  auto stopped = call("chat_stop", {{"session_id", "s1"}, {"input_id", kQ1}});
  ASSERT_TRUE(stopped.ok()) << error_of(stopped);
  EXPECT_EQ(finish_turn(kQ1), "closed");
  json q = queue();
  EXPECT_EQ(input_of(q, kQ1)["status"], "delivered") << q.dump();
  EXPECT_TRUE(q["paused"].get<bool>()) << "a stop holds the queue";

  ASSERT_TRUE(enqueue(kQ2, "two").ok());
  q = queue();
  ASSERT_TRUE(call("chat_queue_pause", {{"session_id", "s1"}, {"revision", q["revision"]}, {"paused", false}}).ok());
  ASSERT_TRUE(eventually([&] { return prompt_texts().size() == 2; }));
  std::ofstream(hold_) << "go";
  ASSERT_TRUE(eventually([&] { return queue()["paused"].get<bool>(); })) << queue().dump();
  json in = input_of(queue(), kQ2);
  EXPECT_NE(in["status"], "delivered") << in.dump();
  EXPECT_TRUE(in["dispatched"].get<bool>()) << in.dump();
  EXPECT_TRUE(in["unsettled"].get<bool>()) << in.dump();
  EXPECT_EQ(prompt_texts(), (std::vector<std::string>{"one", "two"}));
}

// An error the agent answers (its model call refused, say) is an answer too: the input reached
// it and is delivered, the queue paused on the failed turn. A connection that dies under the
// prompt proves nothing (the crash above).
TEST_F(SessionQueue, AnAgentThatConfirmsNothingHasAQueuedInputItAnsweredWithAnErrorDelivered) {
  agent({{"prompts",
          {{{{"hold", {{"file", hold_.string()}}}}, {{"stopReason", "end_turn"}}},
           {{{"fail", {{"code", -32000}, {"message", "Authentication required"}}}}}}}},
        installed_init());
  send_direct("d0d0d0d0-0000-4000-8000-000000000000", "first turn");
  ASSERT_TRUE(enqueue(kQ1, "one").ok());
  std::ofstream(hold_) << "go";
  EXPECT_EQ(finish_turn("d0d0d0d0-0000-4000-8000-000000000000"), "closed");
  // The failed turn records its terminal at once (no turn_complete): the queue pauses on it.
  ASSERT_TRUE(eventually([&] { return queue()["paused"].get<bool>(); })) << queue().dump();
  json q = queue();
  json in = input_of(q, kQ1);
  EXPECT_EQ(in["status"], "delivered") << in.dump();
  EXPECT_TRUE(in["dispatched"].get<bool>()) << in.dump();
  EXPECT_EQ(q["pauseReason"], "error") << q.dump();
  EXPECT_EQ(prompt_texts(), (std::vector<std::string>{"first turn", "one"}));
}

TEST_F(SessionQueue, PauseHoldsTheQueueAndResumeStartsIt) {
  agent({{"prompts", {kAckThenAnswer}}});
  json q = queue();
  auto paused = call("chat_queue_pause", {{"session_id", "s1"}, {"revision", q["revision"]}, {"paused", true}});
  ASSERT_TRUE(paused.ok()) << error_of(paused);
  ASSERT_TRUE(enqueue(kQ1, "one").ok());
  // Nothing starts while paused; a direct prompt is held back too.
  EXPECT_FALSE(eventually([&] { return !events_->payloads("chat://queue-started").empty(); }, 300ms));
  q = queue();
  EXPECT_EQ(input_of(q, kQ1)["status"], "pending");
  auto resumed = call("chat_queue_pause", {{"session_id", "s1"}, {"revision", q["revision"]}, {"paused", false}});
  ASSERT_TRUE(resumed.ok()) << error_of(resumed);
  EXPECT_EQ(finish_turn(kQ1), "closed");
  EXPECT_EQ(input_of(queue(), kQ1)["status"], "delivered");
}

TEST_F(SessionQueue, AConfigurationChangePausesTheQueueAndTheReviewResumesIt) {
  agent({{"prompts", {kAckThenAnswer}}});
  ASSERT_TRUE(call("chat_queue_pause", {{"session_id", "s1"}, {"revision", 0}, {"paused", true}}).ok());
  ASSERT_TRUE(enqueue(kQ1, "one").ok());
  auto changed = call("chat_queue_configuration_changed", {{"session_id", "s1"}});
  ASSERT_TRUE(changed.ok()) << error_of(changed);
  EXPECT_EQ((*changed)["pauseReason"], "configuration_changed");
  auto plain = call("chat_queue_pause", {{"session_id", "s1"}, {"revision", (*changed)["revision"]}, {"paused", false}});
  EXPECT_EQ(error_of(plain), "QUEUE_CONFIG_CHANGED: 请明确按当前配置继续");
  json current = request(kQ1, "one");
  current["modelId"] = "opus";
  auto confirmed = call("chat_queue_resume_configuration",
                        {{"session_id", "s1"}, {"revision", (*changed)["revision"]}, {"requests", {current}}});
  ASSERT_TRUE(confirmed.ok()) << error_of(confirmed);
  EXPECT_FALSE((*confirmed)["paused"].get<bool>());
  EXPECT_EQ(input_of(*confirmed, kQ1)["draft"]["config"]["modelId"], "opus");
  EXPECT_EQ(finish_turn(kQ1), "closed");
}

TEST_F(SessionQueue, AFifoNamedAsAReferencedFileDoesNotHoldOtherSessionsQueues) {
  agent({{"prompts", {kAckThenAnswer}}});
  // s2 comes first in every pass of the dispatcher.
  sql("UPDATE sessions SET updated_at='2000-01-01 00:00:00' WHERE id='s2'");
  ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);
  // Queued with a readable file, then the file is replaced by a FIFO before the start.
  std::ofstream(project_ / "pipe.txt") << "x";
  ASSERT_TRUE(call("chat_queue_pause", {{"session_id", "s2"}, {"revision", 0}, {"paused", true}}).ok());
  ASSERT_TRUE(enqueue(kQ2, "[项目文件] pipe.txt\nlook", "s2").ok());
  std::filesystem::remove(project_ / "pipe.txt");
  ASSERT_EQ(::mkfifo((project_ / "pipe.txt").c_str(), 0600), 0);
  auto refused = enqueue(kQ3, "[项目文件] pipe\nlook", "s2");
  EXPECT_EQ(error_of(refused), "QUEUE_CONTEXT_UNAVAILABLE: 引用目标不是文件");
  json q2 = queue("s2");
  ASSERT_TRUE(call("chat_queue_pause", {{"session_id", "s2"}, {"revision", q2["revision"]}, {"paused", false}}).ok());
  ASSERT_TRUE(enqueue(kQ1, "one").ok());
  // s1's input goes out; s2's queue is paused as unavailable, its input kept.
  EXPECT_EQ(finish_turn(kQ1), "closed");
  EXPECT_TRUE(eventually([&] { return queue("s2")["pauseReason"] == "configuration_unavailable"; }));
  EXPECT_EQ(input_of(queue("s2"), kQ2)["status"], "pending");
}

}  // namespace session_queue_test
}  // namespace corvane::app
