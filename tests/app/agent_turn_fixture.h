// Turns with a real agent child through the real dispatcher: the ACP test agent as the session's
// agent (its received lines recorded), the mock model API as endpoint "e1", sessions "s1" and
// "s2" in a project folder, the agent pool and launcher as start-up builds them (the queue's
// acknowledgement as start-up wires it), and the window's side of a turn: the direct first turn
// and the finalisation once it completed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "command_test_util.h"
#include "core/source_dir.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/run_store/run_store.h"
#include "services/session_queue/queue_store.h"
#include "services/sidecar/sidecar_service.h"
#include "services/trace_store/trace_store.h"
#include "support/agent_pool_setup.h"
#include "support/agent_runtime_layout.h"
#include "support/node_peer.h"
#include "support/recording_sink.h"
#include "support/test_util.h"

namespace corvane::app::test {

class AgentTurnTest : public CommandTest {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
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
    if (with_neighbours) with_neighbours(neighbours);
    std::shared_ptr<acp::RuntimePreparer> preparer = with_preparer ? with_preparer() : nullptr;
    ASSERT_TRUE(corvane::test::install_agent_pool(rt, state, res_, std::move(neighbours), std::move(preparer)).ok());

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
    using namespace std::chrono_literals;
    if (state.acp_launcher) (void)rt.block_on(timeout(10s, state.acp_launcher->dispose_all(5s)));
    state.acp_launcher.reset();
    CommandTest::TearDown();
  }

  void agent(nlohmann::json scenario, nlohmann::json init) {
    scenario["initialize"] = std::move(init);
    corvane::test::install_test_agent(res_, scenario, record_);
  }

  // The agent Corvane installs, answering `initialize` as recorded.
  static nlohmann::json installed_init() {
    std::ifstream in(corvane::source_dir() + "/tests/fixtures/installed-agent/initialize.json");
    nlohmann::json result = nlohmann::json::parse(in, nullptr, false);
    EXPECT_TRUE(result.is_object()) << "the recorded initialize answer is unreadable";
    return {{"result", result}};
  }

  static std::string error_of(const Result<nlohmann::json>& r) { return r.ok() ? std::string() : r.error().text(); }

  // A QueueRequest of session s1 under the turn's own configuration.
  nlohmann::json request(const std::string& id, const std::string& content,
                         const std::string& session = "s1") const {
    return {{"sessionId", session}, {"inputId", id},        {"projectPath", project_.string()},
            {"content", content},   {"endpointId", "e1"}, {"modelId", "sonnet"},
            {"auto", false}};
  }

  template <class P>
  bool eventually(P done, std::chrono::milliseconds limit = ::corvane::test::kEventWaitLimit) {
    return ::corvane::test::eventually(std::move(done), limit);
  }

  // The direct first turn, as the window sends it: its user message saved, then chat_send.
  Result<nlohmann::json> try_send_direct(const std::string& id, const std::string& content) {
    nlohmann::json message = {{"id", id},          {"sessionId", "s1"},   {"role", "user"},     {"content", content},
                              {"tokensUsed", 0},   {"createdAt", "2026-12-17T07:00:00+00:00"}, {"model", nullptr},
                              {"durationMs", nullptr}, {"timing", nullptr}, {"usage", nullptr}, {"blocks", nullptr}};
    auto saved = call("chat_save_message",
                      {{"message", message},
                       {"input_selection", {{"endpointId", "e1"}, {"modelId", "sonnet"}, {"auto", false}}}});
    if (!saved) return saved;
    return call("chat_send", {{"session_id", "s1"},
                              {"project_path", project_.string()},
                              {"content", content},
                              {"model_id", "sonnet"},
                              {"endpoint_id", "e1"},
                              {"user_message_id", id}});
  }
  void send_direct(const std::string& id, const std::string& content) {
    auto sent = try_send_direct(id, content);
    ASSERT_TRUE(sent.ok()) << error_of(sent);
  }

  // The turn_complete events of the session's turns so far.
  std::vector<nlohmann::json> completions() const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& p : events_->payloads("acp://event"))
      if (p.value("type", "") == "turn_complete" && p.contains("execution")) out.push_back(p);
    return out;
  }

  // The finalisation the window makes once a turn is complete: its answer saved, the run closed.
  std::string finish_turn(const std::string& input_id) {
    nlohmann::json execution;
    const bool completed = eventually([&] {
      for (const nlohmann::json& p : completions()) {
        if (p["execution"].value("inputId", "") == input_id) {
          execution = p["execution"];
          return true;
        }
      }
      return false;
    });
    if (!completed) return "no turn_complete for " + input_id;
    // A turn without output has no result message: the window only closes its run.
    const nlohmann::json& results = execution["resultMessageIds"];
    if (results.size() > 1) return "more than one result message for " + input_id;
    if (!results.empty()) {
      nlohmann::json assistant = {{"id", results[0]}, {"sessionId", "s1"}, {"role", "assistant"},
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

  // The requests of `method` the agent received, in order.
  std::vector<nlohmann::json> received(const std::string& method) {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == method) out.push_back(std::move(j));
    }
    return out;
  }
  // The text of each session/prompt the agent received.
  std::vector<std::string> prompt_texts() {
    std::vector<std::string> out;
    for (const nlohmann::json& j : received("session/prompt")) {
      std::string text;
      for (const nlohmann::json& b : j["params"]["prompt"]) text += b.value("text", "");
      out.push_back(text);
    }
    return out;
  }

  // Set before SetUp: what a suite adds to the pool's worker neighbours.
  std::function<void(acp::worker::WorkerNeighbours&)> with_neighbours;
  // Set before SetUp: the runtime preparation of each launch (the plain one when unset).
  std::function<std::shared_ptr<acp::RuntimePreparer>()> with_preparer;
  std::filesystem::path res_;
  std::filesystem::path project_;
  std::filesystem::path record_ = data.path() / "record.jsonl";
  std::filesystem::path hold_ = data.path() / "release";
  corvane::test::RecordingSink* events_ = nullptr;
  std::unique_ptr<corvane::test::NodePeer> model_api_;
};

}  // namespace corvane::app::test
