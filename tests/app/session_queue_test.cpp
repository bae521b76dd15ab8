// The session queue end to end: the queue commands of the real dispatcher, the queue dispatcher
// starting queued turns through chat dispatch, the ACP test agent as a real child (one that
// confirms each queued input, and one shaped as the installed agent, which confirms none), a
// real database file and the mock model API as the endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "acp/connection/connection_task.h"
#include "acp/connection/pool.h"
#include "commands/context/dispatcher.h"
#include "command_test_util.h"
#include "core/source_dir.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/run_store/run_store.h"
#include "services/session_queue/queue_publish.h"
#include "services/sidecar/sidecar_service.h"
#include "services/trace_store/trace_store.h"
#include "support/agent_pool_setup.h"
#include "support/agent_runtime_layout.h"
#include "support/node_peer.h"
#include "support/recording_sink.h"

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

// The agent Corvane installs, answering `initialize` as recorded: it confirms no input, so only
// its answer to a prompt proves that a queued input reached it.
json stock_init() {
  std::ifstream in(corvane::source_dir() + "/tests/fixtures/installed-agent/initialize.json");
  json result = json::parse(in, nullptr, false);
  EXPECT_TRUE(result.is_object()) << "the recorded initialize answer is unreadable";
  return {{"result", result}};
}

class SessionQueue : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string node = corvane::test::machine_node();
    if (node.empty()) GTEST_SKIP() << "no node on this machine";
    res_ = data.path() / "resources";
    project_ = std::filesystem::canonical(data.path()) / "project";
    std::filesystem::create_directories(project_);
    state.sidecar = corvane::test::install_machine_node(res_, data.path() / "home", node);
    ASSERT_TRUE(state.sidecar);
    state.resource_root = res_;
    state.timeouts = std::make_shared<Timeouts>();
    state.timeouts->set(acp::kTaskStopName, 500ms);
    auto sink = std::make_unique<corvane::test::RecordingSink>();
    events_ = sink.get();
    state.events = std::move(sink);
    state.run_store = std::make_shared<services::run_store::RunStore>(state.db);
    state.trace_store = services::TraceStore::create(rt.executor(), state.db, *state.events);
    state.trace_store->start();
    acp::worker::WorkerNeighbours neighbours;
    neighbours.acknowledge_queue_input = [db = state.db, events = events_, trace = state.trace_store](
                                             std::string session, services::run_store::RunEventContext context,
                                             std::string input) {
      return services::session_queue::acknowledge_and_publish(db, events, trace, std::move(session),
                                                              std::move(context.lease), std::move(input));
    };
    ASSERT_TRUE(corvane::test::install_agent_pool(rt, state, res_, std::move(neighbours)).ok());

    model_api_ = std::make_unique<corvane::test::NodePeer>("mock-model-api.mjs",
                                                           std::vector<std::string>{"--key", "test-key"});
    ASSERT_TRUE(model_api_->running());
    for (const char* id : {"s1", "s2"})
      sql(std::string("INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) VALUES ('") + id +
          "', 't', '" + project_.string() + "', 'sonnet', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
    auto saved = corvane::test::save_mock_endpoint(rt, state, model_api_->base());
    ASSERT_TRUE(saved.ok()) << saved.error().text();
  }

  void TearDown() override {
    if (state.acp_launcher) (void)rt.block_on(timeout(10s, state.acp_launcher->dispose_all(5s)));
    state.acp_launcher.reset();
    state.trace_store.reset();
  }

  void agent(json scenario, json init = confirming_init()) {
    scenario["initialize"] = std::move(init);
    corvane::test::install_test_agent(res_, scenario, record_);
  }

  static std::string error_of(const Result<json>& r) { return r.ok() ? std::string() : r.error().text(); }

  json request(const std::string& id, const std::string& content, const std::string& session = "s1") const {
    return {{"sessionId", session}, {"inputId", id},        {"projectPath", project_.string()},
            {"content", content},   {"endpointId", "e1"}, {"modelId", "sonnet"},
            {"auto", false}};
  }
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

  // Polls `done` until it holds (short steps, bounded); false when it never did.
  template <class P>
  bool eventually(P done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // The direct first turn, as the window sends it.
  void send_direct(const std::string& id, const std::string& content) {
    json message = {{"id", id},          {"sessionId", "s1"},   {"role", "user"},     {"content", content},
                    {"tokensUsed", 0},   {"createdAt", "2026-12-17T07:00:00+00:00"}, {"model", nullptr},
                    {"durationMs", nullptr}, {"timing", nullptr}, {"usage", nullptr}, {"blocks", nullptr}};
    ASSERT_TRUE(call("chat_save_message",
                     {{"message", message},
                      {"input_selection", {{"endpointId", "e1"}, {"modelId", "sonnet"}, {"auto", false}}}})
                    .ok());
    auto sent = call("chat_send", {{"session_id", "s1"},
                                   {"project_path", project_.string()},
                                   {"content", content},
                                   {"model_id", "sonnet"},
                                   {"endpoint_id", "e1"},
                                   {"user_message_id", id}});
    ASSERT_TRUE(sent.ok()) << error_of(sent);
  }

  // The finalisation the window makes once a turn is complete: its answer saved, the run closed.
  std::string finish_turn(const std::string& input_id) {
    json execution;
    const bool completed = eventually([&] {
      for (const json& p : events_->payloads("acp://event")) {
        if (p.value("type", "") == "turn_complete" && p.contains("execution") &&
            p["execution"].value("inputId", "") == input_id) {
          execution = p["execution"];
          return true;
        }
      }
      return false;
    });
    if (!completed) return "no turn_complete for " + input_id;
    // A turn without output has no result message: the window only closes its run.
    const json& results = execution["resultMessageIds"];
    if (results.size() > 1) return "more than one result message for " + input_id;
    if (!results.empty()) {
      json assistant = {{"id", results[0]}, {"sessionId", "s1"}, {"role", "assistant"},
                        {"content", "done"}, {"tokensUsed", 0}, {"createdAt", "2026-12-17T07:00:01+00:00"},
                        {"model", nullptr}, {"durationMs", nullptr}, {"timing", nullptr}, {"usage", nullptr},
                        {"blocks", nullptr}};
      auto saved = call("chat_save_message", {{"message", assistant}, {"run_lease", execution["lease"]}});
      if (!saved.ok()) return "save: " + saved.error().text();
    }
    auto closed = call("chat_run_finalize", {{"session_id", "s1"},
                                             {"lease", execution["lease"]},
                                             {"terminal_event_id", execution["terminalEventId"]}});
    if (!closed.ok()) return "finalize: " + closed.error().text();
    return (*closed)["phase"].get<std::string>();
  }

  std::vector<std::string> prompt_texts() {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("method", "") != "session/prompt") continue;
      std::string text;
      for (const json& b : j["params"]["prompt"]) text += b.value("text", "");
      out.push_back(text);
    }
    return out;
  }

  std::filesystem::path res_;
  std::filesystem::path project_;
  std::filesystem::path record_ = data.path() / "record.jsonl";
  std::filesystem::path hold_ = data.path() / "release";
  corvane::test::RecordingSink* events_ = nullptr;
  std::unique_ptr<corvane::test::NodePeer> model_api_;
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
        stock_init());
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
        stock_init());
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
