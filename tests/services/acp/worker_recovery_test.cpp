// The turns whose outcome the worker cannot prove, with a real agent: native steering
// boundaries, steering failures, prompts that were never sent, and the idle loop's lost
// connection. Each checks the events, the run's stored checkpoint and whether the worker ended.
#include "services/acp/worker_fixture.h"

namespace corvane::acp::testing {
namespace worker_recovery_test {

using services::run_store::RunPhase;
using services::run_store::RunTerminalReason;
using worker::WorkerParams;

// nextInputId is left out, not sent empty, when there is no successor; only the handoffs name one
// here.
json boundary(const std::string& input, const std::string& kind, const std::string& next = "") {
  json b = {{"v", 1}, {"inputId", input}, {"kind", kind}};
  if (!next.empty()) b["nextInputId"] = next;
  return b;
}
json answer(const std::string& stop, const json& steering) {
  return {{"result", {{"stopReason", stop}, {"_meta", {{"corvaneSteering", steering}}}}}};
}

// Runs a worker over an agent with steering, with the claim and the prompt builder replaced by
// stubs. The claimed draft, such as {"text": "more for steer-1"}, goes from the first stub through
// the second into the session/prompt that the agent records, where a test can read it.
class WorkerRecoveryTest : public WorkerTest {
 protected:
  // A steering agent whose prompts run `prompts`; steering inputs are claimed as given.
  void start_steering(json prompts, bool claim_fails = false) {
    json scenario = {{"initialize", steering_initialize()}, {"prompts", std::move(prompts)}};
    start_worker(scenario, [claim_fails](WorkerParams& p) {
      // The stub leaves the run's stored checkpoint alone, so a test that needs the leg to carry
      // the steering input must store it that way from the start.
      p.services.neighbours.claim_steering =
          [claim_fails](services::run_store::RunLease, std::string input) -> Task<Result<std::optional<json>>> {
        if (claim_fails) co_return Error::plain("STEERING_STORE_BROKEN");
        co_return std::optional<json>(json{{"text", "more for " + input}});
      };
      p.services.neighbours.build_steering_prompt = [](const json& draft,
                                                       bool) -> Result<ordered_json> {
        return ordered_json::array({{{"type", "text"}, {"text", draft["text"]}}});
      };
    });
    ASSERT_TRUE(wait_ready());
  }
  // A false result comes only after the full wait limit has passed, so a case that expects the
  // worker to live on takes that long.
  bool worker_ended() {
    return wait_until([&] { return w_.task.is_finished(); });
  }
};

TEST_F(WorkerRecoveryTest, HandoffThenFinalCompletesOnce) {
  // The leg is stored with steer-1 because the final boundary's input has to match the leg's; the
  // last case of RecoveryOutcomes shows the mismatch.
  RunCheckpoint run = add_run("r1", "s1", "steer-1");
  // The first answer hands off from in-r1 to steer-1, so its end_turn does not finish the turn;
  // the second, final for steer-1, does. The first sleep keeps the prompt open while the steer
  // command goes in.
  start_steering(
      json::array({json::array({{{"sleepMs", 300}},
                                answer("end_turn", boundary("in-r1", "handoff", "steer-1"))}),
                   json::array({{{"text", "steered"}},
                                {{"sleepMs", 300}},
                                answer("end_turn", boundary("steer-1", "final"))})}));
  ASSERT_TRUE(prompt("go", run).ok());
  ASSERT_TRUE(await(w_.connection->send_steer("r1", "steer-1")).ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  // The steered text comes before turn_complete although the first answer already said end_turn:
  // the handoff kept the turn open.
  EXPECT_EQ(turn_kinds(), (std::vector<std::string>{"status_changed:prompting", "content_delta",
                                                    "turn_complete:end_turn"}));
  auto prompts = recorded_calls("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1]["params"]["_meta"]["corvaneInput"],
            (json{{"v", 1}, {"id", "steer-1"}, {"retry", false}}));
  EXPECT_EQ(prompts[1]["params"]["_meta"]["corvaneTrace"]["stepNo"], 1);
  EXPECT_EQ(prompts[1]["params"]["prompt"][0]["text"], "more for steer-1");
  EXPECT_EQ(load_run().phase, RunPhase::finalizing);
  EXPECT_FALSE(w_.task.is_finished());
}

TEST_F(WorkerRecoveryTest, RecoveryOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> leg_input;
    json prompts;
    bool steer;  // a steering input is sent into the turn
    bool claim_fails;
    bool stop;          // Stop is sent during the turn
    std::string error;  // the recovery text the user sees
    bool worker_ends;
  };
  // Only the first case leaves the worker running: its steering input was never sent, and the
  // agent still answers with a final boundary for the leg. The two cancelled_pending cases show
  // what Stop changes: without it the answer is unconfirmed, with it the answer is accepted but
  // the final boundary is then missing.
  const Case cases[] = {
      {"steering input cannot be claimed", "in-r1",
       json::array(
           {json::array({{{"sleepMs", 300}}, answer("end_turn", boundary("in-r1", "final"))})}),
       true, true, false, worker::kSteeringClaimFailed, false},
      {"a prompt fails while the steering prompt is open", "steer-1",
       json::array(
           {json::array({{{"sleepMs", 300}}, {{"fail", {{"code", -32603}, {"message", "boom"}}}}}),
            json::array({{{"stall", true}}})}),
       true, false, false, worker::kSteeringRequestFailed, true},
      {"no boundary in the response", "in-r1",
       json::array({json::array({{{"stopReason", "end_turn"}}})}), false, false, false,
       worker::kSteeringUnconfirmed, true},
      {"handoff to an input that is not in flight", "in-r1",
       json::array({json::array({answer("end_turn", boundary("in-r1", "handoff", "ghost"))})}),
       false, false, false, worker::kSteeringUnconfirmed, true},
      {"cancelled_pending without a stop", "in-r1",
       json::array({json::array({answer("cancelled", boundary("in-r1", "cancelled_pending"))})}),
       false, false, false, worker::kSteeringUnconfirmed, true},
      {"cancelled_pending after a stop leaves no final boundary", "in-r1",
       json::array({json::array(
           {{{"sleepMs", 300}}, answer("cancelled", boundary("in-r1", "cancelled_pending"))})}),
       false, false, true, worker::kSteeringFinalMissing, true},
      {"final boundary for another leg", "other",
       json::array({json::array({answer("end_turn", boundary("in-r1", "final"))})}), false, false,
       false, worker::kSteeringFinalUnverified, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run_id = "r" + std::to_string(++n);
    // Agent and worker are started anew for each case on one database, so the record file, run id
    // and session id carry the case number.
    record_ = dir_.path() / ("record-" + std::to_string(n) + ".jsonl");
    // add_run stores the row before input_id is changed below: in the second case the row keeps
    // in-r2 while the prompt carries in-r1.
    RunCheckpoint run = add_run(run_id, "s" + std::to_string(n), c.leg_input);
    // Every case's run is its own input "in-rN"; the boundaries above name "in-r1".
    run.input_id = "in-r1";
    json prompts = c.prompts;
    start_steering(prompts, c.claim_fails);
    ASSERT_TRUE(prompt("go", run).ok());
    if (c.steer) ASSERT_TRUE(await(w_.connection->send_steer(run_id, "steer-1")).ok());
    if (c.stop) ASSERT_TRUE(await(w_.connection->stop()).ok());
    ASSERT_TRUE(wait_event("error:" + c.error));
    EXPECT_EQ(worker_ended(), c.worker_ends);
    EXPECT_FALSE(has_event("turn_complete:end_turn"));
    // The run waits for recovery, never for a guessed outcome.
    RunCheckpoint stored = load_run(run_id);
    EXPECT_FALSE(stored.terminal.has_value());
    EXPECT_TRUE(stored.recovery_pending);
    if (!c.worker_ends) {
      // The turn went on and ended; its terminal could not be written over the recovery mark.
      ASSERT_TRUE(wait_event(std::string("error:") + worker::kTurnTerminalSaveFailed));
      ASSERT_TRUE(wait_until([&] { return !w_.connection->turn_active(); }));
      w_.connection->try_disconnect();
    }
    (void)join_worker();
    // w_ is reused, so a turn left active would refuse the next case's prompt.
    EXPECT_FALSE(w_.connection->turn_active());
    expect_seq_rising();
    client_->close();
    (void)rt_.block_on(process_->close());
    // Several cases expect kSteeringUnconfirmed; an event left from one would satisfy the wait of
    // the next.
    sink_.clear();
  }
}

TEST_F(WorkerRecoveryTest, StockAgentGetsNoSteering) {
  RunCheckpoint run = add_run();
  // The script announces no steering, and the sleep keeps the turn open, so the refusal below
  // comes from the missing capability and not from an ended turn.
  start_worker({{"prompts",
                 json::array({json::array({{{"sleepMs", 200}}, {{"stopReason", "end_turn"}}})})}});
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("go", run).ok());
  Status steer = await(w_.connection->send_steer("r1", "steer-1"));
  ASSERT_FALSE(steer.ok());
  EXPECT_EQ(steer.error().text(), worker::kSteerUnsupported);
  Status compaction = await(w_.connection->start_native_compaction("op-1", "/compact"));
  EXPECT_EQ(compaction.error().text(), worker::kCompactionUnsupported);
  // A plain response closes the turn: nothing waits for a boundary that cannot come.
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  EXPECT_EQ(recorded_calls("session/prompt").size(), 1u);
}

TEST_F(WorkerRecoveryTest, PromptsThatWereNeverSent) {
  struct Case {
    const char* name;
    bool closed_not_sent;
    bool pool_releases;
    std::string error;
  };
  const Case cases[] = {
      {"run stopped before sending, released by the pool", true, true, worker::kRunNotSent},
      {"run stopped before sending, pool does not release", true, false,
       worker::kDispatchSaveFailed},
      {"dispatch cannot be stored", false, false, worker::kDispatchSaveFailed},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_ = dir_.path() / ("record-" + std::to_string(++n) + ".jsonl");
    const std::string run_id = "r" + std::to_string(n);
    RunCheckpoint run = add_run(run_id, "s1");
    // The worker is prompted with run while the store holds changed, as if the run had been
    // altered between its creation and the sending.
    RunCheckpoint changed = run;
    if (c.closed_not_sent) {
      changed.phase = RunPhase::closed;
      changed.terminal = services::run_store::RunTerminal{"t-1", RunTerminalReason::not_sent};
    } else {
      // Without a stored leg there is nothing to record the dispatch on, so it fails before the
      // request goes out.
      changed.legs.clear();
    }
    auto saved = rt_.block_on(db_->run([changed](services::db::Connection& conn) -> Status {
      auto s = conn.execute_batch("DELETE FROM session_run_checkpoints WHERE run_id='" +
                                  changed.run_id + "'");
      if (!s) return s;
      return services::run_store::insert_run_checkpoint(conn, changed);
    }));
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    std::vector<std::string> released;
    start_worker(json::object(), [&](WorkerParams& p) {
      // released is captured by reference and the worker calls this from its own task, so the
      // worker has to be joined before the iteration ends.
      p.services.neighbours.finish_unsent_run = [&released, c](std::string id) -> Task<bool> {
        released.push_back(id);
        co_return c.pool_releases;
      };
    });
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(prompt("go", run).ok());
    ASSERT_TRUE(wait_event("error:" + c.error));
    ASSERT_TRUE(wait_until([&] { return !w_.connection->turn_active(); }));
    EXPECT_EQ(turn_kinds(),
              (std::vector<std::string>{"status_changed:prompting", "error:" + c.error}));
    // This must come before the plain prompt below, which does reach the agent and would be
    // recorded.
    EXPECT_TRUE(recorded_calls("session/prompt").empty());
    // The pool is asked to release a run only when the store says it was closed as not sent; a
    // false answer turns the text from kRunNotSent into kDispatchSaveFailed.
    EXPECT_EQ(released.size(), c.closed_not_sent ? 1u : 0u);
    // The connection is still good for the next prompt.
    ASSERT_TRUE(prompt("plain").ok());
    ASSERT_TRUE(wait_event("turn_complete:end_turn"));
    w_.connection->try_disconnect();
    (void)join_worker();
    client_->close();
    (void)rt_.block_on(process_->close());
    sink_.clear();
  }
}

TEST_F(WorkerRecoveryTest, IdleLoopDropsEarlyUpdatesAndEndsAfterFiveStreamErrors) {
  json garbage = json::array();
  // Five is the count the idle loop reports in its last error, so these lines alone are enough to
  // end the worker.
  for (int i = 0; i < 5; ++i) garbage.push_back({{"garbage", "not json " + std::to_string(i)}});
  start_worker(
      {{"newSession",
        json::array({json::array({{{"text", "early"}}, {{"result", {{"sessionId", "a1"}}}}})})},
       {"setConfigOption", json::array({garbage})}});
  ASSERT_TRUE(wait_ready());
  // The agent's update before the first prompt never reaches the window.
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"status_changed:connected"});
  // The stray lines before the answer leave the switch alone; the idle loop counts them after it.
  Status model = await(w_.connection->set_model("claude-x"));
  EXPECT_TRUE(model.ok()) << model.error().text();
  // Losing the connection while idle is an orderly end for the caller: the task's result is ok and
  // the loss shows only in the events.
  EXPECT_TRUE(join_worker().ok());
  auto kinds = event_kinds();
  ASSERT_EQ(kinds.size(), 4u) << ::testing::PrintToString(kinds);
  EXPECT_EQ(kinds[1], "model_changed");
  EXPECT_EQ(kinds[2], "status_changed:disconnected");
  // Only the start is compared, because the text goes on with the detail of an error; rfind with
  // position 0 can match nowhere else.
  EXPECT_EQ(kinds[3].rfind("error:Connection lost in idle: 5 consecutive errors: ", 0), 0u)
      << kinds[3];
}

}  // namespace worker_recovery_test
}  // namespace corvane::acp::testing
