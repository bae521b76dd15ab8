// chat_stop against a session worker over the ACP test agent as a real child process: the stop
// of a running turn reaches the agent as session/cancel and the run ends cancelled; a stop of an
// idle worker sends nothing; a stop after the agent died answers the closed channel's texts.
#include <gtest/gtest.h>

#include "acp/ledger/pool.h"
#include "commands/context/app_state.h"
#include "commands/context/dispatcher.h"
#include "commands/chat_control.h"
#include "services/acp/worker_fixture.h"
#include "support/recording_sink.h"
#include "support/runtime_control.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace chat_stop_turn_test {

using nlohmann::json;
using services::run_store::RunPhase;
using services::run_store::RunTerminalReason;

class ChatStopTurn : public acp::testing::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    if (HasFatalFailure()) return;
    state.runtime = &rt_;
    state.db = db_;
    state.timeouts = timeouts_;
    state.acp_pool = acp::AcpPool::create(rt_.executor());
    state.execution_pool = state.acp_pool;
    auto lock = rt_.block_on(state.acp_pool->lock());
    ASSERT_TRUE(state.acp_pool->reconcile_startup_reservations({}, {}).ok());
    auto events = std::make_unique<corvane::test::RecordingSink>();
    app_events = events.get();
    state.events = std::move(events);
  }
  void TearDown() override {
    // The pool's handle holds a sender of the worker's channel: let go of it first, so that
    // the worker closes when the fixture lets go of its own.
    state.execution_pool.reset();
    state.acp_pool.reset();
    WorkerTest::TearDown();
  }

  // The worker as the pool would hold it for session s1, with the run's reservation.
  void pool_the_worker(const std::optional<std::string>& run_id) {
    auto lock = rt_.block_on(state.acp_pool->lock());
    auto& m = AcpPoolTestPeer::manager(state.acp_pool);
    auto h = std::make_shared<acp::AcpRuntimeHandle>();
    h->instance_id = 7;
    h->turn_active = std::shared_ptr<std::atomic<bool>>(w_.cells, &w_.cells->turn_active);
    h->control = std::make_shared<corvane::test::ChannelControl>(*w_.connection);
    ASSERT_TRUE(m.store_connection("s1", h));
    if (run_id) {
      m.hold_session_gate("s1");
      ASSERT_TRUE(m.check_run_reservation("s1", *run_id).ok());
    }
  }

  std::string stop(std::optional<std::string> input = std::nullopt) {
    json args = {{"session_id", "s1"}, {"project_path", project_.string()}};
    if (input) args["input_id"] = *input;
    const commands::CommandEntry* entry = commands::find_command(commands::command_table(), "chat_stop");
    EXPECT_NE(entry, nullptr);
    if (!entry) return "no command";
    auto r = rt_.block_on(entry->handler(state, commands::CommandContext{"main"}, args));
    return r.ok() ? r->dump() : r.error().text();
  }

  std::string queue() {
    auto r = rt_.block_on(db_->run([](services::db::Connection& c) -> Result<std::string> {
      auto row = c.query_row<std::string>(
          "SELECT queue_paused || '/' || IFNULL(queue_pause_reason, '') FROM sessions WHERE id = 's1'", {},
          [](const services::db::Row& row) { return row.text(0); });
      if (!row) return std::move(row).error();
      return row->value_or("<none>");
    }));
    return r.ok() ? *r : r.error().text();
  }

  commands::AppState state;
  corvane::test::RecordingSink* app_events = nullptr;
};

TEST_F(ChatStopTurn, StopOfTheRunningTurnCancelsItAtTheAgentAndTheRunEndsCancelled) {
  auto run = add_run("r1", "s1");
  start_worker({{"prompts", json::array({json::array({{{"text", "working"}}, {{"awaitCancel", true}}})})}});
  ASSERT_TRUE(wait_ready());
  pool_the_worker(run.run_id);
  ASSERT_TRUE(prompt("go", run).ok());
  ASSERT_TRUE(wait_event("content_delta"));

  EXPECT_EQ(stop(run.input_id), "null");
  ASSERT_TRUE(wait_event("turn_complete:cancelled"));
  EXPECT_EQ(recorded_calls("session/cancel").size(), 1u);
  auto stored = load_run("r1");
  ASSERT_TRUE(stored.terminal.has_value());
  EXPECT_EQ(stored.terminal->reason, RunTerminalReason::cancelled);
  EXPECT_NE(stored.phase, RunPhase::closed) << "the window finalises it";
  EXPECT_EQ(queue(), "1/user");
  bool published = false;
  for (const auto& [name, payload] : app_events->events())
    published = published || (name == "chat://queue" && payload["pauseReason"] == "user");
  EXPECT_TRUE(published);
}

TEST_F(ChatStopTurn, StopOfAnIdleWorkerSendsTheAgentNothing) {
  start_worker({{"prompts", json::array({json::array({{{"text", "ok"}}})})}});
  ASSERT_TRUE(wait_ready());
  pool_the_worker(std::nullopt);
  EXPECT_EQ(stop(), "null");
  // The next turn runs as usual, and the agent never saw a cancel.
  ASSERT_TRUE(prompt("after").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  EXPECT_TRUE(recorded_calls("session/cancel").empty());
}

TEST_F(ChatStopTurn, StopAfterTheAgentDiedAnswersTheClosedChannel) {
  auto run = add_run("r1", "s1");
  start_worker({{"prompts", json::array({json::array({{{"text", "before"}}, {{"crash", true}}})})}});
  ASSERT_TRUE(wait_ready());
  pool_the_worker(run.run_id);
  ASSERT_TRUE(prompt("go", run).ok());
  ASSERT_TRUE(wait_until([&] { return w_.task.is_finished(); }));
  EXPECT_EQ(stop(), "Failed to stop: channel closed");
  EXPECT_EQ(stop(run.input_id), acp::worker::kStopNotEnqueued);
  EXPECT_EQ(queue(), "1/user") << "the run-bound stop paused the queue first";
}

}  // namespace chat_stop_turn_test
}  // namespace corvane::app
